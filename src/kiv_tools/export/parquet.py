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

from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..extras import require
from ..jsontext import to_json
from ..fields import CYCLE_FIELDS, GUARD_FIELDS, LAYERS, NS_HIGH, NS_LOW, STAGES, Kind
from ..progress import Progress
from ..recording import CycleMessage, ReadReport, RecordingReader
from .output import check_free, staged

TABLES = ("cycles", "guard_results", "frames")
# Rows are turned into Arrow batches BATCH_ROWS at a time (decoded records take
# far more memory than their columns), and batches written as one row group
# when a table holds GROUP_ROWS rows (frames with their bytes: fewer).
BATCH_ROWS = 256
CYCLE_GROUP_ROWS, GUARD_GROUP_ROWS, FRAME_GROUP_ROWS, FRAME_DATA_GROUP_ROWS = 4096, 16_384, 16_384, 256


Row = tuple[Any, dict[str, Any]]  # a message and the item of it that makes the row (a record, guard result, frame)
# name, Arrow type, and the column's values from a batch of rows: built column by column, a comprehension each;
# None for a field of the item taken as it is, (map field, key) for the value of a key of one of its maps
# (null where missing); those are converted together, see _Table._batch.
Column = tuple[str, Any, Callable[[list[Row]], list[Any]] | tuple[str, str] | None]


class _Table:
    """One output table: its Arrow schema, how to build its columns, the
    rows gathered for the next batch and the batches for the next row group."""

    def __init__(self, pa: Any, columns: list[Column], group_rows: int) -> None:
        self.pa, self.group_rows = pa, group_rows
        self.schema = pa.schema([(name, arrow_type) for name, arrow_type, _ in columns])
        self.builders = [build for _, _, build in columns]
        # The fields taken as they are, converted in one pass as a struct of them
        # (Arrow reads each item's fields by name) instead of a list per column.
        self.direct = pa.struct([(name, arrow_type) for name, arrow_type, build in columns if build is None])
        keys: dict[str, list[tuple[str, Any]]] = {}
        for _, arrow_type, build in columns:
            if isinstance(build, tuple):
                keys.setdefault(build[0], []).append((build[1], arrow_type))
        self.keyed = {map_field: pa.struct(fields) for map_field, fields in keys.items()}
        self.rows: list[Row] = []
        self.batches: list[Any] = []
        self.batched = 0

    def settle(self, writer: Any) -> None:
        """Batches the rows and writes a row group once there are enough."""
        if len(self.rows) >= BATCH_ROWS:
            self._batch()
            if self.batched >= self.group_rows:
                self._write(writer)

    def flush(self, writer: Any) -> None:
        self._batch()
        self._write(writer)

    def _batch(self) -> None:
        if self.rows:
            pa = self.pa
            rows = self.rows
            direct = iter(pa.array([item for _, item in rows], type=self.direct).flatten())
            keyed = {map_field: iter(pa.array([item[map_field] for _, item in rows], type=struct).flatten())
                     for map_field, struct in self.keyed.items()}  # fmt: skip
            arrays = [
                next(direct) if build is None
                else next(keyed[build[0]]) if isinstance(build, tuple)
                else pa.array(build(rows), type=f.type)
                for build, f in zip(self.builders, self.schema)
            ]  # fmt: skip
            self.batches.append(pa.RecordBatch.from_arrays(arrays, schema=self.schema))
            self.batched += len(self.rows)
            self.rows = []

    def _write(self, writer: Any) -> None:
        if self.batches:
            writer.write_table(self.pa.Table.from_batches(self.batches, schema=self.schema), row_group_size=self.batched)
            self.batches, self.batched = [], 0


def _arrow_type(pa: Any, kind: Kind) -> Any:
    return {
        Kind.U32: pa.uint32(), Kind.U64: pa.uint64(), Kind.F64: pa.float64(), Kind.BOOL: pa.bool_(),
        Kind.TEXT: pa.string(), Kind.TEXT_LIST: pa.list_(pa.string()), Kind.F64_LIST: pa.list_(pa.float64()),
        Kind.F64_MAP: pa.map_(pa.string(), pa.float64()),
        Kind.CHANNEL_MAP: pa.map_(pa.string(), pa.list_(pa.float64())), Kind.JSON: pa.string(),
    }[kind]  # fmt: skip


def _field(name: str, kind: Kind) -> Callable[[list[Row]], list[Any]] | None:
    if kind is Kind.JSON:
        return lambda rows: [None if (value := item[name]) is None else to_json(value) for _, item in rows]
    if kind in (Kind.F64_MAP, Kind.CHANNEL_MAP):
        return lambda rows: [list(item[name].items()) for _, item in rows]
    return None


