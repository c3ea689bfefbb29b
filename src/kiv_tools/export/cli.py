"""`kiv-export`: turns kiv_rs recordings into files that general tools open."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..cli import EXIT_CODES, FAILED, run_tool, warn
from ..progress import Progress
from .output import OutputExists, check_free

PROGRAM = "kiv-export"


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Export kiv_rs recordings for general tools. Cut recordings (no summary, after a crash) are "
        "exported up to their last complete record, with a warning.",
        epilog=EXIT_CODES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = top.add_subparsers(dest="command", required=True, metavar="{foxglove,parquet}")
    fox = commands.add_parser(
        "foxglove",
        help="an MCAP file with JSON messages and images that robotics viewers show without plugins",
        description="Write IN.mcap as OUT.mcap: frames as foxglove.CompressedImage on /kiv/images/<camera>; "
        "cycles, guard results and latencies as JSON (with JSON Schema) on /kiv/cycle, /kiv/guard_results "
        "and /kiv/latency; log times kept.",
        epilog=EXIT_CODES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    fox.add_argument("recording", type=Path, metavar="IN.mcap")
    fox.add_argument("out", type=Path, metavar="OUT.mcap")
    table = commands.add_parser(
        "parquet",
        help="Parquet tables cycles, guard_results and frames",
        description="Write the recordings as DIR/cycles.parquet, DIR/guard_results.parquet and "
        "DIR/frames.parquet; each recording adds row groups of its own, so many recordings make one dataset.",
        epilog=EXIT_CODES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    table.add_argument("recordings", type=Path, nargs="+", metavar="IN.mcap")
    table.add_argument("out", type=Path, metavar="DIR")
    table.add_argument("--frame-data", action="store_true", help="put each frame's JPEG bytes in frames.parquet "
                       "(by default it holds where the frame is in the recording)")  # fmt: skip
    for command in (fox, table):
        command.add_argument("--force", action="store_true", help="overwrite outputs that exist")
        command.add_argument("--no-progress", action="store_true", help="no progress bar (shown only on a terminal)")
    return top


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    return run_tool(PROGRAM, lambda: _run(args))


def _run(args: argparse.Namespace) -> int:
    show = False if args.no_progress else None

    def progress(path: Path, size: int) -> Progress:
        return Progress(f"{PROGRAM}: {path.name}", size, enabled=show)

    try:
        if args.command == "foxglove":
            from .foxglove import export_foxglove

            if args.out.resolve() == args.recording.resolve():
                raise OutputExists(f"{args.out} is the input; choose another output")
            check_free([args.out], args.force)
            report = export_foxglove(args.recording, args.out, progress)
            status = warn(PROGRAM, [report])
            print(f"{args.out}: {report.cycles:,} cycles, {sum(report.frames.values()):,} frames")
            return status
        from .parquet import export_parquet, output_paths

        reports = export_parquet(args.recordings, args.out, args.force, args.frame_data, progress)
        status = warn(PROGRAM, reports)
        cycles, frames = sum(r.cycles for r in reports), sum(sum(r.frames.values()) for r in reports)
        names = ", ".join(p.name for p in output_paths(args.out))
        sources = "1 recording" if len(reports) == 1 else f"{len(reports)} recordings"
        print(f"{args.out}: {names}: {cycles:,} cycles, {frames:,} frames from {sources}")
        return status
    except OutputExists as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return FAILED


if __name__ == "__main__":
    sys.exit(main())
