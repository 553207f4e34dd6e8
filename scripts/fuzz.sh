#!/usr/bin/env bash
# Runs one fuzzing campaign: scripts/fuzz.sh TARGET SECONDS
#
# TARGET is one of the harnesses in fuzz/ (graph, schedule, json, exchange, onnx). The
# fuzzer starts from the seed corpus fuzz/corpus/TARGET (less the findings
# kept there) and keeps what it learns in build/fuzz/corpus/TARGET, so a later
# campaign goes on from there.
# Every input that crashes, hangs or runs out of memory is copied into
# fuzz/corpus/TARGET, where the replay tests of every build pick it up, and
# the campaign goes on until SECONDS have passed.
set -euo pipefail
if (($# != 2)); then
  echo "usage: scripts/fuzz.sh TARGET SECONDS" >&2
  exit 2
fi
target="$1"
seconds="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [[ ! -f "fuzz/${target}_fuzz.cpp" ]]; then
  echo "scripts/fuzz.sh: no harness fuzz/${target}_fuzz.cpp" >&2
  exit 2
fi

scripts/setup.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target"

seeds="fuzz/corpus/$target"
work="build/fuzz/corpus/$target"
artifacts="build/fuzz/artifacts/$target"
logs="build/fuzz/logs/$target"
rm -rf "$logs"
mkdir -p "$work" "$artifacts" "$logs"
options=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$artifacts/")
[[ -f "fuzz/$target.dict" ]] && options+=("-dict=fuzz/$target.dict")

# The seeds join the working corpus; the findings among them would only be found again.
for seed in "$seeds"/*; do
  case "$(basename "$seed")" in
    crash-* | leak-* | timeout-* | oom-* | slow-unit-*) ;;
    *) cp -n "$seed" "$work/" ;;
  esac
done

# libFuzzer stops at the first finding; start it again for the time that is left.
end=$((SECONDS + seconds))
runs=0
executions=0
while ((SECONDS < end && runs < 50)); do
  runs=$((runs + 1))
  log="$logs/run-$runs.log"
  status=0
  nice "build/fuzz/fuzz/fuzz_$target" "${options[@]}" "-max_total_time=$((end - SECONDS))" "$work" \
    >"$log" 2>&1 || status=$?
  # The final count when the run ended by itself, else the last progress line.
  count=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1 || true)
  [[ -n "$count" ]] || count=$(grep -o '^#[0-9]*' "$log" | tr -d '#' | tail -1 || true)
  executions=$((executions + ${count:-0}))
  found=0
  for artifact in "$artifacts"/*; do
    [[ -e "$artifact" ]] || continue
    found=1
    name="$(basename "$artifact")"
    if [[ ! -e "$seeds/$name" ]]; then
      cp "$artifact" "$seeds/$name"
      summary=$(grep -m1 -E '^SUMMARY: |property broken|ERROR: libFuzzer' "$log" || true)
      echo "finding: $seeds/$name: ${summary:-see $log}"
    fi
    rm "$artifact"
  done
  if ((status != 0 && found == 0)); then
    echo "scripts/fuzz.sh: the fuzzer failed without a finding (exit $status); see $log" >&2
    exit 1
  fi
  ((found)) || break
done

echo "$target: $executions executions in $seconds s over $runs run(s); corpus $(ls "$work" | wc -l) inputs; logs in $logs"
