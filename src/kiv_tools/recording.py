"""Reads a kiv_rs recording as a stream of cycles and frames.

The recorder writes one compressed chunk per cycle and the file's summary
only when it finishes, so a process that dies leaves a file cut somewhere
after its last complete chunk. This reader therefore walks the file front
to back, record by record, never through the summary: a finished file and
a cut one read alike, with memory bounded by one chunk. What it could not
use is reported, not raised: where the file was cut, channels that are not
a recording's, messages that do not decode, chunks whose checksum fails.

    reader = RecordingReader(path)
    for message in reader:            # CycleMessage and FrameMessage, in file order
        ...
    print(reader.report.warnings())   # complete once the iteration ends

Only a file that is not MCAP at all (or cannot be opened) raises, with
NotARecording or OSError, before the first message.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections import Counter
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO

from .extras import require
from .fields import CYCLE_FIELDS, FRAME_FIELDS, check_record, unknown_fields

MAGIC = b"\x89MCAP0\r\n"
CYCLE_TOPIC = "/kiv/cycle"
IMAGE_PREFIX = "/kiv/images/"
MSGPACK = "application/msgpack"
CYCLE_SCHEMA, IMAGE_SCHEMA = "kiv.Cycle", "kiv.Image"

OP_HEADER, OP_FOOTER, OP_SCHEMA, OP_CHANNEL, OP_MESSAGE, OP_CHUNK, OP_DATA_END = 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0F
RECORD_NAMES = {
    0x01: "header", 0x02: "footer", 0x03: "schema", 0x04: "channel", 0x05: "message", 0x06: "chunk",
    0x07: "message index", 0x08: "chunk index", 0x09: "attachment", 0x0A: "attachment index",
    0x0B: "statistics", 0x0C: "metadata", 0x0D: "metadata index", 0x0E: "summary offset", 0x0F: "data end",
}  # fmt: skip
FOOTER_AND_MAGIC = 9 + 20 + len(MAGIC)
# No chunk of a recording comes near this; a larger size is a damaged field.
MAX_CHUNK_BYTES = 1 << 31

_RECORD_PREFIX = struct.Struct("<BQ")
_CHUNK_HEAD = struct.Struct("<QQQII")  # start and end time, uncompressed size and CRC, compression length
_MESSAGE_HEAD = struct.Struct("<HIQQ")  # channel, sequence, log time, publish time
_CHANNEL_HEAD = struct.Struct("<HHI")  # id, schema id, topic length
_U16, _U32, _U64 = struct.Struct("<H"), struct.Struct("<I"), struct.Struct("<Q")


class NotARecording(Exception):
    """The file is not MCAP: nothing of it can be read."""


@dataclass(frozen=True, slots=True)
class CycleMessage:
    """One `/kiv/cycle` message: the cycle record as a dict of its 32 fields
    (guard results and the cycle's frames nested as dicts)."""

    sequence: int  # the recorder's number of the cycle (low 32 bits)
    log_time: int  # nanoseconds: the record's obs_timestamp
    record: dict[str, Any]


@dataclass(frozen=True, slots=True)
class FrameMessage:
    """One `/kiv/images/<camera>` message: a frame as a dict of its 5 fields."""

    camera: str
    sequence: int  # the number of the cycle (or stop) during which it was recorded
    log_time: int  # nanoseconds: the frame's timestamp
    frame: dict[str, Any]
    chunk_offset: int  # file offset of the chunk that holds it
    message_offset: int  # offset of its message record in that chunk's decompressed records


Message = CycleMessage | FrameMessage


@dataclass
class ReadReport:
    """What reading a recording found, besides its messages."""

    path: Path
    size: int
    profile: str | None = None
    library: str | None = None
    cycles: int = 0
    frames: Counter[str] = field(default_factory=Counter)  # camera -> frames read
    complete: bool = False  # the file ends with its footer and closing magic
    cut_at: int | None = None  # where the readable part of a cut file ends
    cut_inside: str | None = None  # the record the cut fell in, if any
    data_section_read: bool = False  # every record up to the data end was read
    skipped_channels: Counter[str] = field(default_factory=Counter)  # topic -> messages of channels not ours
    invalid_messages: Counter[tuple[str, str]] = field(default_factory=Counter)  # (topic, why) -> count
    bad_chunks: list[tuple[int, str]] = field(default_factory=list)  # (file offset, why)
    unknown_fields: set[str] = field(default_factory=set)  # record keys no field of ours names

    @property
    def cut(self) -> bool:
        return self.cut_at is not None

    def where_cut(self) -> str:
        """One line on where a cut file ends and what that cost, or ''."""
        if self.cut_at is None:
            return ""
        if self.size == 0:
            return f"{self.path} is empty: nothing was recorded"
        lost = self.size - self.cut_at
        inside = f", inside a {self.cut_inside} record" if self.cut_inside else ""
        if self.data_section_read:
            return f"{self.path} was cut in its summary, at byte {self.cut_at:,} of {self.size:,}: every message was read"
        return (
            f"{self.path} was cut at byte {self.cut_at:,} of {self.size:,}{inside} (no summary): "
            f"read up to the last complete chunk, {lost:,} bytes after it unreadable"
        )

    def warnings(self) -> list[str]:
        """One line per thing that was not read, or not read whole."""
        lines = [self.where_cut()] if self.cut_at is not None else []
        for topic, count in sorted(self.skipped_channels.items()):
            lines.append(f"{self.path}: skipped {count:,} messages on {topic}: not a channel of a kiv_rs recording")
        for (topic, why), count in sorted(self.invalid_messages.items()):
            lines.append(f"{self.path}: skipped {count:,} messages on {topic} that do not decode: {why}")
        for offset, why in self.bad_chunks:
            lines.append(f"{self.path}: skipped the chunk at byte {offset:,}: {why}")
        if self.unknown_fields:
            names = ", ".join(sorted(self.unknown_fields))
            lines.append(f"{self.path}: fields this version does not know (kept only where a table has room): {names}")
        return lines


@dataclass(frozen=True, slots=True)
class _Channel:
    topic: str
    kind: str  # "cycle", "frame" or "other"


class RecordingReader:
    """Streams the messages of one recording; see the module's docstring.

    `position` is how far into the file the reader is (for progress).
    Iterate once; the report is complete when the iteration ends.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._msgpack = require("msgpack", "reading a recording")
        self._zstd = require("zstandard", "reading a recording").ZstdDecompressor()
        self.path = Path(path)
        self._file: BinaryIO = open(self.path, "rb")  # noqa: SIM115 (closed when the walk ends)
        try:
            size = os.fstat(self._file.fileno()).st_size
            self.report = ReadReport(self.path, size)
            start = self._file.read(len(MAGIC))
            if start != MAGIC and not (len(start) < len(MAGIC) and MAGIC.startswith(start)):
                raise NotARecording(f"{self.path} is not an MCAP file (it does not begin with the MCAP magic bytes)")
        except BaseException:
            self._file.close()
            raise
        self.position = len(start)
        self._schemas: dict[int, tuple[str, str]] = {}  # id -> (name, encoding)
        self._channels: dict[int, _Channel] = {}
        self._started = False

    def __iter__(self) -> Iterator[Message]:
        if self._started:
            raise RuntimeError("a RecordingReader reads its file once")
        self._started = True
        try:
            yield from self._walk()
        finally:
            self._file.close()

    def close(self) -> None:
        self._file.close()

    # ---- the walk over top-level records ----------------------------------

    def _walk(self) -> Iterator[Message]:
        report, read = self.report, self._file.read
        if self.position < len(MAGIC):
            report.cut_at = self.position  # cut inside the opening magic
            return
        while True:
            at = self.position
            prefix = read(9)
            if len(prefix) < 9:
                self._cut(at, None)
                return
            opcode, length = _RECORD_PREFIX.unpack(prefix)
            if length > report.size - at - 9:
                self._cut(at, RECORD_NAMES.get(opcode, f"opcode {opcode:#04x}"))
                return
            body = read(length)
            self.position = at + 9 + length
            if opcode == OP_CHUNK:
                yield from self._chunk(at, body)
            elif opcode == OP_MESSAGE:
                message = self._message(memoryview(body), at, 0)
                if message is not None:
                    yield message
            elif opcode in (OP_SCHEMA, OP_CHANNEL):
                self._register(opcode, memoryview(body))
            elif opcode == OP_HEADER:
                report.profile, report.library = _strings(memoryview(body), 0, 2)
            elif opcode == OP_DATA_END:
                report.data_section_read = True
                self._check_end()
                return
            elif opcode == OP_FOOTER:
                report.data_section_read = True
                if read(len(MAGIC) + 1) == MAGIC:
                    report.complete = True
                else:
                    report.cut_at = self.position
                return
            # Indexes, attachments, metadata, private records: nothing to read in them.

    def _cut(self, at: int, inside: str | None) -> None:
        self.report.cut_at = at
        self.report.cut_inside = inside

    def _check_end(self) -> None:
        """After the data end: the summary is of no use to a front-to-back
        reader, so only the footer and the closing magic are looked at."""
        report = self.report
        if report.size - self.position < FOOTER_AND_MAGIC:
            report.cut_at = self.position
            return
        self._file.seek(report.size - FOOTER_AND_MAGIC)
        tail = self._file.read(FOOTER_AND_MAGIC)
        opcode, length = _RECORD_PREFIX.unpack_from(tail)
        if opcode == OP_FOOTER and length == 20 and tail.endswith(MAGIC):
            report.complete = True
        else:
            report.cut_at = self.position  # the summary is there in part at most
        self.position = report.size

    # ---- chunks and the records inside them ---------------------------------

    def _chunk(self, at: int, body: bytes) -> Iterator[Message]:
        view = memoryview(body)
        try:
            _start, _end, size, crc, name_length = _CHUNK_HEAD.unpack_from(view)
            compression = bytes(view[32 : 32 + name_length]).decode()
            (stored,) = _U64.unpack_from(view, 32 + name_length)
            payload = view[40 + name_length : 40 + name_length + stored]
            if len(payload) != stored:
                raise ValueError("its records run past its end")
        except (struct.error, UnicodeDecodeError, ValueError) as error:
            self.report.bad_chunks.append((at, f"malformed ({error})"))
            return
        records = self._decompress(at, compression, payload, size)
        if records is None:
            return
        if crc and zlib.crc32(records) != crc:
            self.report.bad_chunks.append((at, "its checksum does not match its records"))
            return
        inner = memoryview(records)
        offset, end = 0, len(inner)
        while offset < end:
            if end - offset < 9:
                self.report.bad_chunks.append((at, f"a record cut short at {offset} of its {end} bytes"))
                return
            opcode, length = _RECORD_PREFIX.unpack_from(inner, offset)
            start = offset + 9
            if length > end - start:
                self.report.bad_chunks.append((at, f"a record cut short at {offset} of its {end} bytes"))
                return
            if opcode == OP_MESSAGE:
                message = self._message(inner[start : start + length], at, offset)
                if message is not None:
                    yield message
            elif opcode in (OP_SCHEMA, OP_CHANNEL):
                self._register(opcode, inner[start : start + length])
            offset = start + length

    def _decompress(self, at: int, compression: str, payload: memoryview, size: int) -> bytes | None:
        if size > MAX_CHUNK_BYTES:
            self.report.bad_chunks.append((at, f"it claims {size:,} bytes of records"))
            return None
        try:
            if compression == "zstd":
                records: bytes = self._zstd.decompress(payload, max_output_size=size)
            elif compression == "":
                records = bytes(payload)
            else:
                self.report.bad_chunks.append((at, f"unknown compression {compression!r}"))
                return None
        except Exception as error:  # each library raises its own kind
            self.report.bad_chunks.append((at, f"its {compression} data does not decompress ({error})"))
            return None
        if len(records) != size:
            self.report.bad_chunks.append((at, f"{len(records):,} bytes of records where it states {size:,}"))
            return None
        return records

    def _register(self, opcode: int, body: memoryview) -> None:
        try:
            if opcode == OP_SCHEMA:
                (schema_id,) = _U16.unpack_from(body)
                name, encoding = _strings(body, 2, 2)
                self._schemas[schema_id] = (name, encoding)
                return
            channel_id, schema_id, topic_length = _CHANNEL_HEAD.unpack_from(body)
            topic = bytes(body[8 : 8 + topic_length]).decode()
            (encoding,) = _strings(body, 8 + topic_length, 1)
        except (struct.error, UnicodeDecodeError, ValueError):
            return  # a damaged registration: its messages count as unregistered
        schema_name = self._schemas.get(schema_id, ("", ""))[0]
        if encoding != MSGPACK:
            kind = "other"
        elif topic == CYCLE_TOPIC and schema_name == CYCLE_SCHEMA:
            kind = "cycle"
        elif topic.startswith(IMAGE_PREFIX) and schema_name == IMAGE_SCHEMA:
            kind = "frame"
        else:
            kind = "other"
        self._channels[channel_id] = _Channel(topic, kind)

    def _message(self, body: memoryview, chunk_offset: int, message_offset: int) -> Message | None:
        report = self.report
        if len(body) < _MESSAGE_HEAD.size:
            report.invalid_messages["(unknown channel)", "a message record cut short"] += 1
            return None
        channel_id, sequence, log_time, _publish_time = _MESSAGE_HEAD.unpack_from(body)
        channel = self._channels.get(channel_id)
        if channel is None:
            report.skipped_channels[f"channel id {channel_id} (never registered)"] += 1
            return None
        if channel.kind == "other":
            report.skipped_channels[channel.topic] += 1
            return None
        try:
            decoded = self._msgpack.unpackb(body[_MESSAGE_HEAD.size :])
        except Exception as error:  # msgpack raises several kinds for bad bytes
            report.invalid_messages[channel.topic, f"not MessagePack ({type(error).__name__})"] += 1
            return None
        if channel.kind == "cycle":
            problem = check_record(decoded, CYCLE_FIELDS)
            if problem is not None:
                report.invalid_messages[channel.topic, f"not a cycle record: {problem}"] += 1
                return None
            extra = unknown_fields(decoded, CYCLE_FIELDS)
            if extra:
                report.unknown_fields.update(f"{CYCLE_SCHEMA}.{name}" for name in extra)
            report.cycles += 1
            return CycleMessage(sequence, log_time, decoded)
        problem = check_record(decoded, FRAME_FIELDS)
        if problem is not None:
            report.invalid_messages[channel.topic, f"not a frame: {problem}"] += 1
            return None
        camera = channel.topic[len(IMAGE_PREFIX) :]
        report.frames[camera] += 1
        return FrameMessage(camera, sequence, log_time, decoded, chunk_offset, message_offset)


def _strings(body: memoryview, offset: int, count: int) -> list[str]:
    """`count` length-prefixed UTF-8 strings from `offset` on."""
    texts = []
    for _ in range(count):
        (length,) = _U32.unpack_from(body, offset)
        raw = body[offset + 4 : offset + 4 + length]
        if len(raw) != length:
            raise ValueError("a string runs past its record")
        texts.append(bytes(raw).decode())
        offset += 4 + length
    return texts

