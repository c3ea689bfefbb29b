"""The README's code, for the tests that run or type-check it as printed."""

from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def cycle_example() -> str:
    """The code block of the README's "One cycle" section."""
    section = README.read_text().split("## One cycle", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]
