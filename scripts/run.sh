#!/usr/bin/env bash
# Builds what the README then uses, tessalc and the Python package (importable
# with PYTHONPATH=build/release/python), and runs the main job: the
# command-line compiler tessalc on the built-in encoder graph. Arguments, when
# given, are tessalc's own instead, for example:
#   scripts/run.sh compile --encoder --layers 12 --tiles 1472
# File names in them are taken relative to the directory the script is run from.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$root"
  scripts/setup.sh
  cmake --preset release >/dev/null
  targets=(tessalc)
  # The package is left out of the build when pybind11 or Python's development files are missing.
  if ninja -C build/release -t query tessal_python >/dev/null 2>&1; then
    targets+=(tessal_python)
  else
    echo "scripts/run.sh: the Python package is not part of this build (see CMake's output); only tessalc is built"
  fi
  cmake --build --preset release --target "${targets[@]}"
) >&2  # keeps standard output for tessalc, which may write a document there
if (($# == 0)); then
  set -- compile --encoder
fi
exec "$root/build/release/tools/tessalc" "$@"
