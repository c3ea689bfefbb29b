"""What pyproject.toml says, for the shell scripts (which cannot read TOML).

    project.py version              the project's version
    project.py requires GROUP...    requirements, one a line: `build` for the
                                    build system's, any other name for that extra's
"""

import sys
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def requirements(pyproject: dict, group: str) -> list[str]:
    if group == "build":
        return pyproject["build-system"]["requires"]
    extras = pyproject["project"]["optional-dependencies"]
    if group not in extras:
        sys.exit(f"{PYPROJECT.name} has no extra '{group}' (extras: {', '.join(extras)})")
    return extras[group]


def main(argv: list[str]) -> None:
    pyproject = tomllib.loads(PYPROJECT.read_text())
    match argv:
        case ["version"]:
            print(pyproject["project"]["version"])
        case ["requires", *groups] if groups:
            for group in groups:
                print(*requirements(pyproject, group), sep="\n")
        case _:
            sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
