"""The Python layer's cycle record, for tests.

`CycleRecord` and `GuardResult` are the dataclasses of the example control
loop (examples/guarded_loop.py), loaded from its file: the one Python copy of
the record's fields, from which the tests derive theirs.
`dataclasses.asdict(record)` is the dict that SerializerBus takes and whose
JSON text McapWriter takes.
"""

from __future__ import annotations

import dataclasses
import importlib.util
import sys
import typing
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "guarded_loop.py"


def _load_example():
    if "guarded_loop" in sys.modules:
        return sys.modules["guarded_loop"]
    spec = importlib.util.spec_from_file_location("guarded_loop", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules["guarded_loop"] = module  # dataclasses look their module up while being made
    spec.loader.exec_module(module)
    return module


GuardResult = _load_example().GuardResult
CycleRecord = _load_example().CycleRecord

# The record's fields in declaration order: the order of the MessagePack map.
CYCLE_FIELDS = [f.name for f in dataclasses.fields(CycleRecord)]

# What the recorder fills in for a key the JSON text leaves out: None for
# every optional field, the record model's default for the others.
READER_DEFAULTS = {
    **{name: None for name, hint in typing.get_type_hints(CycleRecord).items() if type(None) in typing.get_args(hint)},
    "active_cameras": [], "active_context": "normal", "context_severity": 0, "context_event": None,
    "config_version": 0, "failure_guard_names": [], "failure_layers": [], "failure_decisions": [],
    "failure_reasons": [], "failure_tuple": None,
}  # fmt: skip


def pick_place_record() -> CycleRecord:
    """A cycle of a pick-and-place task with one clamp and one rejection."""
    stamp = 1717171717.25
    return CycleRecord(
        cycle_id=1042,
        obs_timestamp=stamp,
        has_violation=True,
        has_clamp=True,
        violated_layer_mask=4,
        clamped_layer_mask=2,
        active_task="pick_place",
        active_boundaries=["workspace", "table"],
        active_cameras=["wrist"],
        obs_joint_positions=[0.1, -0.25, 1.5],
        obs_channels={"joint_velocities": [0.0, 0.5, -1.0], "gripper": [0.02]},
        action_positions=[0.125, -0.25, 1.5],
        action_velocities=[0.5, 0.0, -0.5],
        validated_positions=[0.125, -0.2, 1.5],
        validated_velocities=None,
        was_clamped=True,
        fallback_triggered=None,
        active_context="human_nearby",
        context_severity=2,
        context_event={"source": "lidar", "distance_m": 0.8},
        guard_results=[
            GuardResult(1042, stamp, "joint_limits", None, 0, 0, "PASS", "within limits", 0.011, False, False,
                        fault_source=None, metadata={}),
            GuardResult(1042, stamp, "velocity_cap", "speed", 1, 1, "CLAMP", "joint 2 over 0.4 rad/s", 0.023, False,
                        True, fault_source=None, metadata={"limit": 0.4, "joint": 2}),
            GuardResult(1042, stamp, "keep_out_zone", "zone", 2, 2, "REJECT", 'tool inside zone "A"', 0.035, True,
                        False, fault_source="tcp", metadata={"zone": "A", "margin_m": -0.01}),
        ],
        latency_stages={"source": 0.5, "policy": 2.25, "guards": 0.125, "sink": 0.0625, "total": 3.0},
        latency_layers={"L0": 0.01, "L1": 0.02, "L2": 0.04},
        latency_guards={"joint_limits": 0.012, "velocity_cap": 0.025, "keep_out_zone": 0.0375},
        image_data=[],
        config_version=7,
        failure_type="violation",
        failure_guard_names=["keep_out_zone"],
        failure_layers=["L2"],
        failure_decisions=["REJECT"],
        failure_reasons=["tool inside zone"],
    )


def record_dict(record: CycleRecord | None = None) -> dict:
    return dataclasses.asdict(record if record is not None else pick_place_record())
