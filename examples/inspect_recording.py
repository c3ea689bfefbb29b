"""Reads a recording made by kiv_rs's McapWriter and tells what is in it.

  python examples/inspect_recording.py FILE.mcap                 summary
  python examples/inspect_recording.py FILE.mcap --plot out.png  and a figure
  python examples/inspect_recording.py FILE.mcap --frames DIR    and the JPEG frames

The same as the installed command `kiv-inspect` (package kiv_tools, in the
kiv_rs wheel), which reads finished recordings and ones cut short alike.
"""

from __future__ import annotations

import sys

from kiv_tools.inspect.cli import main

if __name__ == "__main__":
    sys.exit(main())
