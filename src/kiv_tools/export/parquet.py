"""`kiv-export parquet`: recordings as three Parquet tables in one directory.

  cycles.parquet         one row per cycle: scalar fields as columns, masks
                         as integers, each usual stage and layer latency as a
                         column of its own (all latencies also as maps)
  guard_results.parquet  one row per guard result, with its cycle's id
  frames.parquet         one row per frame: camera, times, size, and where
                         its message is in the recording (or, by option, the
                         JPEG bytes themselves)

Every row names its recording (`recording`) and its message's sequence and
log time. Each input adds row groups of its own to the same three files, so
a fleet's day of recordings becomes one dataset. Times are timestamp[ns]
(UTC); a time that has no such value (NaN, beyond the year 2262) is null.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..extras import require
from ..fields import CYCLE_FIELDS, GUARD_FIELDS, LAYERS, STAGES, Kind, seconds_to_ns
from ..progress import Progress
from ..recording import CycleMessage, ReadReport, RecordingReader
from .output import check_free, staged

TABLES = ("cycles", "guard_results", "frames")
ROWS_PER_GROUP = 65_536  # bounds the memory a long recording takes while it is converted


def _text_or_null(value: Any) -> str | None:
    return None if value is None else json.dumps(value, default=lambda b: b.hex())


class _Table:
    """One output table: its Arrow schema, how to turn a source row into its
    columns, and the rows gathered for the next row group."""

    def __init__(self, pa: Any, columns: list[tuple[str, Any, Callable[[Any], Any]]]) -> None:
        self.schema = pa.schema([(name, arrow_type) for name, arrow_type, _ in columns])
        self.getters = [getter for _, _, getter in columns]
        self.columns: list[list[Any]] = [[] for _ in columns]
        self.rows = 0

    def add(self, row: Any) -> None:
        for column, getter in zip(self.columns, self.getters):
            column.append(getter(row))
        self.rows += 1

    def flush(self, pa: Any, writer: Any) -> None:
        if self.rows:
            writer.write_table(pa.Table.from_arrays(
                [pa.array(column, type=field.type) for column, field in zip(self.columns, self.schema)],
                schema=self.schema,
            ))  # fmt: skip
            self.columns = [[] for _ in self.getters]
            self.rows = 0


def _arrow_type(pa: Any, kind: Kind) -> Any:
    return {
        Kind.U32: pa.uint32(), Kind.U64: pa.uint64(), Kind.F64: pa.float64(), Kind.BOOL: pa.bool_(),
        Kind.TEXT: pa.string(), Kind.TEXT_LIST: pa.list_(pa.string()), Kind.F64_LIST: pa.list_(pa.float64()),
        Kind.F64_MAP: pa.map_(pa.string(), pa.float64()),
        Kind.CHANNEL_MAP: pa.map_(pa.string(), pa.list_(pa.float64())), Kind.JSON: pa.string(),
    }[kind]  # fmt: skip


def _field_getter(name: str, kind: Kind, source: Callable[[Any], dict[str, Any]]) -> Callable[[Any], Any]:
    if kind is Kind.JSON:
        return lambda row: _text_or_null(source(row)[name])
    if kind in (Kind.F64_MAP, Kind.CHANNEL_MAP):
        return lambda row: list(source(row)[name].items())
    return lambda row: source(row)[name]


def _common(pa: Any, recording: str) -> list[tuple[str, Any, Callable[[Any], Any]]]:
    # Rows are (message, item) pairs: the message gives sequence and log time.
    return [
        ("recording", pa.string(), lambda row: recording),
        ("sequence", pa.uint32(), lambda row: row[0].sequence),
        ("log_time", pa.timestamp("ns", tz="UTC"), lambda row: row[0].log_time if row[0].log_time < 1 << 63 else None),
    ]


def _item(row: Any) -> dict[str, Any]:
    item: dict[str, Any] = row[1]
    return item


Column = tuple[str, Any, Callable[[Any], Any]]  # name, Arrow type, value from a (message, item) row


def _cycle_columns(pa: Any) -> list[Column]:
    columns: list[Column] = []
    for f in CYCLE_FIELDS:
        if f.name == "obs_timestamp":
            columns.append(("obs_timestamp", pa.timestamp("ns", tz="UTC"), lambda row: seconds_to_ns(row[1]["obs_timestamp"])))
        elif f.name == "guard_results":
            columns.append(("guard_result_count", pa.uint32(), lambda row: len(row[1]["guard_results"])))
        elif f.name == "image_data":
            columns.append(("frame_count", pa.uint32(), lambda row: len(row[1]["image_data"])))
        else:
            columns.append((f.name, _arrow_type(pa, f.kind), _field_getter(f.name, f.kind, _item)))
    for prefix, field_name, names in (("latency_stage_", "latency_stages", STAGES), ("latency_layer_", "latency_layers", LAYERS)):
        for name in names:
            columns.append((prefix + name, pa.float64(), _latency(field_name, name)))
    return columns


def _latency(field_name: str, name: str) -> Callable[[Any], float | None]:
    return lambda row: row[1][field_name].get(name)


def _guard_columns(pa: Any) -> list[Column]:
    columns: list[Column] = []
    for f in GUARD_FIELDS:
        if f.name == "timestamp":
            columns.append(("timestamp", pa.timestamp("ns", tz="UTC"), lambda row: seconds_to_ns(row[1]["timestamp"])))
        else:
            columns.append((f.name, _arrow_type(pa, f.kind), _field_getter(f.name, f.kind, _item)))
    return columns


def _frame_columns(pa: Any, with_data: bool) -> list[tuple[str, Any, Callable[[Any], Any]]]:
    columns = [
        ("camera", pa.string(), lambda row: row[0].camera),
        ("timestamp", pa.timestamp("ns", tz="UTC"), lambda row: seconds_to_ns(row[1]["timestamp"])),
        ("width", pa.uint32(), lambda row: row[1]["width"]),
        ("height", pa.uint32(), lambda row: row[1]["height"]),
        ("size", pa.uint64(), lambda row: len(row[1]["data"])),
        ("chunk_offset", pa.uint64(), lambda row: row[0].chunk_offset),
        ("message_offset", pa.uint64(), lambda row: row[0].message_offset),
    ]
    if with_data:
        columns.append(("data", pa.binary(), lambda row: row[1]["data"]))
    return columns


def output_paths(directory: Path) -> list[Path]:
    return [directory / f"{name}.parquet" for name in TABLES]


def export_parquet(
    sources: list[Path],
    directory: Path,
    force: bool = False,
    frame_data: bool = False,
    progress: Callable[[Path, int], Progress] | None = None,
) -> list[ReadReport]:
    """Writes the three tables of `sources` into `directory` (made if
    missing); returns what reading each source found. An input that is not a
    recording stops the export before anything is replaced."""
    pa = require("pyarrow", "kiv-export parquet")
    pq = require("pyarrow.parquet", "kiv-export parquet")
    readers = [RecordingReader(source) for source in sources]  # every input checked before any output
    try:
        directory.mkdir(parents=True, exist_ok=True)
        paths = output_paths(directory)
        check_free(paths, force)
        with staged(paths[0]) as cycles_path, staged(paths[1]) as guards_path, staged(paths[2]) as frames_path:
            writers: list[Any] = []
            try:
                for reader in readers:
                    tables = _tables(pa, str(reader.path), frame_data)
                    if not writers:
                        writers = [pq.ParquetWriter(str(path), table.schema)
                                   for path, table in zip((cycles_path, guards_path, frames_path), tables)]  # fmt: skip
                    _convert(pa, reader, tables, writers, progress(reader.path, reader.report.size) if progress else None)
            finally:
                for writer in writers:
                    writer.close()
    finally:
        for reader in readers:
            reader.close()
    return [reader.report for reader in readers]


def _tables(pa: Any, recording: str, frame_data: bool) -> tuple[_Table, _Table, _Table]:
    common = _common(pa, recording)
    return (
        _Table(pa, common + _cycle_columns(pa)),
        _Table(pa, common + _guard_columns(pa)),
        _Table(pa, common + _frame_columns(pa, frame_data)),
    )


def _convert(pa: Any, reader: RecordingReader, tables: tuple[_Table, _Table, _Table], writers: list[Any],
             progress: Progress | None) -> None:  # fmt: skip
    cycles, guards, frames = tables
    try:
        for count, message in enumerate(reader):
            if isinstance(message, CycleMessage):
                cycles.add((message, message.record))
                for guard in message.record["guard_results"]:
                    guards.add((message, guard))
            else:
                frames.add((message, message.frame))
            for table, writer in zip(tables, writers):
                if table.rows >= ROWS_PER_GROUP:
                    table.flush(pa, writer)
            if progress is not None and count & 255 == 0:
                progress.update(reader.position)
        for table, writer in zip(tables, writers):
            table.flush(pa, writer)
    finally:
        if progress is not None:
            progress.close()
