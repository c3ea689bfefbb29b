"""kiv-export: conversion speed of both exporters on a realistic recording
(1 kHz cycles with ten guard results, two cameras at 30 Hz), per cycle,
against reading the same file with the `mcap` package and decoding every
message with msgpack (the floor any converter in Python starts from).

Each is run three times; the fastest run stands for it. Times are the
process's CPU time: a conversion is one thread, and on a shared machine its
CPU time is what it costs (wall time adds what other processes took).
"""

from __future__ import annotations

import json
import os
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import msgpack
from harness import Row
from mcap.reader import make_reader
from records import realistic_record

import kiv_rs
from kiv_tools.export.foxglove import export_foxglove
from kiv_tools.export.parquet import export_parquet

CYCLES = 20_000
CYCLE_HZ, CAMERA_HZ = 1000.0, 30.0
TARGET = 10_000  # cycles per second


def make_recording(path: Path) -> None:
    base = realistic_record()
    frame = os.urandom(30_000)  # the size of a 640x480 JPEG
    hub, writer = kiv_rs.ImageHub(10.0), kiv_rs.McapWriter()
    writer.attach_image_hub(hub, 10.0, False)
    writer.start(str(path))
    every = round(CYCLE_HZ / CAMERA_HZ)
    for i in range(CYCLES):
        t = 1_700_000_000.0 + i / CYCLE_HZ
        if i % every == 0:
            for camera in ("front", "wrist"):
                hub.submit_jpeg(camera, t, 640, 480, frame)
        text = json.dumps({**base, "cycle_id": i, "obs_timestamp": t})
        while True:
            try:
                writer.write_cycle(text)
                break
            except RuntimeError:  # queue full: let the worker catch up
                time.sleep(0.001)
    writer.stop()
    deadline = time.monotonic() + 60
    while not path.read_bytes()[-8:] == b"\x89MCAP0\r\n":
        if time.monotonic() > deadline:
            raise RuntimeError("the recording was not finished")
        time.sleep(0.05)


def best_of_three(fn: Callable[[], object]) -> float:
    times = []
    for _ in range(3):
        start = time.process_time_ns()
        fn()
        times.append(time.process_time_ns() - start)
    return min(times)


def read_floor(path: Path) -> None:
    with open(path, "rb") as stream:
        for _, _, message in make_reader(stream).iter_messages(log_time_order=False):
            msgpack.unpackb(message.data)


def run() -> list[Row]:
    with tempfile.TemporaryDirectory() as scratch:
        source = Path(scratch) / "run.mcap"
        make_recording(source)
        floor = best_of_three(lambda: read_floor(source)) / CYCLES
        fox = best_of_three(lambda: export_foxglove(source, Path(scratch) / "view.mcap")) / CYCLES
        out = Path(scratch) / "tables"
        table = best_of_three(lambda: export_parquet([source], out, force=True)) / CYCLES
    rows = []
    for name, per_cycle in (("kiv-export foxglove", fox), ("kiv-export parquet", table)):
        rate = 1e9 / per_cycle
        rows.append(Row(f"{name} ({rate:,.0f} cycles/s)", per_cycle, "mcap reader + msgpack decode (floor)", floor,
                        f">= {TARGET:,} cycles/s", rate >= TARGET))  # fmt: skip
    return rows


if __name__ == "__main__":
    from harness import print_table

    print_table(run())
