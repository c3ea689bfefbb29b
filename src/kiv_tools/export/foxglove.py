"""`kiv-export foxglove`: a recording as an MCAP file that general robotics
viewers display without plugins.

Every message is JSON (message encoding `json`) described by a JSON Schema
(schema encoding `jsonschema`), the one pairing of the MCAP registry that
such viewers decode with nothing but the schema in the file:

  /kiv/images/<camera>  foxglove.CompressedImage: timestamp, frame_id (the
                        camera), data (base64), format ("jpeg" or "png")
  /kiv/cycle            kiv.Cycle: the cycle record's fields; its frames by
                        camera, time and size (the bytes are on the image
                        channels); guard results and latencies on their own
  /kiv/guard_results    kiv.GuardResult: one message per guard result
  /kiv/latency          kiv.Latency: stage, layer and guard latencies (ms)

Log and publish times are the source messages' log times.
"""

from __future__ import annotations

import base64
import json
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..extras import require
from ..jsontext import to_json
from ..fields import CYCLE_FIELDS, GUARD_FIELDS, LAYERS, STAGES, Field, Kind
from ..progress import Progress
from ..recording import CYCLE_TOPIC, IMAGE_PREFIX, CycleMessage, ReadReport, RecordingReader
from .output import staged

GUARD_TOPIC, LATENCY_TOPIC = "/kiv/guard_results", "/kiv/latency"
IMAGE_SCHEMA = "foxglove.CompressedImage"
# The cycle fields sent on channels of their own, or (frames) without their bytes.
_SPLIT_OFF = {"guard_results", "latency_stages", "latency_layers", "latency_guards", "image_data"}
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

_NUMBER: dict[str, Any] = {"type": ["number", "null"]}  # null: NaN and infinities, which JSON cannot carry
_JSON_SCHEMA_OF: dict[Kind, dict[str, Any]] = {
    Kind.U32: {"type": "integer", "minimum": 0, "maximum": 0xFFFFFFFF},
    Kind.U64: {"type": "integer", "minimum": 0},
    Kind.F64: _NUMBER,
    Kind.BOOL: {"type": "boolean"},
    Kind.TEXT: {"type": "string"},
    Kind.TEXT_LIST: {"type": "array", "items": {"type": "string"}},
    Kind.F64_LIST: {"type": "array", "items": _NUMBER},
    Kind.F64_MAP: {"type": "object", "additionalProperties": _NUMBER},
    Kind.CHANNEL_MAP: {"type": "object", "additionalProperties": {"type": "array", "items": _NUMBER}},
    Kind.JSON: {},
}
_TIME = {
    "type": "object",
    "title": "time",
    "properties": {"sec": {"type": "integer", "minimum": 0}, "nsec": {"type": "integer", "minimum": 0, "maximum": 999999999}},
}


def _property(field: Field) -> dict[str, Any]:
    schema = dict(_JSON_SCHEMA_OF[field.kind])
    if field.optional and schema:
        kinds = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        schema["type"] = kinds if "null" in kinds else [*kinds, "null"]
    return schema


def _object_schema(title: str, properties: dict[str, Any]) -> bytes:
    return json.dumps(
        {"title": title, "type": "object", "properties": properties, "required": list(properties)}
    ).encode()


def _named_numbers(names: tuple[str, ...]) -> dict[str, Any]:
    # The usual names are listed so viewers offer them; others are kept too.
    return {"type": "object", "properties": {n: _NUMBER for n in names}, "additionalProperties": _NUMBER}


CYCLE_SCHEMA = _object_schema(
    "kiv.Cycle",
    {
        **{f.name: _property(f) for f in CYCLE_FIELDS if f.name not in _SPLIT_OFF},
        "image_data": {
            "type": "array",
            "items": {
                "type": "object",
                "properties": {
                    "camera_name": {"type": "string"}, "timestamp": _NUMBER, "width": {"type": "integer"},
                    "height": {"type": "integer"}, "size": {"type": "integer"},
                },
            },
        },
    },
)  # fmt: skip
GUARD_SCHEMA = _object_schema("kiv.GuardResult", {f.name: _property(f) for f in GUARD_FIELDS})
LATENCY_SCHEMA = _object_schema(
    "kiv.Latency",
    {
        "timestamp": _TIME,
        "cycle_id": {"type": "integer", "minimum": 0},
        "stages": _named_numbers(STAGES),
        "layers": _named_numbers(LAYERS),
        "guards": _named_numbers(()),
    },
)
COMPRESSED_IMAGE_SCHEMA = json.dumps(
    {
        "title": IMAGE_SCHEMA,
        "description": "A compressed image",
        "type": "object",
        "properties": {
            "timestamp": {**_TIME, "description": "Timestamp of image"},
            "frame_id": {"type": "string", "description": "Frame of reference for the image"},
            "data": {"type": "string", "contentEncoding": "base64", "description": "Compressed image data"},
            "format": {"type": "string", "description": "Image format"},
        },
        "required": ["timestamp", "frame_id", "data", "format"],
    }
).encode()


