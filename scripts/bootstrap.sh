#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and run kiv_rs:
# system packages through apt-get and a Python virtual environment in .venv
# with the build requirements and the `test` and `demo` extras of
# pyproject.toml, plus the extras named as arguments (`bench`, `dist`).
# Idempotent: a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/system_packages.sh

ensure_system_packages g++ make pkg-config libzstd-dev libturbojpeg0-dev libgtest-dev

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "bootstrap: creating .venv with $($PYTHON --version)"
  $PYTHON -m venv .venv
fi

# One stamp per group, holding the requirements it was installed with.
groups=() requirements=()
for group in build test demo "$@"; do
  wanted=$(.venv/bin/python scripts/lib/project.py requires "$group")
  if [ "$(cat ".venv/.kiv-requirements-$group" 2>/dev/null)" != "$wanted" ]; then
    groups+=("$group")
    mapfile -t -O "${#requirements[@]}" requirements <<< "$wanted"
  fi
done
if ((${#groups[@]})); then
  echo "bootstrap: installing Python packages into .venv: ${groups[*]}"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "${requirements[@]}"
  for group in "${groups[@]}"; do
    .venv/bin/python scripts/lib/project.py requires "$group" > ".venv/.kiv-requirements-$group"
  done
fi
