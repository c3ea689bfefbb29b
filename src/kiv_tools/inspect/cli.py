"""`kiv-inspect`: what a kiv_rs recording holds, from a finished file or one
cut short by a crash or a full disk."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..cli import EXIT_CODES, run_tool, warn
from ..progress import Progress
from ..recording import RecordingReader
from .summary import Inspection, summarize

PROGRAM = "kiv-inspect"


def parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Summarize, plot and unpack a kiv_rs MCAP recording. A file cut short (no summary) is read "
        "up to its last complete record; the summary says where it was cut.",
        epilog=EXIT_CODES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("recording", type=Path)
    parser.add_argument("--plot", type=Path, metavar="FILE.png", help="draw latencies, guard outcomes and frames")
    parser.add_argument("--frames", type=Path, metavar="DIR", help="write every recorded JPEG frame into DIR")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar (shown only on a terminal)")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    return run_tool(PROGRAM, lambda: _run(args))


def _run(args: argparse.Namespace) -> int:
    reader = RecordingReader(args.recording)
    if args.plot:  # before reading, so a missing extra costs no walk over a long file
        from ..extras import require

        require("matplotlib", "kiv-inspect --plot")
    if args.frames:
        args.frames.mkdir(parents=True, exist_ok=True)
    inspection = Inspection(plot=args.plot is not None, frames_dir=args.frames)
    progress = Progress(f"{PROGRAM}: {args.recording.name}", reader.report.size, enabled=False if args.no_progress else None)
    try:
        for count, message in enumerate(reader):
            inspection.take(message)
            if count & 255 == 0:
                progress.update(reader.position)
    finally:
        progress.close()
        reader.close()
    print(summarize(inspection, reader.report))
    if args.plot:
        from .plot import plot

        plot(inspection, args.plot)
        print(f"plot        {args.plot}")
    if args.frames:
        print(f"frames      {inspection.frames_written} written to {args.frames}")
    sys.stdout.flush()
    return warn(PROGRAM, [reader.report])


if __name__ == "__main__":
    sys.exit(main())
