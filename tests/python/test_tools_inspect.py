"""kiv-inspect: the summary, figure and frames of a recording, whether the
file is finished, cut short anywhere, or not a recording at all."""

from __future__ import annotations

import re

import pytest

from kiv_tools.inspect.cli import main as inspect_main
from kiv_tools.recording import RecordingReader
from tool_recordings import make_recording, rewrite_recording

CYCLES = 40


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "run.mcap"
    return path, make_recording(path, CYCLES, cameras=("cam0", "wrist/left"))


def inspect(*args, capsys):
    code = inspect_main([*map(str, args), "--no-progress"])
    out, err = capsys.readouterr()
    return code, out, err


def test_summary_counts_cycles_frames_and_guard_outcomes(recording, tmp_path, capsys):
    path, records = recording
    plot, frames = tmp_path / "plot.png", tmp_path / "frames"
    code, out, err = inspect(path, "--plot", plot, "--frames", frames, capsys=capsys)
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == f"file        {path.stat().st_size:,} bytes, complete"
    assert lines[1] == f"cycles      {CYCLES} over {(CYCLES - 1) * 0.001:.3f} s"
    assert lines[2] == "gaps        0 (0 sequence numbers missing)"
    assert lines[3:5] == ["camera      cam0: 10 frames (250.0 Hz)", "camera      wrist/left: 10 frames (250.0 Hz)"]
    guards = [g for r in records for g in r["guard_results"]]
    for layer in range(3):
        mine = [g for g in guards if g["layer"] == layer]
        violations, clamps = sum(g["is_violation"] for g in mine), sum(g["is_clamp"] for g in mine)
        rejects = sum(g["is_violation"] and not g["is_clamp"] for g in mine)
        assert f"  L{layer}        {violations:10d}  {clamps:6d}  {rejects:7d}" in lines
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    written = sorted(frames.iterdir())
    assert len(written) == 20 and lines[-1] == f"frames      20 written to {frames}"
    # A camera name with a slash stays one file name.
    assert sum(p.name.startswith("wrist_left_") for p in written) == 10
    assert all(p.read_bytes()[:2] == b"\xff\xd8" for p in written)


def test_gaps_in_the_sequence_numbers_are_reported(recording, tmp_path, capsys):
    path, _ = recording
    gappy = tmp_path / "gappy.mcap"
    rewrite_recording(path, gappy, keep=lambda topic, message: not (topic == "/kiv/cycle" and message.sequence in (5, 6, 20)))
    code, out, _ = inspect(gappy, capsys=capsys)
    assert code == 0
    assert "gaps        2 (3 sequence numbers missing): [(5, 6), (20, 20)]" in out


def cut_points(data):
    """Where a crash may leave a recording: mid-header, mid-data, in the summary, nothing at all."""
    data_end = data.rindex(b"\x0f\x04\x00\x00\x00\x00\x00\x00\x00")  # the data end record: opcode, length 4
    return {"empty": 0, "in the magic": 5, "in the header": 20, "among the chunks": len(data) // 2,
            "in the summary": data_end + 20, "before the closing magic": len(data) - 3}  # fmt: skip


@pytest.mark.parametrize("where", ["empty", "in the magic", "in the header", "among the chunks", "in the summary",
                                   "before the closing magic"])  # fmt: skip
def test_a_cut_file_says_where_it_was_cut_and_what_it_holds(recording, tmp_path, capsys, where):
    path, _ = recording
    data = path.read_bytes()
    length = cut_points(data)[where]
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(data[:length])
    reader = RecordingReader(cut)
    held = sum(1 for _ in reader)
    report = reader.report

    code, out, err = inspect(cut, capsys=capsys)
    assert code == 3 and "Traceback" not in out + err
    assert len(err.strip().splitlines()) == 1 and err.startswith("kiv-inspect: warning: ")
    first = out.splitlines()[0]
    if where == "empty":
        assert first == "file        empty: nothing was recorded"
    elif where in ("in the summary", "before the closing magic"):
        assert first == (f"file        cut in its summary at byte {report.cut_at:,} of {length:,}: every message read, "
                         f"{CYCLES} cycles and 20 frames held")  # fmt: skip
    else:
        assert re.fullmatch(
            rf"file        cut: the last complete record ends at byte {report.cut_at:,} of {length:,}; "
            rf"the {length - report.cut_at:,} bytes after it( \(a partial \w+ record\))? do not read \(no summary\); "
            rf"{report.cycles:,} cycles and {held - report.cycles:,} frames held",
            first,
        ), first
    assert f"cycles      {report.cycles}" in out


@pytest.mark.parametrize("content", [b"not a recording\n", b"\x00" * 64])
def test_a_file_that_is_not_mcap_is_one_line_and_exit_1(tmp_path, capsys, content):
    path = tmp_path / "notes.mcap"
    path.write_bytes(content)
    code, out, err = inspect(path, capsys=capsys)
    assert (code, out) == (1, "")
    assert err == f"kiv-inspect: {path} is not an MCAP file (it does not begin with the MCAP magic bytes)\n"


def test_a_missing_file_is_one_line(tmp_path, capsys):
    code, out, err = inspect(tmp_path / "none.mcap", capsys=capsys)
    assert (code, out) == (1, "")
    assert err == f"kiv-inspect: {tmp_path / 'none.mcap'}: No such file or directory\n"
