"""What the command-line tools share: one line per error, never a
traceback, and the exit codes documented in each tool's --help."""

from __future__ import annotations

import sys
from collections.abc import Callable

from .extras import MissingExtra
from .recording import NotARecording, ReadReport

OK, FAILED, USAGE, PARTIAL = 0, 1, 2, 3
EXIT_CODES = """exit codes:
  0  done: every record of the input was read
  1  nothing done: the input is not a recording or cannot be read, an
     output exists (see --force), or an optional package is missing
  2  the command line is wrong
  3  done, but part of the input could not be read (a file cut short,
     channels that are not a recording's): the warnings name what"""


def run_tool(program: str, body: Callable[[], int]) -> int:
    """Runs `body`, turning every failure into one line on stderr."""
    try:
        return body()
    except (NotARecording, MissingExtra) as error:
        print(f"{program}: {error}", file=sys.stderr)
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        print(f"{program}: {where}{error.strerror or error}", file=sys.stderr)
    except KeyboardInterrupt:
        print(f"{program}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # a fault of the tool: still one line, with what it was
        print(f"{program}: internal error: {type(error).__name__}: {error}", file=sys.stderr)
    return FAILED


def warn(program: str, reports: list[ReadReport]) -> int:
    """Prints each report's warnings; PARTIAL if there were any, else OK."""
    lines = [line for report in reports for line in report.warnings()]
    for line in lines:
        print(f"{program}: warning: {line}", file=sys.stderr)
    return PARTIAL if lines else OK
