#!/usr/bin/env bash
# Builds in Release and runs the benchmarks: every Google Benchmark of
# tessal_bench (arguments, when given, are tessal_bench's own, such as
# --benchmark_filter=Pipeline), then the Python package's cost next to the C++
# pipeline (bench/python_bench.py) when the package is built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tessal_bench
build/release/bench/tessal_bench "$@"
if cmake --build --preset release --target tessal_python >/dev/null 2>&1; then
  PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py --tessal-bench build/release/bench/tessal_bench
else
  echo "bench.sh: the Python package is not part of this build; bench/python_bench.py skipped" >&2
fi
