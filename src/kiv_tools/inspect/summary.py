"""What the inspector gathers from one pass over a recording."""

from __future__ import annotations

import re
from array import array
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..fields import LAYERS
from ..recording import CycleMessage, FrameMessage, Message, ReadReport


@dataclass
class CameraFrames:
    count: int = 0
    first_ns: int = 0
    last_ns: int = 0


@dataclass
class PlotSeries:
    """Per-cycle values for the figure, kept only when one is asked for."""

    times_ns: list[int] = field(default_factory=list)
    stages: list[dict[str, float]] = field(default_factory=list)
    layers: list[dict[str, float]] = field(default_factory=list)
    clamps: list[tuple[int, int]] = field(default_factory=list)  # (log time, layer)
    rejects: list[tuple[int, int]] = field(default_factory=list)
    frame_times_ns: dict[str, list[int]] = field(default_factory=dict)


class Inspection:
    """Takes the messages of one walk over a recording: counts, times, gaps
    and guard outcomes always; the plot's series and the frames on disk when
    asked for. Memory: four bytes per cycle for the sequence numbers, plus
    the series when plotting."""

    def __init__(self, plot: bool = False, frames_dir: Path | None = None) -> None:
        self.cycles = 0
        self.first_ns: int | None = None
        self.last_ns: int | None = None
        self.sequences = array("L")
        self.cameras: dict[str, CameraFrames] = {}
        self.violations, self.clamps, self.rejects = Counter[str](), Counter[str](), Counter[str]()
        self.series = PlotSeries() if plot else None
        self.frames_dir = frames_dir
        self.frames_written = 0

    def take(self, message: Message) -> None:
        if isinstance(message, CycleMessage):
            self._cycle(message)
        else:
            self._frame(message)

    def _cycle(self, message: CycleMessage) -> None:
        t, record = message.log_time, message.record
        self.cycles += 1
        self.first_ns = t if self.first_ns is None else min(self.first_ns, t)
        self.last_ns = t if self.last_ns is None else max(self.last_ns, t)
        self.sequences.append(message.sequence)
        series = self.series
        for guard in record["guard_results"]:
            layer = f"L{guard['layer']}"
            reject = guard["is_violation"] and not guard["is_clamp"]
            self.violations[layer] += guard["is_violation"]
            self.clamps[layer] += guard["is_clamp"]
            self.rejects[layer] += reject
            if series is not None and (guard["is_clamp"] or reject):
                (series.clamps if guard["is_clamp"] else series.rejects).append((t, guard["layer"]))
        if series is not None:
            series.times_ns.append(t)
            series.stages.append(record["latency_stages"])
            series.layers.append(record["latency_layers"])

    def _frame(self, message: FrameMessage) -> None:
        t = message.log_time
        camera = self.cameras.get(message.camera)
        if camera is None:
            camera = self.cameras[message.camera] = CameraFrames(0, t, t)
        index = camera.count
        camera.count += 1
        camera.first_ns, camera.last_ns = min(camera.first_ns, t), max(camera.last_ns, t)
        if self.series is not None:
            self.series.frame_times_ns.setdefault(message.camera, []).append(t)
        if self.frames_dir is not None:
            name = f"{safe_file_name(message.camera)}_{index:06d}_{t}.jpg"
            (self.frames_dir / name).write_bytes(message.frame["data"])
            self.frames_written += 1


def safe_file_name(camera: str) -> str:
    """A camera name as part of a file name: path separators and anything
    else a file system may refuse become underscores."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", camera) or "_"


def sequence_gaps(sequences: Any) -> list[tuple[int, int]]:
    """Missing runs (first, last) between consecutive recorded cycle sequences."""
    ordered = sorted(sequences)
    return [(a + 1, b - 1) for a, b in zip(ordered, ordered[1:]) if b - a > 1]


def file_line(report: ReadReport) -> str:
    """Whether the file is whole, and where it was cut if it is not."""
    if report.complete:
        return f"file        {report.size:,} bytes, complete"
    if report.size == 0:
        return "file        empty: nothing was recorded"
    if report.cut_at is None:
        return f"file        {report.size:,} bytes, ends without its footer"
    held = f"{report.cycles:,} cycles and {sum(report.frames.values()):,} frames held"
    if report.data_section_read:
        return f"file        cut in its summary at byte {report.cut_at:,} of {report.size:,}: every message read, {held}"
    partial = f" (a partial {report.cut_inside} record)" if report.cut_inside else ""
    return (
        f"file        cut: the last complete record ends at byte {report.cut_at:,} of {report.size:,}; "
        f"the {report.size - report.cut_at:,} bytes after it{partial} do not read (no summary); {held}"
    )


def summarize(inspection: Inspection, report: ReadReport) -> str:
    lines = [file_line(report)]
    if inspection.first_ns is not None and inspection.last_ns is not None:
        duration = (inspection.last_ns - inspection.first_ns) / 1e9
        lines.append(f"cycles      {inspection.cycles} over {duration:.3f} s")
    else:
        lines.append("cycles      0")
    gaps = sequence_gaps(inspection.sequences)
    missing = sum(b - a + 1 for a, b in gaps)
    lines.append(f"gaps        {len(gaps)} ({missing} sequence numbers missing)" + (f": {gaps[:5]}" if gaps else ""))
    for name in sorted(inspection.cameras):
        camera = inspection.cameras[name]
        span = (camera.last_ns - camera.first_ns) / 1e9
        rate = (camera.count - 1) / span if span else 0.0
        lines.append(f"camera      {name}: {camera.count} frames ({rate:.1f} Hz)")
    lines.append("layer       violations  clamps  rejects")
    v, c, r = inspection.violations, inspection.clamps, inspection.rejects
    for layer in sorted(set(v) | set(LAYERS)):
        lines.append(f"  {layer:9} {v[layer]:10d}  {c[layer]:6d}  {r[layer]:7d}")
    return "\n".join(lines)
