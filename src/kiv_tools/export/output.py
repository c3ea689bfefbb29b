"""Output files of the exporters: never overwritten unless asked, and never
left half written: each is written under a temporary name beside its place
and renamed into it only when complete."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path


class OutputExists(Exception):
    """An output file is there already and --force was not given."""


def check_free(paths: list[Path], force: bool) -> None:
    taken = [str(path) for path in paths if path.exists()]
    if taken and not force:
        raise OutputExists(f"{', '.join(taken)} already exists; pass --force to overwrite")


@contextmanager
def staged(path: Path) -> Iterator[Path]:
    """Yields a temporary path to write; renames it to `path` when the block
    ends normally, removes it when the block raises."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.partial")
    try:
        yield temporary
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)
