"""Optional dependencies: each comes with an extra of the kiv_rs distribution,
and a tool that lacks one says which extra to install instead of failing with
an ImportError."""

from __future__ import annotations

import importlib
from types import ModuleType

# Module -> the extra that installs it (see pyproject.toml).
EXTRA_OF = {
    "msgpack": "read",
    "zstandard": "read",
    "mcap": "export",
    "pyarrow": "export",
    "pyarrow.parquet": "export",
    "matplotlib": "plot",
}


class MissingExtra(Exception):
    """A module of an optional extra is not installed."""

    def __init__(self, module: str, needed_for: str) -> None:
        extra = EXTRA_OF[module]
        super().__init__(
            f"{needed_for} needs the Python package {module.split('.')[0]!r}, which is not installed; "
            f"install the extra: pip install 'kiv_rs[{extra}]'"
        )
        self.module, self.extra = module, extra


def require(module: str, needed_for: str) -> ModuleType:
    """Imports `module`, or raises MissingExtra naming the extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        if error.name is not None and module.split(".")[0] != error.name.split(".")[0]:
            raise  # the module is there but something it needs is broken: show that
        raise MissingExtra(module, needed_for) from error
