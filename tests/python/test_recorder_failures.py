"""Recordings that fail, in this process, where `logging` sees the recorder:
each failure shows its cause once in the log (never once per cycle), in
stats(), and in close()'s exception; what the file holds matches the counts."""

import logging
import os
import threading

import pytest
from filesystems import tmpfs
from recording import image, read_recording, record, to_json, walk_records

from kiv_rs import ImageHub, McapWriter

CYCLE = "/kiv/cycle"
WRITER_LOGGER = "kiv_rs.mcap_writer"
CYCLES = int(os.environ.get("KIV_FULL_DISK_CYCLES", "2000"))


def write_cycles(writer, count, images=()):
    """write_cycle `count` times; the numbers accepted (a full queue refuses some)."""
    accepted = []
    for n in range(count):
        try:
            accepted.append(writer.write_cycle(to_json(record(n, n * 0.001, images))))
        except RuntimeError as error:
            assert str(error) == "McapWriter queue full; dropping cycle"
    return accepted


def close_failing(writer):
    """close(), which must raise OSError; its message."""
    with pytest.raises(OSError) as raised:
        writer.close()
    assert type(raised.value) is OSError
    return str(raised.value)


def writer_messages(caplog):
    return [(r.levelno, r.message) for r in caplog.records if r.name == WRITER_LOGGER]


def assert_reported_once(caplog, cause, stats):
    """The cause as the first error, logged once where it happened and once in
    the summary that ends the log; in between at most the counts."""
    messages = writer_messages(caplog)
    assert stats["error"] == cause
    assert messages.count((logging.ERROR, cause)) == 1, messages
    summary = messages[-1][1]
    assert summary.startswith("McapWriter: recording ") and summary.endswith(f"; first error: {cause}"), messages
    others = [m for m in messages if m != (logging.ERROR, cause) and m[1] != summary]
    assert all(" more cycles failed in the last " in m for _, m in others), others
    assert len(others) <= 5, others  # at most one a second


def test_a_full_file_system_is_reported_once_and_the_counts_match_the_cut_file(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="kiv_rs")
    with tmpfs(tmp_path / "small", "size=256k") as directory:
        path = directory / "full.mcap"
        writer = McapWriter()
        writer.start(str(path))
        accepted = write_cycles(writer, CYCLES, [image("cam0", 0.0, os.urandom(2000))])
        message = close_failing(writer)
        stats = writer.stats()
        data = path.read_bytes()
    assert "No space left on device (errno 28)" in message
    assert_reported_once(caplog, message, stats)
    walk = walk_records(data)  # cut where the file system filled up
    assert not walk.complete and not stats["finished"]
    recorded = [sequence for sequence, _, _ in walk.messages_on(CYCLE)]
    assert recorded == accepted[: len(recorded)]
    assert stats["cycles_accepted"] == len(accepted)
    assert stats["cycles_written"] == len(recorded) > 0
    assert stats["cycles_not_written"] == len(accepted) - len(recorded) > 0
    assert stats["frames_written"] == len(walk.messages_on("/kiv/images/cam0"))
    assert stats["frames_missed"] == stats["cycles_not_written"]  # each cycle's own frame
    assert stats["bytes_written"] == len(data)


def test_a_reader_that_goes_away_is_reported_once(tmp_path, caplog):
    fifo = tmp_path / "short.fifo"
    os.mkfifo(fifo)
    taken = []

    def read_a_little():
        with open(fifo, "rb") as source:
            taken.append(source.read(100))  # then the reader is gone: writes fail with EPIPE

    reader = threading.Thread(target=read_a_little)
    reader.start()
    writer = McapWriter()
    writer.start(str(fifo))
    accepted = write_cycles(writer, 300)  # more than the pipe holds: the writes outlast the reader
    message = close_failing(writer)
    reader.join(timeout=60)
    stats = writer.stats()
    assert "Broken pipe (errno 32)" in message
    assert_reported_once(caplog, message, stats)
    assert stats["cycles_written"] + stats["cycles_not_written"] == len(accepted)
    assert stats["cycles_not_written"] > 0 and not stats["finished"]


def test_cameras_past_the_channel_limit_are_reported_once_and_the_rest_recorded(tmp_path, caplog):
    # A file holds 65535 channels: the cycle's and 65534 cameras.
    path = tmp_path / "cameras.mcap"
    hub = ImageHub(100.0)
    for n in range(65536):
        hub.submit_jpeg(f"cam{n}", 0.5, 1, 1, b"x")
    writer = McapWriter()
    writer.attach_image_hub(hub, 100.0, False)
    writer.start(str(path))
    writer.write_cycle(to_json(record(0, 1.0)))  # takes all 65536: the last two fail
    hub.submit_jpeg("one_more", 1.5, 1, 1, b"x")
    writer.write_cycle(to_json(record(1, 2.0)))  # fails the same way: counted, not logged again
    message = close_failing(writer)
    stats = writer.stats()
    assert message == "Failed to process cycle 0: Failed to add image channel: too many channels"
    assert_reported_once(caplog, message, stats)
    assert stats["finished"] is True  # the file itself is whole
    assert (stats["cycles_written"], stats["frames_written"], stats["frames_missed"]) == (2, 65534, 3)
    assert stats["bytes_written"] == path.stat().st_size
    summary = read_recording(path).summary
    assert len(summary.channels) == 65535
    assert summary.statistics.message_count == 2 + 65534


def test_frames_trimmed_or_passed_over_before_the_worker_took_them_are_counted(tmp_path, caplog):
    path = tmp_path / "missed.mcap"
    hub = ImageHub(0.1)
    writer = McapWriter()
    writer.attach_image_hub(hub, 0.1, False)
    writer.start(str(path))
    writer.write_cycle(to_json(record(0, 0.0)))
    for n in range(1, 101):  # one second of frames into a 0.1 s window: most are gone before the next cycle
        hub.submit_jpeg("cam0", n * 0.01, 1, 1, b"x")
    hub.submit_jpeg("cam1", 5.0, 1, 1, b"late")  # newer than the next cycle...
    hub.submit_jpeg("cam0", 1.0, 1, 1, b"x")  # ...and passed over for good when this one is taken
    writer.write_cycle(to_json(record(1, 1.0)))
    assert writer.close() is None  # the file is whole: missing frames are counted, not an error
    stats = writer.stats()
    recorded = len([m for m in read_recording(path).messages if m.topic != CYCLE])
    assert stats["frames_written"] == recorded
    assert stats["frames_missed"] == hub.current_sequence() - recorded
    assert 0 < recorded < 20 and stats["error"] is None
    warnings = [m for level, m in writer_messages(caplog) if level == logging.WARNING]
    assert len(warnings) == 2, warnings  # when it first happened, and in the summary
    assert warnings[-1].endswith(f"; {stats['frames_missed']} frames of the image hub missed")
