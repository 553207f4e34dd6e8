"""Whole tessalc processes next to what they are read against, run in turn.

Each round runs every pair once, the command and then its reference, so that
the two see the same load on a shared machine; the ratios are taken round by
round and printed as min and median with the CPU and wall times.

- compile, layers 12 and 24: `tessalc compile --encoder` of the BERT-base
  sized stack (sequence 128, hidden 768, 12 heads, feed-forward 3072) on all
  1472 tiles, against the warm in-process pipeline of the same stack
  (BM_Pipeline/layers:N in a fresh tessal_bench process, its second run kept).
- lower: `tessalc lower` of the 12-layer stack's JSON dump (made once by
  `tessalc compile --json`), against one sized read of the dump.
- import (with --model): `tessalc import` of an ONNX model, against one sized
  read of the model file.

The sized read is `dd bs=SIZE count=1`: one read() into a buffer of the
file's size, the floor for any reader of the file.

    /usr/bin/python3 bench/process_pairs.py --tessalc build/release/tools/tessalc \\
        --tessal-bench build/release/bench/tessal_bench [--model /tmp/encoder_12.onnx] [--rounds 10]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

STACK = ["--encoder", "--sequence", "128", "--hidden", "768", "--heads", "12", "--feed-forward", "3072",
         "--tiles", "1472"]


def process(command):
    """Runs a command to its end: (wall, cpu) seconds, from the kernel's accounting of the child."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    error = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if child.returncode != 0:
        sys.exit("process_pairs: %s exited %d: %s" % (" ".join(command), child.returncode, error.strip()))
    return wall, usage.ru_utime + usage.ru_stime


def warm_pipeline(tessal_bench, layers):
    """One warm run of the in-process pipeline: (wall, cpu) seconds."""
    output = subprocess.run(
        [tessal_bench, "--benchmark_filter=^BM_Pipeline/layers:%d$" % layers, "--benchmark_format=json",
         "--benchmark_min_time=0.01", "--benchmark_repetitions=2"],
        check=True, capture_output=True, text=True).stdout
    run = [entry for entry in json.loads(output)["benchmarks"] if entry["run_type"] == "iteration"][-1]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["real_time"] * scale, run["cpu_time"] * scale


def sized_read(path):
    return ["dd", "if=" + path, "of=/dev/null", "bs=%d" % max(os.path.getsize(path), 1), "count=1", "status=none"]


def summary(values):
    return "min %8.4f  median %8.4f" % (min(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tessalc", required=True)
    parser.add_argument("--tessal-bench", required=True)
    parser.add_argument("--model", help="an ONNX model for the import pair (none: the pair is skipped)")
    parser.add_argument("--rounds", type=int, default=10)
    arguments = parser.parse_args()
    tessalc = os.path.abspath(arguments.tessalc)

    with tempfile.TemporaryDirectory(prefix="tessal_pairs_") as work:
        dump = os.path.join(work, "layers_12.json")
        subprocess.run([tessalc, "compile", *STACK, "--layers", "12", "--json", dump], check=True,
                       stdout=subprocess.DEVNULL)
        pairs = [
            ("compile, 12 layers", lambda: process([tessalc, "compile", *STACK, "--layers", "12"]),
             "BM_Pipeline/layers:12", lambda: warm_pipeline(arguments.tessal_bench, 12)),
            ("compile, 24 layers", lambda: process([tessalc, "compile", *STACK, "--layers", "24"]),
             "BM_Pipeline/layers:24", lambda: warm_pipeline(arguments.tessal_bench, 24)),
            ("lower, 12-layer dump", lambda: process([tessalc, "lower", dump]),
             "one sized read of the dump", lambda: process(sized_read(dump))),
        ]
        if arguments.model:
            output = os.path.join(work, "imported.json")
            pairs.append(("import " + os.path.basename(arguments.model),
                          lambda: process([tessalc, "import", arguments.model, "-o", output]),
                          "one sized read of the model", lambda: process(sized_read(arguments.model))))
        times = {label: ([], []) for label, _, _, _ in pairs}
        for _ in range(arguments.rounds):
            for label, command, _, reference in pairs:
                times[label][0].append(command())
                times[label][1].append(reference())

    print("whole processes, %d rounds, each command and its reference in turn (seconds; ratios round by round)"
          % arguments.rounds)
    for label, _, reference_label, _ in pairs:
        command_times, reference_times = times[label]
        print("%s, against %s" % (label, reference_label))
        for name, index in (("wall", 0), ("cpu", 1)):
            ours = [run[index] for run in command_times]
            theirs = [run[index] for run in reference_times]
            ratios = [a / b for a, b in zip(ours, theirs)]
            print("  %-4s  command %s   reference %s   ratio %s" % (name, summary(ours), summary(theirs),
                                                                   summary(ratios)))


if __name__ == "__main__":
    main()
