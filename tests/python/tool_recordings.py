"""Recordings for the tests of kiv_tools, made by the module itself: cycles
with guard results and latencies, and camera frames through an ImageHub."""

from __future__ import annotations

import io
import json
import time
from pathlib import Path

from PIL import Image

from kiv_rs import ImageHub, McapWriter
from recording import wait_finished

T0 = 1_700_000_000.0
PERIOD = 0.001
DECISIONS = [(0, "PASS", False, False), (1, "CLAMP", False, True), (2, "REJECT", True, False)]


def jpeg(width: int = 32, height: int = 24, colour: tuple[int, int, int] = (200, 40, 90)) -> bytes:
    out = io.BytesIO()
    Image.new("RGB", (width, height), colour).save(out, format="JPEG")
    return out.getvalue()


def cycle(i: int, t: float) -> dict:
    guards = []
    for g in range(3):
        decision, name, violation, clamp = DECISIONS[(i + g) % 3]
        guards.append({
            "cycle_id": i, "timestamp": t, "guard_name": f"guard_{g}", "event_class": None, "layer": g,
            "decision": decision, "decision_name": name, "reason": f"reason {i}.{g}", "latency_ms": 0.01 * (g + 1),
            "is_violation": violation, "is_clamp": clamp, "fault_source": None, "metadata": {"seen": i},
        })  # fmt: skip
    return {
        "cycle_id": i, "obs_timestamp": t, "has_violation": any(g["is_violation"] for g in guards),
        "has_clamp": any(g["is_clamp"] for g in guards), "violated_layer_mask": 1 << (i % 3),
        "clamped_layer_mask": 2 + i % 5, "active_task": "pick" if i % 2 else None, "active_boundaries": ["table"],
        "obs_joint_positions": [0.1 * i, -0.5], "obs_channels": {"force": [1.0, float(i)]},
        "action_positions": [0.25, 0.5], "was_clamped": i % 4 == 1, "guard_results": guards,
        "latency_stages": {"source": 0.5, "policy": 1.0 + i, "guards": 0.25, "sink": 0.125, "total": 2.0 + i},
        "latency_layers": {f"L{n}": 0.01 * n + i for n in range(5)}, "latency_guards": {"guard_0": 0.01},
        "image_data": [], "context_event": {"kind": "bump", "at": [i]} if i % 7 == 0 else None,
    }  # fmt: skip


def make_recording(path: Path, cycles: int, cameras: tuple[str, ...] = ("cam0", "cam1"), frame_every: int = 4,
                   frame: bytes | None = None) -> list[dict]:  # fmt: skip
    """Records `cycles` cycles (a frame per camera every `frame_every`
    cycles) into a finished file at `path`; returns the cycle records."""
    frame = jpeg() if frame is None else frame
    hub, writer = ImageHub(10.0), McapWriter()
    writer.attach_image_hub(hub, 10.0, False)
    writer.start(str(path))
    records = []
    for i in range(cycles):
        t = T0 + i * PERIOD
        if i % frame_every == 0:
            for camera in cameras:
                hub.submit_jpeg(camera, t, 32, 24, frame)
        records.append(cycle(i, t))
        text = json.dumps(records[-1])
        while True:
            try:
                writer.write_cycle(text)
                break
            except RuntimeError as error:  # the queue is full: let the worker catch up
                assert "queue full" in str(error)
                time.sleep(0.002)
    writer.stop()
    wait_finished(path)
    return records


def rewrite_recording(source: Path, out: Path, keep=lambda topic, message: True, foreign_messages: int = 0,
                      edit=lambda topic, message: message.data) -> None:  # fmt: skip
    """Copies the messages of `source` that `keep` accepts into a new file,
    their data as `edit` gives it, adding `foreign_messages` on a channel no
    recording has (/odom)."""
    from mcap.reader import make_reader
    from mcap.writer import Writer

    with open(source, "rb") as src, open(out, "wb") as stream:
        writer = Writer(stream)
        writer.start(profile="kiv", library="test")
        ids: dict[str, int] = {}
        for schema, channel, message in make_reader(src).iter_messages(log_time_order=False):
            if not keep(channel.topic, message):
                continue
            if channel.topic not in ids:
                schema_id = writer.register_schema(schema.name, schema.encoding, schema.data)
                ids[channel.topic] = writer.register_channel(channel.topic, channel.message_encoding, schema_id)
            data = edit(channel.topic, message)
            writer.add_message(ids[channel.topic], message.log_time, data, message.publish_time, message.sequence)
        if foreign_messages:
            other = writer.register_channel("/odom", "json", writer.register_schema("Odom", "jsonschema", b"{}"))
            for i in range(foreign_messages):
                writer.add_message(other, i, b"{}", i)
        writer.finish()
