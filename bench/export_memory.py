"""Peak memory of kiv-inspect and both kiv-export commands on a large
recording, against the same on a small one: the tools stream, so the
difference stays small however large the file.

  python bench/export_memory.py [SIZE_MB]      (default 1024)

Makes a recording of SIZE_MB (1 kHz cycles, two cameras at 30 Hz with
incompressible 256 KB frames) in a temporary directory, then runs each
command in a child process and reports its peak resident set size.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


FRAME = 256 * 1024
COMMANDS = {
    "kiv-inspect": ["kiv_tools.inspect.cli", "{src}", "--no-progress"],
    "kiv-export foxglove": ["kiv_tools.export.cli", "foxglove", "{src}", "{out}.mcap", "--force", "--no-progress"],
    "kiv-export parquet": ["kiv_tools.export.cli", "parquet", "{src}", "{out}", "--force", "--no-progress"],
}


def make_recording(path: Path, size_mb: int) -> int:
    sys.path.insert(0, str(Path(__file__).parent))
    from records import record_realistic_run

    frames = size_mb * 1024 * 1024 // FRAME // 2  # per camera
    cycles = frames * 33  # 1 kHz against 30 Hz
    record_realistic_run(path, cycles, os.urandom(FRAME))
    return cycles


def peak_mb(command: list[str], src: Path, out: Path) -> tuple[float, float]:
    args = [a.format(src=src, out=out) for a in command]
    code = (
        "import runpy, sys\n"
        f"try:\n    runpy.run_module({args[0]!r}, run_name='__main__')\n"
        "except SystemExit:\n    pass\n"
        # VmHWM, not ru_maxrss: Linux keeps the latter across exec, so it would hold this parent's peak.
        "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')), file=sys.stderr)"
    )
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-c", code, *args[1:]], capture_output=True, text=True, check=True)
    return int(result.stderr.split()[-1]) / 1024, time.monotonic() - start


def main() -> None:
    size_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    with tempfile.TemporaryDirectory() as scratch:
        small, large = Path(scratch) / "small.mcap", Path(scratch) / "large.mcap"
        make_recording(small, 8)
        cycles = make_recording(large, size_mb)
        print(f"recording: {large.stat().st_size / 1e6:,.0f} MB, {cycles:,} cycles; small: {small.stat().st_size / 1e6:,.1f} MB")
        for name, command in COMMANDS.items():
            base, _ = peak_mb(command, small, Path(scratch) / "small-out")
            peak, seconds = peak_mb(command, large, Path(scratch) / "large-out")
            print(f"{name:22} peak RSS {peak:7.1f} MB (small file: {base:6.1f} MB, +{peak - base:5.1f} MB), {seconds:6.1f} s")


if __name__ == "__main__":
    main()
