"""A recording process that forks while its recording is live, and the
parent's side of a test: running it and reading what it reported.

The parent records cycles (record(n, n * 0.001)) into PATH from a thread of
its own, with a hub attached, while its main thread forks. The hub may hold
a long history of frames due far in the future, which the worker walks at
every cycle under the hub's lock and leaves there, so that forks fall while
the worker holds that lock.

Each child checks what the writer and hub it inherited do, may record a file
of its own (with the inherited hub), and then ends as programs normally do,
by returning from its main script. It appends one JSON line to EVENTS just
before that. The parent reaps each child (killing one that takes longer than
PATIENCE_S), stops its own writer and prints one JSON line: the numbers its
writer accepted and, per child, how it ended.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).parent
PATIENCE_S = 10.0  # a child that takes longer to end counts as hung
CHILD_CYCLES = 100
DUE_LATER = 1e9  # seconds: the history's frames, never due in the parent's cycles
KEPT = []  # a child's own writer, alive until its interpreter ends


@dataclass
class Child:
    status: int | str  # the exit status, or "hung"
    problems: list[str]  # what the child found wrong with what it inherited
    exit_s: float | None  # from the end of its script to being reaped


@dataclass
class Report:
    accepted: list[int]
    children: list[Child]


def run(path: Path, events: Path, *options: str) -> Report:
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    command = [sys.executable, str(HERE / "forking_recorder.py"), str(path), str(events), *options]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    ends = {}
    for line in events.read_text().splitlines() if events.exists() else []:
        event = json.loads(line)
        ends[event["child"]] = event
    children = []
    for k, reaped in enumerate(report["reaped"]):
        end = ends.get(k, {"problems": ["no report"], "exiting": None})
        exit_s = reaped["at"] - end["exiting"] if reaped["at"] is not None and end["exiting"] is not None else None
        children.append(Child(reaped["status"], end["problems"], exit_s))
    return Report(report["accepted"], children)


# ---- The process ---------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("path")
    parser.add_argument("events")
    parser.add_argument("--forks", type=int, default=1)
    parser.add_argument("--history", type=int, default=0, help="frames due later, walked at every cycle")
    parser.add_argument("--child-records", metavar="DIR", help="each child k records DIR/child-k.mcap")
    args = parser.parse_args()

    sys.path.insert(0, str(HERE))
    import kiv_rs
    from recording import record, to_json

    writer = kiv_rs.McapWriter()
    hub = kiv_rs.ImageHub(1e9)
    for _ in range(args.history):
        hub.submit_jpeg("later", DUE_LATER, 1, 1, b"later")
    writer.attach_image_hub(hub, 1.0, False)
    writer.start(args.path)
    accepted: list[int] = []
    running = threading.Event()
    running.set()

    def record_cycles() -> None:
        n = 0
        while running.is_set():
            try:
                accepted.append(writer.write_cycle(to_json(record(n, n * 0.001))))
            except RuntimeError:  # the queue is full: the worker is busy, as it should be
                time.sleep(0.0005)
            n += 1

    recorder = threading.Thread(target=record_cycles, daemon=True)
    recorder.start()
    reaped = []
    for k in range(args.forks):
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            child(k, writer, hub, args)
            return  # and the interpreter ends as usual
        reaped.append(reap(pid))
        if reaped[-1]["status"] == "hung":
            break
    running.clear()
    recorder.join()
    writer.stop(DUE_LATER / 2)  # the frames due later stay out of the file
    print(json.dumps({"accepted": accepted, "reaped": reaped}))


def child(k: int, writer, hub, args) -> None:
    import kiv_rs
    from recording import record, to_json

    problems = []

    def expect_closed(call, error_type):
        try:
            call()
            problems.append(f"{call.__name__}: no error")
        except error_type as error:
            if str(error) != "Channel closed":
                problems.append(f"{call.__name__}: {error!r}")

    def write_cycle():
        writer.write_cycle(to_json(record(0, 0.0)))

    def start():
        writer.start(os.path.join(os.path.dirname(args.path), f"inherited-{k}.mcap"))

    sequence = writer.current_sequence()
    expect_closed(write_cycle, RuntimeError)
    expect_closed(start, OSError)
    writer.attach_image_hub(hub, 1.0, False)
    writer.stop()
    if writer.current_sequence() != sequence:
        problems.append("the inherited writer took a number")
    hub.submit_jpeg("child", 1e6, 1, 1, b"child")
    if hub.latest_jpeg("child") != ("child", 1e6, 1, 1, b"child"):
        problems.append("the inherited hub lost a frame")

    if args.child_records:
        own = kiv_rs.McapWriter()
        own.attach_image_hub(hub, 1.0, False, hub.current_sequence())
        own.start(os.path.join(args.child_records, f"child-{k}.mcap"))
        for n in range(CHILD_CYCLES):
            hub.submit_jpeg("own", 2e6 + n, 1, 1, b"own")
            own.write_cycle(to_json(record(n, 2e6 + n)))
        KEPT.append(own)  # still recording when the child ends
    line = json.dumps({"child": k, "problems": problems, "exiting": time.monotonic()})
    with open(args.events, "a") as events:
        events.write(line + "\n")


def reap(pid: int) -> dict:
    give_up = time.monotonic() + PATIENCE_S
    while time.monotonic() < give_up:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return {"status": os.waitstatus_to_exitcode(status), "at": time.monotonic()}
        time.sleep(0.001)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return {"status": "hung", "at": None}


if __name__ == "__main__":
    main()
