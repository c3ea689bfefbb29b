"""A process forked while a recording is live: the child has no worker for
the writer it inherits, so it must neither send it anything nor wait for it
at exit; it ends at once, and the parent's file is complete. A child can
record files of its own."""

from forking_recorder import CHILD_CYCLES, run
from recording import read_recording


def test_children_end_at_once_and_leave_the_parents_recording_whole(tmp_path, figures):
    # A long history that every cycle walks keeps the worker inside the hub's
    # lock most of the time, so forks fall while it holds it.
    path = tmp_path / "parent.mcap"
    report = run(path, tmp_path / "events", "--forks", "20", "--history", "50000")
    for k, child in enumerate(report.children):
        assert child.status == 0, f"child {k} ended with {child.status}"
        assert child.problems == [], f"child {k}"
    assert len(report.children) == 20
    slowest = max(child.exit_s for child in report.children)
    figures("fork").append(f"20 children of a live recording: the slowest ended {slowest * 1000:.0f} ms after its script")
    assert slowest < 5.0, "a child waited at exit for recordings it does not have"
    assert [m.sequence for m in read_recording(path).on("/kiv/cycle")] == report.accepted
    assert not list(tmp_path.glob("inherited-*"))


def test_a_child_records_a_file_of_its_own(tmp_path):
    path = tmp_path / "parent.mcap"
    report = run(path, tmp_path / "events", "--forks", "2", "--child-records", str(tmp_path))
    assert [(child.status, child.problems) for child in report.children] == [(0, [])] * 2
    for k in range(2):
        recording = read_recording(tmp_path / f"child-{k}.mcap")
        assert [m.body["cycle_id"] for m in recording.on("/kiv/cycle")] == list(range(CHILD_CYCLES))
        assert len(recording.on("/kiv/images/own")) == CHILD_CYCLES
    assert [m.sequence for m in read_recording(path).on("/kiv/cycle")] == report.accepted
