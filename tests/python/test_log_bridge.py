"""The module's log records in Python's `logging`: handed on at the next call
into a recorder class, by target and level, as far as the loggers admit
them; a flood is cut and counted; at exit they still come out."""

import logging
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kiv_rs import ImageHub, ImageWriter

WIDTH, HEIGHT = 16, 8
GOOD_FRAME = bytes(WIDTH * HEIGHT * 3)
SHORT_FRAME = GOOD_FRAME[:-1]
SHORT_FRAME_ERROR = "ImageWriter: async encoding failed: "
HERE = Path(__file__).parent


def native_thread_count():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def kiv_records(caplog):
    return [(r.name, r.levelno, r.message) for r in caplog.records if r.name.startswith("kiv_rs")]


def handed_on(caplog, count, poke):
    """Calls `poke` (a call into the module) until `count` records arrived."""
    deadline = time.monotonic() + 60
    while len(kiv_records(caplog)) < count and time.monotonic() < deadline:
        poke()
        time.sleep(0.005)
    return kiv_records(caplog)


def test_records_reach_their_logger_at_their_level_as_far_as_it_admits(caplog):
    hub, writer = ImageHub(1.0), ImageWriter()
    caplog.set_level(logging.INFO, logger="kiv_rs")
    writer.submit_async(GOOD_FRAME, WIDTH, HEIGHT, 80)  # its debug record is not admitted
    writer.submit_async(SHORT_FRAME, WIDTH, HEIGHT, 80)
    [(name, level, message)] = handed_on(caplog, 1, hub.current_sequence)
    assert (name, level) == ("kiv_rs", logging.ERROR) and message.startswith(SHORT_FRAME_ERROR)
    time.sleep(0.2)  # room for the good frame's record, were it admitted
    hub.current_sequence()
    assert len(kiv_records(caplog)) == 1

    caplog.clear()
    caplog.set_level(logging.DEBUG, logger="kiv_rs")
    ImageWriter().submit_async(GOOD_FRAME, WIDTH, HEIGHT, 80)  # making one reads the levels again
    [(name, level, message)] = handed_on(caplog, 1, hub.current_sequence)
    assert (name, level) == ("kiv_rs", logging.DEBUG) and message.startswith("ImageWriter: encoded ")


def test_a_flood_is_cut_at_the_buffer_and_counted_in_one_warning(caplog):
    """While a handler holds the hand-over, calls do not hand on: what the
    encoders log meanwhile fills the buffer, and the rest is counted."""
    caplog.set_level(logging.WARNING, logger="kiv_rs")
    hub, writer = ImageHub(1.0), ImageWriter()
    flood = 1100  # more than the buffer's 1024

    class FloodOnFirst(logging.Handler):
        fired = False

        def emit(self, record):
            if self.fired:
                return
            self.fired = True
            for _ in range(flood):
                writer.submit_async(SHORT_FRAME, WIDTH, HEIGHT, 80)
            # Each encoding thread logs, then ends by itself.
            deadline = time.monotonic() + 60
            while native_thread_count() > before and time.monotonic() < deadline:
                time.sleep(0.01)

    before = native_thread_count()
    handler = FloodOnFirst()
    logging.getLogger("kiv_rs").addHandler(handler)
    try:
        writer.submit_async(SHORT_FRAME, WIDTH, HEIGHT, 80)
        records = handed_on(caplog, 1 + 1024 + 1, hub.current_sequence)
    finally:
        logging.getLogger("kiv_rs").removeHandler(handler)
    errors = [r for r in records if r[1] == logging.ERROR]
    warnings = [r for r in records if r[1] == logging.WARNING]
    assert len(errors) == 1 + 1024 and all(m.startswith(SHORT_FRAME_ERROR) for _, _, m in errors)
    assert warnings == [
        ("kiv_rs", logging.WARNING,
         f"{flood - 1024} log records of kiv_rs were dropped: more than 1024 waited to be handed to logging"),
    ]  # fmt: skip


def test_a_failing_handler_is_reported_as_unraisable_and_the_others_go_on(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    class Failing(logging.Handler):
        def emit(self, record):
            raise ValueError(f"handler broke on: {record.getMessage()}")

        def handleError(self, record):  # noqa: N802 (logging's name): let the failure through
            raise

    handler = Failing()
    logger = logging.getLogger("kiv_rs")
    logger.addHandler(handler)
    hub, writer = ImageHub(1.0), ImageWriter()
    try:
        writer.submit_async(SHORT_FRAME, WIDTH, HEIGHT, 80)
        writer.submit_async(SHORT_FRAME, WIDTH, HEIGHT, 80)
        deadline = time.monotonic() + 60
        while len(unraisable) < 2 and time.monotonic() < deadline:
            assert hub.current_sequence() == 0  # the calls themselves go on
            time.sleep(0.005)
    finally:
        logger.removeHandler(handler)
    assert [type(u.exc_value) for u in unraisable] == [ValueError] * 2
    assert all(str(u.exc_value).startswith(f"handler broke on: {SHORT_FRAME_ERROR}") for u in unraisable)


EXIT_SCRIPT = """
import sys
import kiv_rs
from recording import record, to_json

writer = kiv_rs.McapWriter()
writer.start("/dev/full")
for n in range(50):
    writer.write_cycle(to_json(record(n, n * 0.01)))
if sys.argv[1] == "stopped":
    writer.stop()
KEPT = writer  # "kept": finished at the very end, after Python is gone
"""


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full")
@pytest.mark.parametrize("ending", ["stopped", "kept"])
def test_a_failure_still_shows_on_stderr_when_the_program_exits_without_logging_set_up(ending):
    result = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT, ending], cwd=HERE, capture_output=True, text=True, timeout=120
    )
    cause = "Failed to flush: No space left on device (errno 28)"
    summary = (
        'McapWriter: recording "/dev/full" incomplete: 0 cycles written, 50 not written, 0 frames written, '
        f"0 missed, 0 bytes; first error: {cause}"
    )
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    # Records handed on while Python ran went through logging's last resort;
    # those of a file finished after Python was gone are written as they are.
    late = "ERROR:kiv_rs.mcap_writer:"
    assert [line.removeprefix(late) for line in lines] == [cause, summary], result.stderr
    assert lines[-1].startswith(late) == (ending == "kept")
