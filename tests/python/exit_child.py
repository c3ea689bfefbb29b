"""A process that ends while daemon threads are inside module calls that run
Python code (a ``__reduce__``, an argument's ``__index__``, ...):

  exit_child.py SCENARIO [RECORDING_PATH]

Each worker thread repeats one call whose Python code gives up the GIL, so
that at any moment most workers wait for it inside the call. Once every
worker has made a few calls the main thread returns and the interpreter
exits under them. The "recording" scenario also records cycles into
RECORDING_PATH, leaves the writer open, and prints the sequence numbers of
the cycles written as a JSON list.
"""

from __future__ import annotations

import json
import logging
import sys
import threading
import time
from pathlib import Path

import kiv_rs

CALLS_BEFORE_EXIT = 20  # by every worker, so that all of them are in their loops
RECORDED_CYCLES = 200


def yield_gil() -> None:
    time.sleep(0)  # releases the GIL: another thread, or the exit, may take it


class SlowToPickle:
    def __reduce__(self):
        yield_gil()
        return (int, (1,))


def rebuild() -> int:
    yield_gil()
    return 1


class SlowToUnpickle:
    def __reduce__(self):
        return (rebuild, ())


class Dropped:
    def __del__(self) -> None:
        yield_gil()


class LoadsAsDropped:
    def __reduce__(self):
        return (Dropped, ())


def refuse() -> None:
    raise ValueError("cannot be read back")


class Unreadable:
    def __reduce__(self):
        return (refuse, ())


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        yield_gil()
        return self.value


class Float:
    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        yield_gil()
        return self.value


class NumpyBool:
    """Taken by bool parameters the way numpy's bool scalar is: through __bool__."""

    def __init__(self, value: bool) -> None:
        self.value = value

    def __bool__(self) -> bool:
        yield_gil()
        return self.value


NumpyBool.__module__, NumpyBool.__name__, NumpyBool.__qualname__ = "numpy", "bool_", "bool_"


class SlowSequence:
    """A byte sequence read element by element."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def __len__(self) -> int:
        return len(self.data)

    def __getitem__(self, index: int) -> int:
        yield_gil()
        return self.data[index]


class SlowItems(dict):
    """json.dumps asks a dict subclass for its items()."""

    def items(self):
        yield_gil()
        return super().items()


class SlowBuffer:
    """A buffer exporter written in Python (3.12 and later): its release runs Python code."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def __buffer__(self, flags: int) -> memoryview:
        return memoryview(self.data)

    def __release_buffer__(self, view: memoryview) -> None:
        yield_gil()


def serializable_record() -> dict:
    return {
        "cycle_id": 5, "obs_timestamp": 12.5, "has_violation": False, "has_clamp": False,
        "violated_layer_mask": 0, "clamped_layer_mask": 0, "active_boundaries": [],
        "obs_joint_positions": [0.5], "action_positions": [0.25], "was_clamped": False,
        "guard_results": [], "latency_stages": SlowItems(total=0.5), "latency_layers": {},
    }  # fmt: skip


def ignore_error(error: type[Exception], call, *args) -> None:
    try:
        call(*args)
    except error:
        pass


