"""The inspector's figure: stage and layer latencies, clamps and rejects by
layer, and when each camera's frames were recorded."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from ..extras import require
from ..fields import LAYERS, STAGES
from .summary import Inspection


def plot(inspection: Inspection, out: Path) -> None:
    series = inspection.series
    assert series is not None, "the inspection was made without plot=True"
    matplotlib = require("matplotlib", "kiv-inspect --plot")
    matplotlib.use("Agg")
    plt = require("matplotlib.pyplot", "kiv-inspect --plot")

    t0 = inspection.first_ns or 0
    t = [(ns - t0) / 1e9 for ns in series.times_ns]
    fig, axes = plt.subplots(4, 1, figsize=(11, 11), sharex=True, gridspec_kw={"height_ratios": [3, 3, 2, 1.4]})
    frames = sum(camera.count for camera in inspection.cameras.values())
    fig.suptitle(f"kiv_rs recording: {inspection.cycles} cycles, {frames} frames")

    def latency_panel(ax: Any, values: list[dict[str, float]], names: tuple[str, ...], ylabel: str, title: str) -> None:
        for name in names:
            ax.plot(t, [v.get(name, float("nan")) for v in values], lw=0.7, label=name)
        ax.set_ylabel(ylabel)
        ax.set_yscale("log")
        ax.legend(loc="upper right", ncol=5, fontsize="small")
        ax.set_title(title, loc="left", fontsize="medium")

    latency_panel(axes[0], series.stages, STAGES, "stage latency (ms)", "Pipeline stages")
    latency_panel(axes[1], series.layers, LAYERS, "guard time per layer (ms)", "Guard latency summed per layer")

    ax = axes[2]
    for kind, points, marker, colour in [("clamp", series.clamps, "|", "tab:orange"), ("reject", series.rejects, "x", "tab:red")]:
        ax.scatter([(ns - t0) / 1e9 for ns, _ in points], [layer for _, layer in points], marker=marker, color=colour,
                   s=40, label=f"{kind} ({len(points)})")  # fmt: skip
    ax.set_yticks(range(5), LAYERS)
    ax.set_ylim(-0.5, 4.5)
    ax.set_ylabel("layer")
    ax.legend(loc="upper right", fontsize="small")
    ax.set_title("Clamps and rejects", loc="left", fontsize="medium")

    ax = axes[3]
    cameras = sorted(series.frame_times_ns)
    ax.eventplot([[(ns - t0) / 1e9 for ns in series.frame_times_ns[c]] for c in cameras] or [[]], linelengths=0.8)
    ax.set_yticks(range(len(cameras)), cameras)
    ax.set_ylabel("camera")
    ax.set_xlabel("time since first cycle (s)")
    ax.set_title("Camera frames recorded", loc="left", fontsize="medium")

    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)
