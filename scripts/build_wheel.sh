#!/usr/bin/env bash
# Makes the distributions of kiv_rs in dist/: the sdist, then, from that sdist
# alone (as `pip install kiv_rs-<version>.tar.gz` builds it), the cp311-abi3
# wheel, repaired with auditwheel so that libzstd and libturbojpeg travel
# inside it under the lowest manylinux tag the build qualifies for. Prints
# what auditwheel sees in it, then the wheel's name and tag.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh dist
export PATH="$PWD/.venv/bin:$PATH"

version=$(python scripts/lib/project.py version)
sdist="dist/kiv_rs-$version.tar.gz"
unrepaired=build/unrepaired-wheel
rm -rf "$unrepaired" dist/kiv_rs-"$version"[.-]*

echo "build_wheel: sdist"
python -m build --sdist --no-isolation --outdir dist . > /dev/null
echo "build_wheel: wheel from $sdist (an isolated build, about a minute)"
python -m pip wheel -q --no-deps --wheel-dir "$unrepaired" "$sdist"

# --plat auto: the lowest policy whose symbol versions and libraries the
# module and the libraries grafted into it all fit.
auditwheel repair --plat auto --wheel-dir dist "$unrepaired"/kiv_rs-"$version"-*.whl
wheel=$(ls dist/kiv_rs-"$version"-*.whl)
auditwheel show "$wheel"
tag=$(basename "$wheel" .whl)
echo "build_wheel: wheel $wheel"
echo "build_wheel: platform tag ${tag##*-}"
