#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: every pipeline stage and the
# whole pipeline on the encoder and on 1, 12 and 24 full-board layers, beside
# the bounds they are read against, and the JSON write and read. Google
# Benchmark's JSON goes to build/release/bench/results.json (or the file given
# as the first argument); further arguments go to the benchmark binary, for example
#   scripts/bench.sh out.json --benchmark_filter='layers:12' --benchmark_repetitions=5
# (--fresh_pages lets glibc return freed memory, so that every iteration pays
# for fresh pages; by default the binary keeps it, see bench/main.cpp).
# Then whole tessalc processes against their references, run in turn
# (bench/process_pairs.py: compile of the 12- and 24-layer stacks against the
# warm in-process pipeline, lower of the 12-layer dump and, when
# TESSAL_BENCH_MODEL names an ONNX model, its import, against one sized read of
# the file; bench/make_stack_model.py writes the 12-layer stack's), and, when the Python package is built, what compiling from Python
# costs next to the C++ pipeline (bench/python_bench.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
output="${1:-$root/build/release/bench/results.json}"
shift $(($# > 0 ? 1 : 0))
(
  cd "$root"
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target tessal_bench tessalc
) >&2
"$root/build/release/bench/tessal_bench" --benchmark_out="$output" --benchmark_out_format=json "$@"
/usr/bin/python3 "$root/bench/process_pairs.py" --tessalc "$root/build/release/tools/tessalc" \
  --tessal-bench "$root/build/release/bench/tessal_bench" ${TESSAL_BENCH_MODEL:+--model "$TESSAL_BENCH_MODEL"}
if (cd "$root" && cmake --build --preset release --target tessal_python >/dev/null 2>&1); then
  PYTHONPATH="$root/build/release/python" /usr/bin/python3 "$root/bench/python_bench.py" \
    --tessal-bench "$root/build/release/bench/tessal_bench"
else
  echo "bench.sh: the Python package is not part of this build; bench/python_bench.py skipped" >&2
fi
