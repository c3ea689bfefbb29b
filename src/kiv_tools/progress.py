"""A one-line progress bar on a terminal, for tools that walk a long file."""

from __future__ import annotations

import sys
import time
from typing import TextIO


class Progress:
    """Shows how far through `total` bytes a tool is, redrawn at most every
    0.2 s on `stream`; shows nothing unless `stream` is a terminal (or
    `enabled` says otherwise), so logs and pipes stay clean."""

    def __init__(self, label: str, total: int, stream: TextIO | None = None, enabled: bool | None = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = self.stream.isatty() if enabled is None else enabled
        self.label, self.total = label, max(total, 1)
        self._next_draw = 0.0
        self._drawn = False

    def update(self, position: int, done: str = "") -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self._next_draw:
            return
        self._next_draw = now + 0.2
        fraction = min(position / self.total, 1.0)
        bar = "#" * int(fraction * 30)
        self.stream.write(f"\r{self.label} [{bar:<30}] {fraction:4.0%} {done}\x1b[K")
        self.stream.flush()
        self._drawn = True

    def close(self) -> None:
        """Clears the bar so the lines that follow start on a clean line."""
        if self._drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._drawn = False
