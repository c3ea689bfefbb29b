"""The records of a recording, field by field, as the tools read them.

A recording's `/kiv/cycle` messages are MessagePack maps of a cycle record
with its guard results and camera frames nested; `/kiv/images/<camera>`
messages are frame maps. The tables below name each field and its kind in
the record's declaration order; the exporters derive their JSON Schemas and
Arrow columns from them, so a field is described once.
"""

from __future__ import annotations

from operator import contains
from dataclasses import dataclass
from enum import Enum
from typing import Any, Callable


class Kind(Enum):
    U32 = "u32"
    U64 = "u64"
    F64 = "f64"
    BOOL = "bool"
    TEXT = "text"
    TEXT_LIST = "text list"
    F64_LIST = "f64 list"
    F64_MAP = "f64 map"  # text -> float
    CHANNEL_MAP = "channel map"  # text -> list of floats
    JSON = "JSON value"  # any JSON datum
    BYTES = "bytes"
    GUARD_RESULTS = "guard results"
    FRAMES = "frames"


@dataclass(frozen=True)
class Field:
    name: str
    kind: Kind
    optional: bool = False  # None (MessagePack nil) allowed
    default: Any = None  # what a reader takes when the key is missing; REQUIRED when it may not be


REQUIRED = object()
F, K = Field, Kind

CYCLE_FIELDS: tuple[Field, ...] = (
    F("cycle_id", K.U64, default=REQUIRED),
    F("obs_timestamp", K.F64, default=REQUIRED),
    F("has_violation", K.BOOL, default=REQUIRED),
    F("has_clamp", K.BOOL, default=REQUIRED),
    F("violated_layer_mask", K.U32, default=REQUIRED),
    F("clamped_layer_mask", K.U32, default=REQUIRED),
    F("active_task", K.TEXT, optional=True),
    F("active_boundaries", K.TEXT_LIST, default=REQUIRED),
    F("active_cameras", K.TEXT_LIST, default=()),
    F("obs_joint_positions", K.F64_LIST, default=REQUIRED),
    F("obs_channels", K.CHANNEL_MAP, default=REQUIRED),
    F("action_positions", K.F64_LIST, default=REQUIRED),
    F("action_velocities", K.F64_LIST, optional=True),
    F("validated_positions", K.F64_LIST, optional=True),
    F("validated_velocities", K.F64_LIST, optional=True),
    F("was_clamped", K.BOOL, default=REQUIRED),
    F("fallback_triggered", K.TEXT, optional=True),
    F("active_context", K.TEXT, default="normal"),
    F("context_severity", K.U32, default=0),
    F("context_event", K.JSON, optional=True),
    F("guard_results", K.GUARD_RESULTS, default=REQUIRED),
    F("latency_stages", K.F64_MAP, default=REQUIRED),
    F("latency_layers", K.F64_MAP, default=REQUIRED),
    F("latency_guards", K.F64_MAP, default=REQUIRED),
    F("image_data", K.FRAMES, default=REQUIRED),
    F("config_version", K.U64, default=0),
    F("failure_type", K.TEXT, optional=True),
    F("failure_guard_names", K.TEXT_LIST, default=()),
    F("failure_layers", K.TEXT_LIST, default=()),
    F("failure_decisions", K.TEXT_LIST, default=()),
    F("failure_reasons", K.TEXT_LIST, default=()),
    F("failure_tuple", K.JSON, optional=True),
)

GUARD_FIELDS: tuple[Field, ...] = (
    F("cycle_id", K.U64, default=REQUIRED),
    F("timestamp", K.F64, default=REQUIRED),
    F("guard_name", K.TEXT, default=REQUIRED),
    F("event_class", K.TEXT, optional=True),
    F("layer", K.U32, default=REQUIRED),
    F("decision", K.U32, default=REQUIRED),
    F("decision_name", K.TEXT, default=REQUIRED),
    F("reason", K.TEXT, default=REQUIRED),
    F("latency_ms", K.F64, optional=True),
    F("is_violation", K.BOOL, default=REQUIRED),
    F("is_clamp", K.BOOL, default=REQUIRED),
    F("fault_source", K.TEXT, optional=True),
    F("metadata", K.JSON, optional=True),
)

FRAME_FIELDS: tuple[Field, ...] = (
    F("camera_name", K.TEXT, default=REQUIRED),
    F("timestamp", K.F64, default=REQUIRED),
    F("width", K.U32, default=REQUIRED),
    F("height", K.U32, default=REQUIRED),
    F("data", K.BYTES, default=REQUIRED),
)

# The names the loop gives its stages and layers (other names are kept too).
STAGES = ("source", "policy", "guards", "sink", "total")
LAYERS = tuple(f"L{n}" for n in range(5))


_FLOAT, _TEXT = {float}, {str}


def _is_float_list(value: Any) -> bool:
    return set(map(type, value)) <= _FLOAT


def _is_text_list(value: Any) -> bool:
    return set(map(type, value)) <= _TEXT


def _is_f64_map(value: Any) -> bool:
    return set(map(type, value.values())) <= _FLOAT


def _is_channel_map(value: Any) -> bool:
    return all(type(v) is list and set(map(type, v)) <= _FLOAT for v in value.values())