def _time(name: str) -> Callable[[list[Row]], list[Any]]:
    # seconds_to_ns, inline: eleven times a cycle
    return lambda rows: [int(ns) if NS_LOW <= (ns := item[name] * 1e9) < NS_HIGH else None for _, item in rows]


def _count(name: str) -> Callable[[list[Row]], list[Any]]:
    return lambda rows: [len(item[name]) for _, item in rows]


def _common(pa: Any, recording: str) -> list[Column]:
    # Log times beyond a signed 64-bit count (a saturated time) have no timestamp[ns].
    return [
        ("recording", pa.string(), lambda rows: [recording] * len(rows)),
        ("sequence", pa.uint32(), lambda rows: [m.sequence for m, _ in rows]),
        ("log_time", pa.timestamp("ns", tz="UTC"), lambda rows: [m.log_time if m.log_time < 1 << 63 else None for m, _ in rows]),
    ]


def _cycle_columns(pa: Any) -> list[Column]:
    columns: list[Column] = []
    for f in CYCLE_FIELDS:
        if f.name == "obs_timestamp":
            columns.append(("obs_timestamp", pa.timestamp("ns", tz="UTC"), _time("obs_timestamp")))
        elif f.name == "guard_results":
            columns.append(("guard_result_count", pa.uint32(), _count("guard_results")))
        elif f.name == "image_data":
            columns.append(("frame_count", pa.uint32(), _field("frame_count", Kind.U32)))
        else:
            columns.append((f.name, _arrow_type(pa, f.kind), _field(f.name, f.kind)))
    for prefix, field_name, names in (("latency_stage_", "latency_stages", STAGES), ("latency_layer_", "latency_layers", LAYERS)):
        for name in names:
            columns.append((prefix + name, pa.float64(), (field_name, name)))
    return columns


def _guard_columns(pa: Any) -> list[Column]:
    columns: list[Column] = []
    for f in GUARD_FIELDS:
        if f.name == "timestamp":
            columns.append(("timestamp", pa.timestamp("ns", tz="UTC"), _time("timestamp")))
        else:
            columns.append((f.name, _arrow_type(pa, f.kind), _field(f.name, f.kind)))
    return columns


def _frame_columns(pa: Any, with_data: bool) -> list[Column]:
    columns: list[Column] = [
        ("camera", pa.string(), lambda rows: [m.camera for m, _ in rows]),
        ("timestamp", pa.timestamp("ns", tz="UTC"), _time("timestamp")),
        ("width", pa.uint32(), _field("width", Kind.U32)),
        ("height", pa.uint32(), _field("height", Kind.U32)),
        ("size", pa.uint64(), _field("size", Kind.U64)),
        ("chunk_offset", pa.uint64(), lambda rows: [m.chunk_offset for m, _ in rows]),
        ("message_offset", pa.uint64(), lambda rows: [m.message_offset for m, _ in rows]),
    ]
    if with_data:
        columns.append(("data", pa.binary(), _field("data", Kind.BYTES)))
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
                    _convert(pa, reader, tables, writers, frame_data, progress(reader.path, reader.report.size) if progress else None)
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
        _Table(pa, common + _cycle_columns(pa), CYCLE_GROUP_ROWS),
        _Table(pa, common + _guard_columns(pa), GUARD_GROUP_ROWS),
        _Table(pa, common + _frame_columns(pa, frame_data), FRAME_DATA_GROUP_ROWS if frame_data else FRAME_GROUP_ROWS),
    )


def _convert(pa: Any, reader: RecordingReader, tables: tuple[_Table, _Table, _Table], writers: list[Any],
             keep_data: bool, progress: Progress | None) -> None:  # fmt: skip
    cycles, guards, frames = tables
    try:
        for count, message in enumerate(reader):
            # Rows keep no frame bytes they do not show: a row group's rows are held until it is written.
            if isinstance(message, CycleMessage):
                record = message.record
                record["frame_count"] = len(record.pop("image_data"))
                cycles.rows.append((message, record))
                guards.rows.extend([(message, guard) for guard in record["guard_results"]])
            else:
                frame = message.frame
                frame["size"] = len(frame["data"])
                if not keep_data:
                    del frame["data"]
                frames.rows.append((message, frame))
            if count & 63 == 0:
                for table, writer in zip(tables, writers):
                    table.settle(writer)
            if progress is not None and count & 255 == 0:
                progress.update(reader.position)
        for table, writer in zip(tables, writers):
            table.flush(writer)
    finally:
        if progress is not None:
            progress.close()