def call_workers(scenario: str) -> list:
    """The call each worker thread repeats."""
    if scenario.startswith("ObservationBus."):
        bus = kiv_rs.ObservationBus(4)
        if scenario == "ObservationBus.write":
            return [lambda: bus.write([SlowToPickle()])] * 4
        for _ in range(4):
            bus.write(SlowToUnpickle())
        if scenario == "ObservationBus.read_window failing":
            # The window's first values are dropped when the last one fails,
            # as the exception leaves the call.
            for value in (LoadsAsDropped(), LoadsAsDropped(), LoadsAsDropped(), Unreadable()):
                bus.write(value)
            return [lambda: ignore_error(ValueError, bus.read_window, 4)] * 4
        if scenario == "ObservationBus.read_latest":
            return [bus.read_latest] * 4
        return [lambda: bus.read_window(4)] * 4
    if scenario == "ActionBus.write":
        bus = kiv_rs.ActionBus(4)
        return [lambda: bus.write(SlowToPickle())] * 4
    if scenario == "ActionBus.read":
        bus = kiv_rs.ActionBus(4)

        def write_then_read():
            bus.write(SlowToUnpickle())
            bus.read()

        return [write_then_read] * 4
    if scenario == "SerializerBus.serialize_cycle":
        serializer = kiv_rs.SerializerBus()
        return [lambda: serializer.serialize_cycle(serializable_record())] * 4
    if scenario == "argument conversions":
        metrics, risk, images = kiv_rs.MetricBus(), kiv_rs.RiskController(16, 4, 2), kiv_rs.ImageWriter()
        return [
            lambda: metrics.push_guard("g", Index(1), Float(0.5)),
            lambda: risk.record(NumpyBool(True), False),
            lambda: kiv_rs.WatchdogTimer(Float(50.0)),
            lambda: images.submit_async(SlowSequence(b"\x80\x80\x80"), 1, 1, Index(85)),
        ]
    if scenario == "ImageWriter encodes":
        # Most of the time inside an encode with the GIL released, to take it
        # back at the exit; one frame's export refused after it was taken.
        images, frame = kiv_rs.ImageWriter(), bytes(range(256)) * 900  # 320x240
        calls = [
            lambda: images.encode_jpeg(frame, 320, 240, 85),
            lambda: images.encode_jpeg_bytes(bytearray(frame), 320, 240, 85),
            lambda: images.encode_jpeg_bytes(memoryview(frame).cast("B", (240, 320, 3)), 320, 240, 85),
            lambda: ignore_error(ValueError, images.encode_jpeg_bytes, memoryview(frame), 240, 320, 85),
        ]
        if sys.version_info >= (3, 12):
            calls += [
                lambda: images.encode_jpeg_bytes(SlowBuffer(frame), 320, 240, 85),
                lambda: ignore_error(ValueError, images.encode_jpeg_bytes, SlowBuffer(frame), 320, 241, 85),
            ]
        return calls
    raise SystemExit(f"unknown scenario {scenario!r}")


def start_workers(calls: list) -> list[int]:
    """One daemon thread per call, repeating it; their call counts."""
    progress = [0] * len(calls)

    def repeat(i: int) -> None:
        while True:
            calls[i]()
            progress[i] += 1

    for i in range(len(calls)):
        threading.Thread(target=repeat, args=(i,), daemon=True).start()
    return progress


def wait_for_progress(progress: list[int]) -> None:
    give_up = time.monotonic() + 30
    while min(progress) < CALLS_BEFORE_EXIT:
        if time.monotonic() > give_up:
            raise SystemExit(f"workers stuck: {progress}")
        time.sleep(0.001)


KEPT = []  # the writer stays open until the interpreter exits


def record_while_calls_run(path: Path) -> None:
    sys.path.insert(0, str(Path(__file__).parent))
    from recording import record, to_json

    # The cameras race the cycle clock, so the recorder passes over some frames
    # and warns of it; what must stay silent here is the exit itself.
    logging.getLogger("kiv_rs").setLevel(logging.ERROR)
    writer, hub, bus = kiv_rs.McapWriter(), kiv_rs.ImageHub(10.0), kiv_rs.ObservationBus(4)
    writer.attach_image_hub(hub, 10.0, False)
    writer.start(str(path))
    now = [0.0]
    frame = bytes(range(256)) * 8

    def camera(name: str):
        return lambda: hub.submit_jpeg(name, Float(now[0]), Index(64), Index(48), frame)

    progress = start_workers([camera("cam0"), camera("cam1"), lambda: bus.write([SlowToPickle()])] * 2)
    written = []
    for n in range(RECORDED_CYCLES):
        now[0] = n * 0.001
        written.append(writer.write_cycle(to_json(record(n, now[0]))))
        yield_gil()
    wait_for_progress(progress)
    KEPT.append(writer)
    print(json.dumps(written))


def main() -> None:
    scenario = sys.argv[1]
    if scenario == "recording":
        record_while_calls_run(Path(sys.argv[2]))
    else:
        wait_for_progress(start_workers(call_workers(scenario)))


if __name__ == "__main__":
    main()
