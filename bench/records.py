"""A realistic cycle record for the record and telemetry benchmarks.

Seven joints, three observation channels, ten guard results over the five
layers; floats as a control loop measures them (full precision).
"""

from __future__ import annotations

import random
import time
from pathlib import Path

JOINTS = 7
GUARDS = 10


def realistic_record(seed: int = 7) -> dict:
    rng = random.Random(seed)

    def joints(scale: float) -> list[float]:
        return [rng.uniform(-scale, scale) for _ in range(JOINTS)]

    stamp = 1717171717.0 + rng.random()
    decisions = [(0, "PASS", "within limits"), (1, "CLAMP", "joint velocity above limit"),
                 (2, "REJECT", "tool inside keep-out zone")]
    guard_results = []
    for i in range(GUARDS):
        decision, name, reason = decisions[i % 3]
        guard_results.append({
            "cycle_id": 1234, "timestamp": stamp, "guard_name": f"guard_{i}", "event_class": None if i % 2 else "limit",
            "layer": i % 5, "decision": decision, "decision_name": name, "reason": reason,
            "latency_ms": rng.uniform(0.005, 0.2), "is_violation": decision == 2, "is_clamp": decision == 1,
            "fault_source": None, "metadata": {"threshold": 1.5, "observed": rng.uniform(0, 2), "joint": i % JOINTS},
        })
    return {
        "cycle_id": 1234, "obs_timestamp": stamp, "has_violation": True, "has_clamp": True,
        "violated_layer_mask": 4, "clamped_layer_mask": 2, "active_task": "pick_place",
        "active_boundaries": ["workspace", "table"], "active_cameras": ["wrist", "overhead"],
        "obs_joint_positions": joints(3.0),
        "obs_channels": {"joint_velocities": joints(1.0), "joint_torques": joints(10.0), "ee_pose": joints(1.0)},
        "action_positions": joints(3.0), "action_velocities": joints(1.0), "validated_positions": joints(3.0),
        "validated_velocities": None, "was_clamped": True, "fallback_triggered": None,
        "active_context": "normal", "context_severity": 0, "context_event": None, "guard_results": guard_results,
        "latency_stages": {stage: rng.uniform(0.01, 2.0) for stage in ("source", "policy", "guards", "sink", "total")},
        "latency_layers": {f"L{n}": rng.uniform(0.0, 0.3) for n in range(5)},
        "latency_guards": {f"guard_{i}": rng.uniform(0.0, 0.2) for i in range(GUARDS)},
        "image_data": [], "config_version": 3, "failure_type": None, "failure_guard_names": [], "failure_layers": [],
        "failure_decisions": [], "failure_reasons": [], "failure_tuple": None,
    }


def demo_record(seed: int = 7):
    """One cycle of examples/guarded_loop.py as its CycleRecord dataclass:
    seven joints, two observation channels, five guards (one clamping), the
    metrics snapshot's latencies; floats at full precision."""
    import importlib.util
    import sys
    from pathlib import Path

    if "guarded_loop" not in sys.modules:
        path = Path(__file__).resolve().parents[1] / "examples" / "guarded_loop.py"
        spec = importlib.util.spec_from_file_location("guarded_loop", path)
        module = importlib.util.module_from_spec(spec)
        sys.modules["guarded_loop"] = module  # dataclasses look their module up while being made
        spec.loader.exec_module(module)
    demo = sys.modules["guarded_loop"]

    rng = random.Random(seed)
    wall = 1717171717.0 + rng.random()
    cycle_id = 1234

    def joints(scale: float) -> list[float]:
        return [rng.uniform(-scale, scale) for _ in range(JOINTS)]

    guards = [("joint_limits", "limit", 0), ("velocity_limit", "rate", 1), ("workspace_box", None, 2),
              ("collaborative_speed", "context", 3), ("supervisor_sanity", "fault", 4)]
    results = []
    for name, event_class, layer in guards:
        clamp = layer == 1
        results.append(demo.GuardResult(
            cycle_id, wall, name, event_class, layer, 1 if clamp else 0, "CLAMP" if clamp else "PASS",
            "step exceeds velocity limit" if clamp else "within limits", rng.uniform(0.002, 0.02), clamp, clamp, None,
            {"checked_joints": JOINTS} if clamp else None))
    proposed = joints(2.6)
    return demo.CycleRecord(
        cycle_id=cycle_id, obs_timestamp=wall, has_violation=True, has_clamp=True, violated_layer_mask=2,
        clamped_layer_mask=2, active_task="pick_and_place", active_boundaries=["cell_fence", "table_top"],
        active_cameras=["cam0", "cam1"], obs_joint_positions=joints(2.6),
        obs_channels={"joint_velocities": joints(1.0), "joint_torques": joints(0.8)}, action_positions=proposed,
        action_velocities=None, validated_positions=[q * 0.99 for q in proposed], validated_velocities=None,
        was_clamped=True, fallback_triggered=None, active_context="normal", context_severity=0, context_event=None,
        guard_results=results,
        latency_stages={stage: rng.uniform(0.001, 0.05) for stage in ("source", "policy", "guards", "sink", "total")},
        latency_layers={f"L{n}": rng.uniform(0.001, 0.02) for n in range(5)},
        latency_guards={name: rng.uniform(0.001, 0.02) for name, _, _ in guards},
    )


def record_realistic_run(path: Path, cycles: int, frame: bytes, camera_every: int = 33, cycle_hz: float = 1000.0) -> None:
    """Records `cycles` realistic records at `cycle_hz`, two 640x480 cameras
    handing over `frame` every `camera_every` cycles, and waits for the
    finished file: the recording the export benchmarks read."""
    import kiv_rs

    base = realistic_record()
    hub, writer = kiv_rs.ImageHub(10.0), kiv_rs.McapWriter()
    writer.attach_image_hub(hub, 10.0, False)
    writer.start(str(path))
    for i in range(cycles):
        t = 1_700_000_000.0 + i / cycle_hz
        if i % camera_every == 0:
            for camera in ("front", "wrist"):
                hub.submit_jpeg(camera, t, 640, 480, frame)
        record = {**base, "cycle_id": i, "obs_timestamp": t}
        while True:
            try:
                writer.write_record(record)
                break
            except RuntimeError:  # queue full: let the worker catch up
                time.sleep(0.001)
    writer.close(timeout=600)
