"""Interpreter exit while daemon threads are inside module calls that run
Python code. CPython ends a daemon thread that wants the GIL back after
finalisation began by unwinding it, from wherever it waited, through the
module's frames: the process must still exit with 0 and print nothing, and a
recording open at that moment must be finished with every cycle written.

Each scenario runs KIV_EXIT_RUNS times (default 50) in child processes
(exit_child.py), a few at a time; ``scripts/run_faults.sh`` runs more.
"""

import json
import os
import signal
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from recording import read_recording, walk_records
from sanitizers import address_sanitizer_loaded

RUNS = int(os.environ.get("KIV_EXIT_RUNS", "50"))
AT_ONCE = max(2, os.cpu_count() or 2)
CHILD = Path(__file__).with_name("exit_child.py")

CALL_SCENARIOS = [
    "ObservationBus.write",
    "ObservationBus.read_latest",
    "ObservationBus.read_window",
    "ObservationBus.read_window failing",
    "ActionBus.write",
    "ActionBus.read",
    "SerializerBus.serialize_cycle",
    "argument conversions",
    "ImageWriter encodes",
]


def child_environment() -> dict[str, str]:
    env = dict(os.environ)
    if address_sanitizer_loaded():
        # A thread ended by unwinding leaves the redzones of the module's frames
        # poisoned on its stack, which ASan then misreports as overflows; frames
        # on ASan's own fake stacks leave nothing behind.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_stack_use_after_return=1"
    return env


def run_children(arguments) -> list[subprocess.CompletedProcess]:
    """Runs exit_child.py once per entry of `arguments`, AT_ONCE at a time."""
    env = child_environment()

    def run(args):
        return subprocess.run(
            [sys.executable, str(CHILD), *args], capture_output=True, text=True, timeout=120, env=env
        )

    with ThreadPoolExecutor(AT_ONCE) as pool:
        return list(pool.map(run, arguments))


def ending(result: subprocess.CompletedProcess) -> str:
    if result.returncode < 0:
        return f"killed by {signal.Signals(-result.returncode).name}"
    return f"exited {result.returncode}" + (" printing" if result.stderr else "")


def outcome(results) -> str:
    """How the runs ended: "50 runs, all exited 0 silently" or the exit statuses of the others."""
    bad = [r for r in results if r.returncode != 0 or r.stderr]
    if not bad:
        return f"{len(results)} runs, all exited 0 silently"
    statuses = ", ".join(f"{count} {how}" for how, count in Counter(map(ending, bad)).items())
    return f"{len(results)} runs, {len(bad)} failed ({statuses}); the first printed:\n{bad[0].stderr[-2000:]}"


@pytest.fixture(scope="module")
def clean_exits(figures):
    """Records how a scenario's runs ended for the session summary; asserts they all ended well."""
    lines = figures("interpreter exit under module calls")

    def check(scenario, results):
        lines.append(f"{scenario}: {outcome(results).splitlines()[0]}")
        assert all(r.returncode == 0 and not r.stderr for r in results), outcome(results)

    return check


@pytest.mark.parametrize("scenario", CALL_SCENARIOS)
def test_exit_while_daemon_threads_are_inside_calls(scenario, clean_exits):
    clean_exits(scenario, run_children([(scenario,)] * RUNS))


def test_exit_while_recording_finishes_the_file(tmp_path, clean_exits):
    paths = [tmp_path / f"run{i}.mcap" for i in range(RUNS)]
    results = run_children([("recording", str(path)) for path in paths])
    clean_exits("recording with camera and bus threads", results)
    for path, result in zip(paths, results):
        assert walk_records(path.read_bytes()).complete, f"{path.name} was not finished"
        written = json.loads(result.stdout)
        assert [m.sequence for m in read_recording(path).on("/kiv/cycle")] == written
