"""kiv_rs as installed from its wheel: one version throughout, and type stubs
that checkers find in site-packages for a script outside the repository."""

import importlib.metadata
import json
import os
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pytest

import kiv_rs
from readme import cycle_example

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(kiv_rs.__file__).resolve().parent

installed = pytest.mark.skipif(
    MODULE_DIR != Path(sysconfig.get_path("platlib")).resolve(),
    reason=f"kiv_rs comes from {MODULE_DIR}, not from this interpreter's site-packages",
)


def test_version_is_the_one_written_in_pyproject():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert kiv_rs.__version__ == pyproject["project"]["version"]


@installed
def test_distribution_holds_the_module_and_its_stub_package():
    distribution = importlib.metadata.distribution("kiv_rs")
    assert distribution.version == kiv_rs.__version__
    assert {"kiv_rs.abi3.so", "kiv_rs-stubs/__init__.pyi"} <= {str(file) for file in distribution.files}
    shipped = (MODULE_DIR / "kiv_rs-stubs" / "__init__.pyi").read_text()
    assert shipped == (ROOT / "src" / "python" / "kiv_rs.pyi").read_text()


@pytest.fixture
def user_script(tmp_path):
    """A script of a user's own, away from the repository and its type-checker
    settings: the README's cycle, then every class and method named once.
    Returns its path and the names whose types the checkers must reveal."""
    names = []
    for class_name in kiv_rs.__all__[1:]:
        names.append(f"kiv_rs.{class_name}")
        names += [f"kiv_rs.{class_name}.{name}" for name in vars(getattr(kiv_rs, class_name)) if not name.startswith("_")]
    script = tmp_path / "use_kiv_rs.py"
    script.write_text("# pyright: strict\n" + cycle_example() + "".join(f"reveal_type({name})\n" for name in names))
    return script, names


def report_resolved(figures, checker, names, script):
    figures("type stubs from site-packages").append(
        f"{checker}: all {len(names)} classes and methods resolved for {script}, "
        f"stubs from {MODULE_DIR / 'kiv_rs-stubs'}"
    )


def run_checker(args, script):
    env = {key: value for key, value in os.environ.items() if key not in ("MYPYPATH", "PYTHONPATH")}
    env["PYRIGHT_PYTHON_GLOBAL_NODE"] = "0"  # the Node.js that the test extra installs, on every machine
    return subprocess.run(
        [sys.executable, "-m", *args, script.name], cwd=script.parent, env=env, capture_output=True, text=True, timeout=300
    )


@installed
def test_mypy_strict_resolves_every_class_and_method_from_site_packages(user_script, figures):
    script, names = user_script
    # An empty --config-file reads no configuration at all.
    result = run_checker(["mypy", "--strict", "--config-file=", "--cache-dir", str(script.parent / "cache")], script)
    assert result.returncode == 0, result.stdout + result.stderr
    revealed = [line for line in result.stdout.splitlines() if "Revealed type is" in line]
    assert len(revealed) == len(names), result.stdout
    assert not [line for line in revealed if line.endswith('"Any"')], result.stdout
    report_resolved(figures, f"mypy {importlib.metadata.version('mypy')} --strict", names, script)


@installed
def test_pyright_strict_resolves_every_class_and_method_from_site_packages(user_script, figures):
    script, names = user_script
    result = run_checker(["pyright", "--pythonpath", sys.executable, "--outputjson"], script)
    report = json.loads(result.stdout)
    problems = [d for d in report["generalDiagnostics"] if d["severity"] != "information"]
    assert result.returncode == 0 and not problems, json.dumps(problems, indent=1) + result.stderr
    revealed = [d["message"] for d in report["generalDiagnostics"] if d["message"].startswith("Type of")]
    assert len(revealed) == len(names), revealed
    report_resolved(figures, f"pyright {report['version']} (strict)", names, script)
