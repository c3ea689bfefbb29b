"""kiv-export: conversion speed of both exporters on a realistic recording
(1 kHz cycles with ten guard results, two cameras at 30 Hz), per cycle,
against reading the same file with the `mcap` package and decoding every
message with msgpack (the floor any converter in Python starts from).

Each is run three times; the fastest run stands for it. Times are the
process's CPU time: a conversion is one thread, and on a shared machine its
CPU time is what it costs (wall time adds what other processes took).
"""

from __future__ import annotations

import os
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import msgpack
from harness import Row
from mcap.reader import make_reader
from records import record_realistic_run

from kiv_tools.export.foxglove import export_foxglove
from kiv_tools.export.parquet import export_parquet

CYCLES = 20_000
CYCLE_HZ, CAMERA_HZ = 1000.0, 30.0
TARGET = 10_000  # cycles per second


def make_recording(path: Path) -> None:
    frame = os.urandom(30_000)  # the size of a 640x480 JPEG
    record_realistic_run(path, CYCLES, frame, camera_every=round(CYCLE_HZ / CAMERA_HZ), cycle_hz=CYCLE_HZ)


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