def _is_list_of(fields: tuple[Field, ...]) -> Callable[[Any], bool]:
    def check(value: Any) -> bool:
        # Ten guard results a cycle: an item in the writer's order, of a shape already
        # allowed, with integers in range, passes here without a call of check_record.
        plan = _PLANS[id(fields)]
        names, shapes, deep = plan.names, plan.shapes, plan.deep
        for item in value:
            if type(item) is dict and tuple(item) == names:
                values = tuple(item.values())
                if tuple(map(type, values)) in shapes:
                    for i, limit, _ in deep:
                        v = values[i]
                        if not limit or (v is not None and not 0 <= v <= limit):
                            break  # a check other than a range, or out of range: the full check decides
                    else:
                        continue
            if check_record(item, fields) is not None:
                return False
        return True

    return check


# Per kind: the Python type MessagePack decodes it to, and a check of what
# the type alone does not settle (a range, the items of a container).
_TYPE: dict[Kind, type] = {
    Kind.U32: int, Kind.U64: int, Kind.F64: float, Kind.BOOL: bool, Kind.TEXT: str, Kind.TEXT_LIST: list,
    Kind.F64_LIST: list, Kind.F64_MAP: dict, Kind.CHANNEL_MAP: dict, Kind.BYTES: bytes, Kind.GUARD_RESULTS: list,
    Kind.FRAMES: list,
}  # fmt: skip
# What MessagePack decodes a JSON value to (its extension types are none of them).
_JSON_TYPES = frozenset({type(None), bool, int, float, str, bytes, list, dict})
_DEEP: dict[Kind, Callable[[Any], bool]] = {
    Kind.U32: lambda v: 0 <= v <= 0xFFFFFFFF,
    Kind.U64: lambda v: 0 <= v <= 0xFFFFFFFFFFFFFFFF,
    Kind.TEXT_LIST: _is_text_list,
    Kind.F64_LIST: _is_float_list,
    Kind.F64_MAP: _is_f64_map,
    Kind.CHANNEL_MAP: _is_channel_map,
    Kind.GUARD_RESULTS: _is_list_of(GUARD_FIELDS),
    Kind.FRAMES: _is_list_of(FRAME_FIELDS),
}


class _Plan:
    """How to check one table's records, worked out once: the field names in
    order, the types each field may have, and the checks that go deeper."""

    def __init__(self, fields: tuple[Field, ...]) -> None:
        self.fields = fields
        self.names = tuple(f.name for f in fields)
        self.types = tuple(
            _JSON_TYPES if f.kind is Kind.JSON else frozenset({_TYPE[f.kind]} | ({type(None)} if f.optional else set()))
            for f in fields
        )
        # (index, the largest value for an integer kind else 0, the deeper check): ranges inline, a call saved each.
        self.deep = tuple((i, _LIMIT.get(f.kind, 0), _DEEP[f.kind]) for i, f in enumerate(fields) if f.kind in _DEEP)
        # Value types already found allowed: records of a recording come in a few shapes, and a set
        # lookup of the shape is cheaper than a look at each field's allowed types.
        self.shapes: set[tuple[type, ...]] = set()


_LIMIT = {Kind.U32: 0xFFFFFFFF, Kind.U64: 0xFFFFFFFFFFFFFFFF}
_MAX_SHAPES = 256


_MISSING = object()
# By identity: hashing a table would cost more than checking a record.
_PLANS = {id(fields): _Plan(fields) for fields in (CYCLE_FIELDS, GUARD_FIELDS, FRAME_FIELDS)}


def check_record(record: Any, fields: tuple[Field, ...]) -> str | None:
    """None if `record` is a map holding every field in its kind; else what is
    wrong with it. Missing fields that have a default are filled in, in place,
    as a reader of the JSON form would (older writers may leave them out)."""
    if type(record) is not dict:
        return f"a {type(record).__name__}, not a map"
    plan = _PLANS[id(fields)]
    if tuple(record) != plan.names:  # not the writer's own order: fill in, then look up
        for field in fields:
            if field.name not in record:
                if field.default is REQUIRED:
                    return f"no field `{field.name}`"
                record[field.name] = list(field.default) if isinstance(field.default, tuple) else field.default
        values = tuple(map(record.__getitem__, plan.names))
    else:
        values = tuple(record.values())
    shape = tuple(map(type, values))
    if shape not in plan.shapes:
        if not all(map(contains, plan.types, shape)):
            return next(_wrong(f) for f, allowed, v in zip(fields, plan.types, values) if type(v) not in allowed)
        if len(plan.shapes) < _MAX_SHAPES:
            plan.shapes.add(shape)
    for i, limit, deep in plan.deep:
        value = values[i]
        if value is None:
            continue
        if limit:
            if not 0 <= value <= limit:
                return _wrong(fields[i])
        elif not deep(value):
            return _wrong(fields[i])
    return None


def _wrong(field: Field) -> str:
    return f"field `{field.name}` is not a {field.kind.value}"


def unknown_fields(record: dict[str, Any], fields: tuple[Field, ...]) -> list[str]:
    """Keys of `record` that name no field (written by a newer writer)."""
    if len(record) == len(fields):
        return []  # the usual case, decided without building a set
    names = {field.name for field in fields}
    return [key for key in record if key not in names]


def seconds_to_ns(seconds: float) -> int | None:
    """Float seconds as integer nanoseconds (truncated toward zero, as the
    recorder turns them into log times), or None when not representable as a
    signed 64-bit count (NaN, infinities, beyond the year 2262)."""
    ns = seconds * 1e9
    # On the float: NaN compares false, and a finite time whose product overflows
    # (beyond 1.8e299 s) is null too rather than an OverflowError from int().
    # Floats this large are whole numbers, so the bounds hold for int(ns) alike.
    return int(ns) if NS_LOW <= ns < NS_HIGH else None


NS_LOW, NS_HIGH = -(2.0**63), 2.0**63  # the signed 64-bit range, as floats (exact)