def _time(ns: int) -> dict[str, int]:
    return {"sec": ns // 1_000_000_000, "nsec": ns % 1_000_000_000}


def image_format(data: bytes) -> str:
    return "png" if data.startswith(PNG_MAGIC) else "jpeg"


class _Channels:
    """The output's schemas and channels, each registered when first used."""

    def __init__(self, writer: Any) -> None:
        self._writer = writer
        self._schemas: dict[str, int] = {}
        self._channels: dict[str, int] = {}

    def id(self, topic: str, schema_name: str, schema: bytes) -> int:
        channel = self._channels.get(topic)
        if channel is None:
            schema_id = self._schemas.get(schema_name)
            if schema_id is None:
                schema_id = self._writer.register_schema(name=schema_name, encoding="jsonschema", data=schema)
                self._schemas[schema_name] = schema_id
            channel = self._writer.register_channel(topic=topic, message_encoding="json", schema_id=schema_id)
            self._channels[topic] = channel
        return channel


def _cycle_messages(message: CycleMessage) -> tuple[dict[str, Any], list[dict[str, Any]], dict[str, Any]]:
    record = message.record
    cycle = {name: value for name, value in record.items() if name not in _SPLIT_OFF}
    cycle["image_data"] = [
        {"camera_name": f["camera_name"], "timestamp": f["timestamp"], "width": f["width"], "height": f["height"],
         "size": len(f["data"])}
        for f in record["image_data"]
    ]  # fmt: skip
    latency = {
        "timestamp": _time(message.log_time),
        "cycle_id": record["cycle_id"],
        "stages": record["latency_stages"],
        "layers": record["latency_layers"],
        "guards": record["latency_guards"],
    }
    return cycle, record["guard_results"], latency


def export_foxglove(source: Path, out: Path, progress: Callable[[Path, int], Progress] | None = None) -> ReadReport:
    """Writes the viewer file for `source` to `out` (replacing it); returns
    what reading found (cut, skipped channels), for the caller to warn of."""
    writer_module = require("mcap.writer", "kiv-export foxglove")
    reader = RecordingReader(source)
    bar = progress(source, reader.report.size) if progress is not None else None
    with staged(out) as temporary, open(temporary, "wb") as stream:
        writer = writer_module.Writer(stream)
        writer.start(profile="", library="kiv_tools export")
        channels = _Channels(writer)
        add = writer.add_message
        for count, message in enumerate(reader):
            t = message.log_time
            if isinstance(message, CycleMessage):
                cycle, guards, latency = _cycle_messages(message)
                seq = message.sequence
                add(channels.id(CYCLE_TOPIC, "kiv.Cycle", CYCLE_SCHEMA), t, to_json(cycle).encode(), t, seq)
                guard_channel = channels.id(GUARD_TOPIC, "kiv.GuardResult", GUARD_SCHEMA)
                for guard in guards:
                    add(guard_channel, t, to_json(guard).encode(), t, seq)
                add(channels.id(LATENCY_TOPIC, "kiv.Latency", LATENCY_SCHEMA), t, to_json(latency).encode(), t, seq)
            else:
                data = message.frame["data"]
                image = {"timestamp": _time(t), "frame_id": message.camera,
                         "data": base64.b64encode(data).decode(), "format": image_format(data)}  # fmt: skip
                channel = channels.id(IMAGE_PREFIX + message.camera, IMAGE_SCHEMA, COMPRESSED_IMAGE_SCHEMA)
                add(channel, t, to_json(image).encode(), t, message.sequence)
            if bar is not None and count & 255 == 0:
                bar.update(reader.position)
        writer.finish()
    if bar is not None:
        bar.close()
    return reader.report
