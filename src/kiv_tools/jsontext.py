"""Values of a recording as strict JSON text: NaN and infinities, which JSON
cannot carry, become null; bytes become base64."""

from __future__ import annotations

import base64
import json
import math
from typing import Any


def _finite(value: Any) -> Any:
    """`value` with every non-finite float replaced by None."""
    if type(value) is float:
        return value if math.isfinite(value) else None
    if type(value) is list:
        return [_finite(item) for item in value]
    if type(value) is dict:
        return {key: _finite(item) for key, item in value.items()}
    return value


def _bytes_as_base64(value: Any) -> str:
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    raise TypeError(f"{type(value).__name__} is not JSON")


# One encoder for every call: json.dumps with options builds a new one each time.
_encode = json.JSONEncoder(allow_nan=False, default=_bytes_as_base64, separators=(",", ":")).encode


def to_json(value: Any) -> str:
    try:
        return _encode(value)
    except ValueError:  # a NaN or an infinity somewhere: rare, so looked for only then
        return _encode(_finite(value))
