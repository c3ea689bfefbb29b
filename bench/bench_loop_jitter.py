"""How late a 1 kHz Python control loop runs beside a camera thread.

The loop sleeps to each 1 ms deadline and records how late it woke, first
alone and then beside one camera thread that encodes a 640x480 frame 30 times
a second into an ``ImageHub``: with ``encode_jpeg`` plus ``bytes()`` (the list
it returns, turned back into bytes), with ``encode_jpeg_bytes``, and with
simplejpeg (which releases the GIL while it encodes) as the peer. Any time the
camera thread holds the GIL is time the loop cannot wake in.

The scenarios take turns in rounds of a second, so that drift in the
machine's load touches them alike; each one's lateness is pooled over its
rounds. ``KIV_JITTER_SECONDS`` sets each scenario's total time (default 10 s).
Run it on an otherwise idle machine: other work on the cores shows up as
lateness in every scenario, and swamps what the camera adds.
"""

from __future__ import annotations

import os
import threading
import time
from typing import Callable

import numpy as np

import kiv_rs
from bench_image_writer import camera_frame
from harness import Row

PERIOD_S = 0.001
WIDTH, HEIGHT, CAMERA_HZ, QUALITY = 640, 480, 30.0, 85
SECONDS = float(os.environ.get("KIV_JITTER_SECONDS", "10"))
ROUNDS = max(1, round(SECONDS))

Encode = Callable[[], bytes]


def loop_lateness_ns(seconds: float) -> list[int]:
    """Lateness of each wake-up of a loop that sleeps to every 1 ms deadline."""
    lateness = []
    deadline = time.perf_counter_ns()
    end = deadline + int(seconds * 1e9)
    while deadline < end:
        deadline += int(PERIOD_S * 1e9)
        now = time.perf_counter_ns()
        if now < deadline:
            time.sleep((deadline - now) / 1e9)
        lateness.append(max(0, time.perf_counter_ns() - deadline))
    return lateness


class Camera(threading.Thread):
    """A camera driver's thread: a frame it already holds, encoded and handed to the hub."""

    def __init__(self, encode: Encode, hub: kiv_rs.ImageHub) -> None:
        super().__init__(daemon=True)
        self.encode, self.hub = encode, hub
        self.stopping = threading.Event()
        self.frames = 0

    def run(self) -> None:
        next_t = time.perf_counter()
        while not self.stopping.is_set():
            self.hub.submit_jpeg("cam0", time.time(), WIDTH, HEIGHT, self.encode())
            self.frames += 1
            next_t += 1.0 / CAMERA_HZ
            self.stopping.wait(max(0.0, next_t - time.perf_counter()))


def scenarios(frame: np.ndarray) -> dict[str, Encode | None]:
    writer = kiv_rs.ImageWriter()
    data = frame.tobytes()
    found: dict[str, Encode | None] = {
        "alone": None,
        "encode_jpeg + bytes()": lambda: bytes(writer.encode_jpeg(data, WIDTH, HEIGHT, QUALITY)),
        "encode_jpeg_bytes": lambda: writer.encode_jpeg_bytes(frame, WIDTH, HEIGHT, QUALITY),
    }
    try:
        import simplejpeg

        found["simplejpeg 4:2:0"] = lambda: simplejpeg.encode_jpeg(frame, QUALITY, colorsubsampling="420")
    except ImportError:
        print("bench_loop_jitter: simplejpeg is not installed; its row is left out")
    return found


def run_beside(encode: Encode | None, seconds: float) -> list[int]:
    if encode is None:
        return loop_lateness_ns(seconds)
    camera = Camera(encode, kiv_rs.ImageHub(2.0))
    camera.start()
    time.sleep(0.1)  # the camera's first frames, before the loop is timed
    try:
        return loop_lateness_ns(seconds)
    finally:
        camera.stopping.set()
        camera.join()


def p99(samples: list[int]) -> float:
    return float(np.percentile(samples, 99))


def run() -> list[Row]:
    named = scenarios(camera_frame(WIDTH, HEIGHT))
    pooled: dict[str, list[int]] = {name: [] for name in named}
    for _ in range(ROUNDS):
        for name, encode in named.items():
            pooled[name] += run_beside(encode, SECONDS / ROUNDS)
    late = {name: p99(samples) for name, samples in pooled.items()}
    label = "1 kHz loop lateness p99 beside a 30 Hz 640x480 camera"
    rows = [Row(f"{label}: encode_jpeg + bytes()", late["encode_jpeg + bytes()"], "the loop alone", late["alone"], "report", True)]
    ours = late["encode_jpeg_bytes"]
    rows.append(Row(f"{label}: encode_jpeg_bytes", ours, "the loop alone", late["alone"], "<= 1.5x alone", ours <= 1.5 * late["alone"]))
    if "simplejpeg 4:2:0" in late:
        peer = late["simplejpeg 4:2:0"]
        rows.append(Row(f"{label}: encode_jpeg_bytes", ours, "beside simplejpeg 4:2:0", peer, "<= 1x peer", ours <= peer))
    return rows


if __name__ == "__main__":
    from harness import print_table

    print_table(run())
