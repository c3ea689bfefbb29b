"""The reading layer of kiv_tools: a finished recording, the same recording
cut at any byte (as a crash or a full disk leaves it), damaged chunks and
files that are not recordings."""

from __future__ import annotations

import struct

import msgpack
import pytest

from kiv_tools.recording import CycleMessage, FrameMessage, NotARecording, RecordingReader
from recording import walk_records
from tool_recordings import make_recording, rewrite_recording

CYCLES = 24


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "run.mcap"
    return path, make_recording(path, CYCLES, frame_every=3)


def read(path):
    reader = RecordingReader(path)
    return list(reader), reader.report


def test_finished_recording_reads_whole(recording):
    path, records = recording
    messages, report = read(path)
    cycles = [m for m in messages if isinstance(m, CycleMessage)]
    assert [c.record for c in cycles] == [
        {**r, "active_cameras": [], "action_velocities": None, "validated_positions": None,
         "validated_velocities": None, "fallback_triggered": None, "active_context": "normal", "context_severity": 0,
         "config_version": 0, "failure_type": None, "failure_guard_names": [], "failure_layers": [],
         "failure_decisions": [], "failure_reasons": [], "failure_tuple": None,
         "image_data": c.record["image_data"]}
        for r, c in zip(records, cycles)
    ]  # fmt: skip
    assert [c.sequence for c in cycles] == list(range(CYCLES))
    assert (report.complete, report.cut, report.cycles, dict(report.frames)) == (True, False, CYCLES, {"cam0": 8, "cam1": 8})
    assert report.warnings() == [] and report.profile == "kiv"
    frames = [m for m in messages if isinstance(m, FrameMessage)]
    assert [f.frame for f in frames] == [f for c in cycles for f in c.record["image_data"]]


def test_every_cut_reads_the_complete_chunks_before_it(recording, tmp_path):
    """Cut at every 97th byte and around the end: the reader gets exactly the
    messages an independent walker finds in the complete chunks, and says
    where the file was cut."""
    path, _ = recording
    data = path.read_bytes()
    cut = tmp_path / "cut.mcap"
    for length in [*range(0, len(data), 97), *range(len(data) - 40, len(data))]:
        cut.write_bytes(data[:length])
        messages, report = read(cut)
        walk = walk_records(data[:length])
        expected = [(seq, t, msgpack.unpackb(body)) for seq, t, body in walk.messages_on("/kiv/cycle")]
        assert [(m.sequence, m.log_time, m.record) for m in messages if isinstance(m, CycleMessage)] == expected
        assert report.cycles == len(expected)
        assert report.cut and not report.complete, length
        assert report.cut_at <= length and (walk.cut_in == "summary" or report.cut_at == walk.end), length
        lines = report.warnings()
        expected_line = f"{cut} is empty: nothing was recorded" if length == 0 else f"of {length:,}"
        assert len(lines) == 1 and expected_line in lines[0]


def test_a_damaged_chunk_is_skipped_and_named(recording, tmp_path):
    path, _ = recording
    data = bytearray(path.read_bytes())
    # The second chunk's CRC, one bit flipped: its records must not be trusted.
    chunks = [at for at in _record_offsets(data) if data[at] == 0x06]
    data[chunks[1] + 9 + 24] ^= 1
    damaged = tmp_path / "damaged.mcap"
    damaged.write_bytes(bytes(data))
    _, report = read(damaged)
    assert report.cycles == CYCLES - 1
    assert report.warnings() == [f"{damaged}: skipped the chunk at byte {chunks[1]:,}: its checksum does not match its records"]


def test_messages_that_are_not_records_are_skipped_and_counted(recording, tmp_path):
    """A cycle without a required field, one with a wrong type, bytes that
    are not MessagePack: each skipped, the rest read."""
    path, _ = recording

    def edit(topic, message):
        if topic != "/kiv/cycle" or message.sequence not in (3, 4, 5):
            return message.data
        if message.sequence == 5:
            return b"\xc1"  # never used by MessagePack
        record = msgpack.unpackb(message.data)
        if message.sequence == 3:
            del record["guard_results"]
        else:
            record["guard_results"][0]["layer"] = "L0"
        return msgpack.packb(record)

    edited = tmp_path / "edited.mcap"
    rewrite_recording(path, edited, edit=edit)
    messages, report = read(edited)
    assert [m.sequence for m in messages if isinstance(m, CycleMessage)] == [s for s in range(CYCLES) if s not in (3, 4, 5)]
    assert report.warnings() == [
        f"{edited}: skipped 1 messages on /kiv/cycle that do not decode: not MessagePack (FormatError)",
        f"{edited}: skipped 1 messages on /kiv/cycle that do not decode: not a cycle record: field `guard_results` "
        "is not a guard results",
        f"{edited}: skipped 1 messages on /kiv/cycle that do not decode: not a cycle record: no field `guard_results`",
    ]


def _record_offsets(data):
    at = 8
    while at + 9 <= len(data):
        yield at
        at += 9 + struct.unpack_from("<Q", data, at + 1)[0]


@pytest.mark.parametrize("content", [b"hello, world\n", b"\x89MCAP1\r\nnext version", b"PAR1" + bytes(100)])
def test_a_file_that_is_not_mcap_raises_before_any_message(tmp_path, content):
    path = tmp_path / "x.mcap"
    path.write_bytes(content)
    with pytest.raises(NotARecording, match="is not an MCAP file"):
        RecordingReader(path)


@pytest.mark.parametrize(
    "edit, problem",
    [
        (lambda r: r.update(violated_layer_mask=1 << 32), "field `violated_layer_mask` is not a u32"),
        (lambda r: r.update(cycle_id=-1), "field `cycle_id` is not a u64"),
        (lambda r: r.update(cycle_id=True), "field `cycle_id` is not a u64"),
        (lambda r: r["guard_results"][-1].update(decision=1 << 32), "field `guard_results` is not a guard results"),
        (lambda r: r["guard_results"][-1].update(latency_ms="1.0"), "field `guard_results` is not a guard results"),
        (lambda r: r.update(action_velocities=None), None),
        (lambda r: r["guard_results"][-1].update(metadata=None), None),
    ],
)
def test_field_checks_hold_after_records_of_the_same_shape_passed(recording, edit, problem):
    """Records of a shape seen before pass on a quicker path; a value out of
    its range or of another type is still caught, in the nested guard results too."""
    from kiv_tools.fields import CYCLE_FIELDS, check_record

    path, _ = recording
    records = [m.record for m in RecordingReader(path) if isinstance(m, CycleMessage)]
    assert all(check_record(r, CYCLE_FIELDS) is None for r in records)
    edited = msgpack.unpackb(msgpack.packb(records[-1]))
    edit(edited)
    assert check_record(edited, CYCLE_FIELDS) == problem
