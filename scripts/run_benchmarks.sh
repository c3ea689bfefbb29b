#!/usr/bin/env bash
# Every benchmark under bench/ in one run, printed as one table of ratios
# against peers. Sets up a fresh machine on the way, with the peers of the
# `bench` extra (orjson, simplejpeg, OpenCV). Arguments pick benchmark modules by name
# (e.g. bench_buses); none runs them all. Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh bench
bash scripts/install_module.sh
exec .venv/bin/python bench/run_all.py "$@"
