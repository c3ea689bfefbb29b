"""kiv-export: recordings as an MCAP file for general viewers and as Parquet
tables, read back with independent readers (the mcap package, Pillow,
pyarrow, DuckDB), from finished, cut and foreign files."""

from __future__ import annotations

import base64
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import msgpack
import pytest
from mcap.reader import make_reader
from PIL import Image

from kiv_tools.export.cli import main as export_main
from kiv_tools.recording import RecordingReader
from sanitizers import address_sanitizer_loaded
from tool_recordings import make_recording, rewrite_recording

CYCLES = 60
TOOL_TOPICS = {"/kiv/cycle": "kiv.Cycle", "/kiv/guard_results": "kiv.GuardResult", "/kiv/latency": "kiv.Latency"}


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "run.mcap"
    return path, make_recording(path, CYCLES)


@pytest.fixture(scope="module")
def cut_recording(recording, tmp_path_factory):
    """The recording cut in the middle of its data, as a crash leaves it."""
    path, _ = recording
    data = path.read_bytes()
    cut = tmp_path_factory.mktemp("cut") / "cut.mcap"
    cut.write_bytes(data[: len(data) // 2])
    return cut


def source_messages(path):
    """(topic, log time, sequence, decoded body) of every message, by the mcap package."""
    with open(path, "rb") as stream:
        return [
            (channel.topic, message.log_time, message.sequence, msgpack.unpackb(message.data))
            for _, channel, message in make_reader(stream).iter_messages(log_time_order=False)
        ]


def run_export(*args, capsys):
    code = export_main([*map(str, args), "--no-progress"])
    out, err = capsys.readouterr()
    return code, out, err


# ---- foxglove ------------------------------------------------------------------


def read_export(path):
    with open(path, "rb") as stream:
        reader = make_reader(stream)
        summary = reader.get_summary()
        messages = [(schema, channel, message) for schema, channel, message in reader.iter_messages(log_time_order=False)]
    return summary, messages


def test_foxglove_export_holds_every_message_in_viewer_schemas(recording, tmp_path, capsys):
    path, records = recording
    out = tmp_path / "view.mcap"
    code, stdout, err = run_export("foxglove", path, out, capsys=capsys)
    assert (code, err) == (0, "")
    assert f"{CYCLES} cycles, 30 frames" in stdout
    summary, messages = read_export(out)

    for channel in summary.channels.values():
        schema = summary.schemas[channel.schema_id]
        assert (channel.message_encoding, schema.encoding) == ("json", "jsonschema")
        expected = "foxglove.CompressedImage" if channel.topic.startswith("/kiv/images/") else TOOL_TOPICS[channel.topic]
        assert schema.name == expected
        json.loads(schema.data)  # a JSON Schema, not empty
    assert sorted(c.topic for c in summary.channels.values()) == sorted(
        [*TOOL_TOPICS, "/kiv/images/cam0", "/kiv/images/cam1"]
    )

    source = source_messages(path)
    images = [(s, c, m) for s, c, m in messages if c.topic.startswith("/kiv/images/")]
    source_frames = [(t, ts, seq, body) for t, ts, seq, body in source if t.startswith("/kiv/images/")]
    assert len(images) == len(source_frames) == 30
    for (_, channel, message), (topic, log_time, sequence, frame) in zip(images, source_frames):
        body = json.loads(message.data)
        schema = json.loads(summary.schemas[channel.schema_id].data)
        assert set(schema["required"]) <= set(body)
        assert (channel.topic, message.log_time, message.publish_time, message.sequence) == (topic, log_time, log_time, sequence)
        assert body["frame_id"] == frame["camera_name"] and body["format"] == "jpeg"
        assert body["timestamp"] == {"sec": log_time // 10**9, "nsec": log_time % 10**9}
        data = base64.b64decode(body["data"])
        assert data == frame["data"]
    with Image.open(io.BytesIO(base64.b64decode(json.loads(images[0][2].data)["data"]))) as picture:
        assert (picture.format, picture.size) == ("JPEG", (32, 24))

    cycles = [json.loads(m.data) for _, c, m in messages if c.topic == "/kiv/cycle"]
    guards = [json.loads(m.data) for _, c, m in messages if c.topic == "/kiv/guard_results"]
    latencies = [json.loads(m.data) for _, c, m in messages if c.topic == "/kiv/latency"]
    assert [c["cycle_id"] for c in cycles] == [r["cycle_id"] for r in records]
    assert [(c["violated_layer_mask"], c["clamped_layer_mask"], c["context_event"]) for c in cycles] == [
        (r["violated_layer_mask"], r["clamped_layer_mask"], r["context_event"]) for r in records
    ]
    assert guards == [g for r in records for g in r["guard_results"]]
    assert [(lat["stages"], lat["layers"]) for lat in latencies] == [(r["latency_stages"], r["latency_layers"]) for r in records]
    cycle_times = [m.log_time for _, c, m in messages if c.topic == "/kiv/cycle"]
    assert cycle_times == [t for topic, t, _, _ in source if topic == "/kiv/cycle"]
    # A cycle lists its frames without their bytes, which are on the image channels.
    with_frames = next(c for c in cycles if c["image_data"])
    assert set(with_frames["image_data"][0]) == {"camera_name", "timestamp", "width", "height", "size"}


def test_foxglove_export_of_a_cut_recording_is_partial_with_a_warning(cut_recording, tmp_path, capsys):
    out = tmp_path / "view.mcap"
    code, _, err = run_export("foxglove", cut_recording, out, capsys=capsys)
    assert code == 3
    assert "was cut at byte" in err and "Traceback" not in err
    reader = RecordingReader(cut_recording)
    held = sum(1 for _ in reader)
    _, messages = read_export(out)
    exported_cycles = sum(1 for _, c, _ in messages if c.topic == "/kiv/cycle")
    assert 0 < exported_cycles == reader.report.cycles < CYCLES
    assert held == exported_cycles + sum(reader.report.frames.values())


def test_rerun_finds_the_exported_images(recording, tmp_path, capsys):
    """Rerun's MCAP reader (its `rerun mcap convert`) turns the export's
    image channels into image entities. Not checked where rerun-sdk is absent."""
    rerun = pytest.importorskip("rerun", reason="rerun-sdk is not installed: the export is not opened with its MCAP reader")
    path, _ = recording
    out, rrd = tmp_path / "view.mcap", tmp_path / "view.rrd"
    assert run_export("foxglove", path, out, capsys=capsys)[0] == 0
    cli = Path(sys.executable).with_name("rerun")
    result = subprocess.run([str(cli), "mcap", "convert", str(out), "-o", str(rrd)], capture_output=True, text=True,
                            timeout=300)  # fmt: skip
    assert result.returncode == 0, result.stderr
    schema = str(rerun.recording.load_recording(str(rrd)).schema())
    assert "/kiv/images/cam0" in schema and "/kiv/images/cam1" in schema


# ---- parquet -------------------------------------------------------------------


def test_parquet_tables_match_the_recording(recording, tmp_path, capsys):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa

    path, records = recording
    code, _, err = run_export("parquet", path, path, tmp_path / "tables", capsys=capsys)
    assert (code, err) == (0, "")
    cycles = pq.read_table(tmp_path / "tables" / "cycles.parquet")
    guards = pq.read_table(tmp_path / "tables" / "guard_results.parquet")
    frames = pq.read_table(tmp_path / "tables" / "frames.parquet")
    # Two inputs: twice the rows, each input in row groups of its own.
    assert (cycles.num_rows, guards.num_rows, frames.num_rows) == (2 * CYCLES, 2 * 3 * CYCLES, 2 * 30)
    assert pq.ParquetFile(tmp_path / "tables" / "cycles.parquet").num_row_groups == 2

    assert cycles.schema.field("obs_timestamp").type == pa.timestamp("ns", tz="UTC")
    assert cycles.schema.field("log_time").type == pa.timestamp("ns", tz="UTC")
    assert cycles.schema.field("violated_layer_mask").type == pa.uint32()
    assert guards.schema.field("timestamp").type == pa.timestamp("ns", tz="UTC")
    times = ["log_time", "obs_timestamp"]  # checked as integers: datetime holds no nanoseconds
    rows = cycles.slice(0, CYCLES).drop_columns(times).to_pylist()
    assert [r["cycle_id"] for r in rows] == [r["cycle_id"] for r in records]
    assert [r["sequence"] for r in rows] == list(range(CYCLES))
    assert [r["clamped_layer_mask"] for r in rows] == [r["clamped_layer_mask"] for r in records]
    assert [r["latency_stage_total"] for r in rows] == [r["latency_stages"]["total"] for r in records]
    assert [r["latency_layer_L3"] for r in rows] == [r["latency_layers"]["L3"] for r in records]
    assert [r["active_task"] for r in rows] == [r["active_task"] for r in records]
    assert [json.loads(r["context_event"]) if r["context_event"] else None for r in rows] == [
        r["context_event"] for r in records
    ]
    ns = cycles.column("obs_timestamp").cast(pa.int64()).to_pylist()[:CYCLES]
    assert ns == [int(r["obs_timestamp"] * 1e9) for r in records]

    guard_rows = guards.slice(0, 3 * CYCLES).drop_columns(["log_time", "timestamp"]).to_pylist()
    expected_guards = [g for r in records for g in r["guard_results"]]
    assert [(g["cycle_id"], g["guard_name"], g["decision_name"], g["is_clamp"]) for g in guard_rows] == [
        (g["cycle_id"], g["guard_name"], g["decision_name"], g["is_clamp"]) for g in expected_guards
    ]

    source_frames = [(t, body) for t, _, _, body in [(m[0], m[1], m[2], m[3]) for m in source_messages(path)]
                     if t.startswith("/kiv/images/")]  # fmt: skip
    frame_rows = frames.slice(0, 30).drop_columns(["log_time", "timestamp"]).to_pylist()
    assert [(f["camera"], f["size"]) for f in frame_rows] == [
        (body["camera_name"], len(body["data"])) for _, body in source_frames
    ]
    assert "data" not in frames.column_names


def test_parquet_latency_columns_are_null_where_a_cycle_lacks_the_name(recording, tmp_path, capsys):
    """Cycles whose loops name their stages otherwise: the usual names' columns
    are null where missing, and the map columns keep every name."""
    pq = pytest.importorskip("pyarrow.parquet")
    path, records = recording

    def edit(topic, message):
        if topic != "/kiv/cycle" or message.sequence % 2:
            return message.data
        record = msgpack.unpackb(message.data)
        record["latency_stages"] = {"plan": 1.5, "total": 3.0}
        record["latency_layers"] = {}
        return msgpack.packb(record)

    edited = tmp_path / "edited.mcap"
    rewrite_recording(path, edited, edit=edit)
    code, _, err = run_export("parquet", edited, tmp_path / "tables", capsys=capsys)
    assert (code, err) == (0, "")
    rows = pq.read_table(tmp_path / "tables" / "cycles.parquet").drop_columns(["log_time", "obs_timestamp"]).to_pylist()
    assert len(rows) == CYCLES
    for i, (row, record) in enumerate(zip(rows, records)):
        stages = {"plan": 1.5, "total": 3.0} if i % 2 == 0 else record["latency_stages"]
        layers = {} if i % 2 == 0 else record["latency_layers"]
        assert dict(row["latency_stages"]) == stages
        assert [row[f"latency_stage_{n}"] for n in ("source", "policy", "guards", "sink", "total")] == [
            stages.get(n) for n in ("source", "policy", "guards", "sink", "total")
        ]
        assert [row[f"latency_layer_L{n}"] for n in range(5)] == [layers.get(f"L{n}") for n in range(5)]


@pytest.mark.parametrize("seconds", [float("nan"), float("-inf"), 9.3e9, -9.3e9, 1e300])
def test_parquet_times_without_a_nanosecond_count_are_null(recording, tmp_path, capsys, seconds):
    """NaN, infinities, times beyond the year 2262 and times so large that
    their nanoseconds overflow a float: null, the rest of the row kept."""
    pq = pytest.importorskip("pyarrow.parquet")
    path, records = recording

    def edit(topic, message):
        if topic != "/kiv/cycle" or message.sequence != 1:
            return message.data
        record = msgpack.unpackb(message.data)
        record["obs_timestamp"] = seconds
        record["guard_results"][0]["timestamp"] = seconds
        return msgpack.packb(record)

    edited = tmp_path / "edited.mcap"
    rewrite_recording(path, edited, edit=edit)
    code, _, err = run_export("parquet", edited, tmp_path / "tables", capsys=capsys)
    assert (code, err) == (0, "")
    cycles = pq.read_table(tmp_path / "tables" / "cycles.parquet")
    guards = pq.read_table(tmp_path / "tables" / "guard_results.parquet")
    stamps = cycles.column("obs_timestamp").cast("int64").to_pylist()
    assert stamps[:3] == [int(records[0]["obs_timestamp"] * 1e9), None, int(records[2]["obs_timestamp"] * 1e9)]
    assert cycles.column("cycle_id").to_pylist() == [r["cycle_id"] for r in records]
    guard_stamps = guards.column("timestamp").cast("int64").to_pylist()
    per_cycle = len(records[0]["guard_results"])
    assert guard_stamps[per_cycle] is None and guard_stamps[per_cycle + 1] is not None and guard_stamps[0] is not None


def test_parquet_frame_offsets_locate_the_frames_and_data_is_by_option(recording, tmp_path, capsys):
    pq = pytest.importorskip("pyarrow.parquet")
    path, _ = recording
    assert run_export("parquet", path, tmp_path, "--frame-data", capsys=capsys)[0] == 0
    rows = pq.read_table(tmp_path / "frames.parquet").drop_columns(["log_time", "timestamp"]).to_pylist()
    frames = [m for m in RecordingReader(path) if hasattr(m, "camera")]
    assert [r["data"] for r in rows] == [f.frame["data"] for f in frames]
    assert [(r["chunk_offset"], r["message_offset"]) for r in rows] == [(f.chunk_offset, f.message_offset) for f in frames]
    # The offsets are where a reader finds the frame: a Chunk record's opcode at the first.
    data = path.read_bytes()
    assert all(data[r["chunk_offset"]] == 0x06 for r in rows)


def test_parquet_dataset_answers_duckdb(recording, tmp_path, capsys):
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed")
    path, records = recording
    assert run_export("parquet", path, tmp_path, capsys=capsys)[0] == 0
    clamps = duckdb.sql(
        f"select count(*) from '{tmp_path / 'guard_results.parquet'}' where is_clamp"
    ).fetchall()[0][0]
    assert clamps == sum(g["is_clamp"] for r in records for g in r["guard_results"])
    joined = duckdb.sql(
        f"select count(*) from '{tmp_path / 'cycles.parquet'}' c "
        f"join '{tmp_path / 'guard_results.parquet'}' g using (recording, cycle_id)"
    ).fetchall()[0][0]
    assert joined == 3 * CYCLES


# ---- bad input and outputs -----------------------------------------------------


@pytest.fixture
def foreign_channels(recording, tmp_path):
    """A recording's messages plus a channel of another program's."""
    out = tmp_path / "mixed.mcap"
    rewrite_recording(recording[0], out, foreign_messages=5)
    return out


@pytest.mark.parametrize("command", ["foxglove", "parquet"])
def test_unknown_channels_are_skipped_with_a_warning_naming_them(foreign_channels, tmp_path, command, capsys):
    code, stdout, err = run_export(command, foreign_channels, tmp_path / "out", capsys=capsys)
    assert code == 3
    assert err.strip().splitlines() == [
        f"kiv-export: warning: {foreign_channels}: skipped 5 messages on /odom: not a channel of a kiv_rs recording"
    ]
    assert f"{CYCLES} cycles, 30 frames" in stdout


@pytest.mark.parametrize("command", ["foxglove", "parquet"])
@pytest.mark.parametrize(
    "content, message",
    [
        (b"PAR1 this is no recording at all", "is not an MCAP file"),
        (None, "No such file or directory"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, command, content, message, capsys):
    source = tmp_path / "in.mcap"
    if content is not None:
        source.write_bytes(content)
    out = tmp_path / "out"
    code, _, err = run_export(command, source, out, capsys=capsys)
    assert code == 1
    assert len(err.strip().splitlines()) == 1 and message in err and err.startswith("kiv-export: ")
    assert not out.exists() or not any(out.iterdir())
    assert not list(tmp_path.glob(".*partial"))


@pytest.mark.parametrize("command, outputs", [("foxglove", ["out"]), ("parquet", ["out/cycles.parquet"])])
def test_existing_output_is_kept_unless_forced(recording, tmp_path, command, outputs, capsys):
    path, _ = recording
    target = tmp_path / outputs[0]
    target.parent.mkdir(exist_ok=True)
    target.write_bytes(b"keep me")
    code, _, err = run_export(command, path, tmp_path / "out", capsys=capsys)
    assert code == 1 and "already exists; pass --force" in err
    assert target.read_bytes() == b"keep me"
    assert run_export(command, path, tmp_path / "out", "--force", capsys=capsys)[0] == 0
    assert target.read_bytes().startswith(b"\x89MCAP" if command == "foxglove" else b"PAR1")


def test_a_missing_extra_is_named(recording, tmp_path):
    path, _ = recording
    # pyarrow made unimportable, as in an installation without the `export` extra.
    code = (
        "import sys; sys.modules['pyarrow'] = None; from kiv_tools.export.cli import main; "
        f"sys.exit(main(['parquet', {str(path)!r}, {str(tmp_path)!r}]))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stderr.strip() == (
        "kiv-export: kiv-export parquet needs the Python package 'pyarrow', which is not installed; "
        "install the extra: pip install 'kiv_rs[export]'"
    )


def test_progress_bar_shows_on_a_terminal_only(recording, tmp_path):
    from kiv_tools.progress import Progress

    class Terminal(io.StringIO):
        def isatty(self) -> bool:
            return True

    for stream, shown in ((Terminal(), True), (io.StringIO(), False)):
        bar = Progress("export", 1000, stream=stream)
        bar.update(500)
        bar.close()
        assert ("50%" in stream.getvalue()) == shown


@pytest.mark.skipif(address_sanitizer_loaded(), reason="ASan's quarantine grows resident memory by design")
def test_memory_stays_flat_on_a_large_recording(tmp_path):
    """Peak memory of an export grows by far less than the recording: the
    reader holds one chunk, the writers one chunk or row group. The size is
    KIV_TOOLS_MEMORY_MB (default 64); bench/export_memory.py measured 1 GB."""
    size_mb = int(os.environ.get("KIV_TOOLS_MEMORY_MB", "64"))
    frame = os.urandom(256 * 1024)  # incompressible: the file is as large as its frames
    small, large = tmp_path / "small.mcap", tmp_path / "large.mcap"
    make_recording(small, 8, frame=frame)
    # Enough cycles for several Parquet row groups, frames to make up the size.
    cycles = 8192
    make_recording(large, cycles, frame=frame, frame_every=max(1, cycles // (size_mb * 2)))
    assert large.stat().st_size > size_mb * 1_000_000

    def peak_kib(source, command):
        # VmHWM of the child itself: ru_maxrss survives exec and would report pytest's own peak.
        code = (
            "from kiv_tools.export.cli import main; "
            f"main([{command!r}, {str(source)!r}, {str(tmp_path / (source.stem + command))!r}, '--no-progress']); "
            "print(next(line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM')))"
        )
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
        assert result.returncode == 0, result.stderr
        return int(result.stdout.split()[-1])

    for command in ("foxglove", "parquet"):
        growth_mb = (peak_kib(large, command) - peak_kib(small, command)) / 1024
        # A fixed bound: what grows with the file (a reader or table holding it) passes it at the default size.
        assert growth_mb < 48, f"{command}: peak memory grew by {growth_mb:.0f} MB on {size_mb} MB"


# ---- the installed commands ----------------------------------------------------


def test_the_distribution_installs_the_tools_and_their_commands():
    import importlib.metadata
    import sysconfig

    import kiv_tools

    if Path(kiv_tools.__file__).resolve().parents[1] != Path(sysconfig.get_path("purelib")).resolve():
        pytest.skip(f"kiv_tools comes from {Path(kiv_tools.__file__).parent}, not from this interpreter's site-packages")
    distribution = importlib.metadata.distribution("kiv_rs")
    files = {str(file) for file in distribution.files}
    assert {"kiv_tools/recording.py", "kiv_tools/export/cli.py", "kiv_tools/inspect/cli.py", "kiv_rs.abi3.so"} <= files
    scripts = {ep.name: ep.value for ep in distribution.entry_points if ep.group == "console_scripts"}
    assert scripts == {"kiv-inspect": "kiv_tools.inspect.cli:main", "kiv-export": "kiv_tools.export.cli:main"}
    for name in scripts:
        result = subprocess.run([str(Path(sys.executable).with_name(name)), "--help"], capture_output=True, text=True,
                                timeout=120)  # fmt: skip
        assert result.returncode == 0 and "exit codes:" in result.stdout, result.stderr
