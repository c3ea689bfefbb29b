#!/usr/bin/env bash
# Checks the repaired wheel in dist/ (scripts/build_wheel.sh makes it) on every
# supported CPython: for 3.11, 3.12 and 3.13 (from pyenv, else python3.X on
# PATH) a clean virtual environment under build/wheel-venvs gets the wheel and
# the `test` and `demo` extras; ldd must find libzstd and libturbojpeg in the
# wheel's own copies and no libstdc++ at all; then the Python suite runs
# against the installed module (which includes type checking a script outside
# the repository against the stubs in site-packages). A version whose
# interpreter is absent is skipped with a note. Arguments go to pytest.
#
# To keep CI well inside its time, the two longest-running modules (the
# endurance run and the SIGKILL crash runs, half a minute of native recorder
# work between them) run on the first version tested only; the log says so.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON_VERSIONS=(3.11 3.12 3.13)
LONG_RUNNING=(test_endurance.py test_recorder_crash.py)

version=$(python3 scripts/lib/project.py version)
wheels=(dist/kiv_rs-"$version"-cp311-abi3-manylinux_*.whl)
[ -f "${wheels[0]}" ] || { echo "test_wheel: no repaired wheel of $version in dist/; run scripts/build_wheel.sh" >&2; exit 1; }
wheel=${wheels[0]}
mapfile -t requirements < <(python3 scripts/lib/project.py requires test demo)

find_python() {  # 3.12 -> the path of a CPython 3.12 interpreter that runs
  local candidates=() candidate
  if command -v pyenv > /dev/null; then
    mapfile -t candidates < <(ls -d "$(pyenv root)/versions/$1".*/bin/"python$1" 2> /dev/null | sort -rV)
  fi
  candidates+=("$(command -v "python$1" || true)")
  for candidate in "${candidates[@]}"; do
    [ -n "$candidate" ] && "$candidate" -c "import sys; assert sys.version_info[:2] == (${1/./, })" 2> /dev/null &&
      { echo "$candidate"; return 0; }
  done
  return 1
}

check_libraries_come_from_wheel() {  # module libs-dir
  local listing wanted path found
  listing=$(ldd "$1")
  sed 's/^[[:space:]]*/    /' <<< "$listing"
  if grep -q "not found" <<< "$listing"; then
    echo "test_wheel: a library of the module is not found" >&2; return 1
  fi
  if grep -q "libstdc++" <<< "$listing"; then
    echo "test_wheel: the module needs the system's libstdc++" >&2; return 1
  fi
  for wanted in libzstd libturbojpeg; do
    found=0
    while read -r path; do
      case $(realpath "$path") in
        "$(realpath "$2")"/*) found=1 ;;
        *) echo "test_wheel: $wanted comes from $path, not from the wheel's $2" >&2; return 1 ;;
      esac
    done < <(awk -v lib="$wanted" '$1 ~ "^" lib "[.-]" && $2 == "=>" { print $3 }' <<< "$listing")
    ((found)) || { echo "test_wheel: the module does not link $wanted" >&2; return 1; }
  done
  echo "    libzstd and libturbojpeg: the wheel's own copies"
}

# Called as an `if` condition, where errexit does not hold: each step checks.
test_on() {  # interpreter venv-dir [pytest args]
  local interpreter=$1 venv=$2 site
  shift 2
  rm -rf "$venv" && "$interpreter" -m venv "$venv" || return 1
  # No byte-compiling up front: Python compiles what the suite imports.
  "$venv/bin/python" -m pip install -q --no-compile "$wheel" "${requirements[@]}" || return 1
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))') || return 1
  echo "test_wheel: ldd $site/kiv_rs.abi3.so"
  check_libraries_come_from_wheel "$site/kiv_rs.abi3.so" "$site/kiv_rs.libs" || return 1
  (cd tests/python && KIV_EXPECT_MODULE_DIR="$site" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
}

echo "test_wheel: $wheel"
results=() failed=0 long_running_from=""
for python_version in "${PYTHON_VERSIONS[@]}"; do
  if ! interpreter=$(find_python "$python_version"); then
    echo "test_wheel: NOTE: no CPython $python_version interpreter here (pyenv versions, python$python_version on PATH); skipped"
    results+=("$python_version skipped (no interpreter)")
    continue
  fi
  echo "test_wheel: == CPython $("$interpreter" -c 'import platform; print(platform.python_version())') ($interpreter)"
  only_once=()
  if [ -n "$long_running_from" ]; then
    echo "test_wheel: NOTE: ${LONG_RUNNING[*]} left out on $python_version, for time (they ran on $long_running_from)"
    only_once=("${LONG_RUNNING[@]/#/--ignore=}")
  else
    long_running_from=$python_version
  fi
  if test_on "$interpreter" "$PWD/build/wheel-venvs/py$python_version" "${only_once[@]}" "$@"; then
    results+=("$python_version passed")
  else
    results+=("$python_version FAILED")
    failed=1
  fi
done
echo "test_wheel: $(basename "$wheel")"
printf 'test_wheel:   CPython %s\n' "${results[@]}"
exit "$failed"
