"""What compiling from Python costs next to the C++ pipeline.

Compiles the 12-layer BERT-base sized encoder stack (sequence 128, hidden 768,
12 heads, feed-forward 3072) on all 1472 tiles, in rounds: each round runs the
C++ pipeline through the Google Benchmark BM_Pipeline/layers:12 (a fresh
tessal_bench process, its second, warm run kept), then tessal.compile once, then tessal.compile with every
array of the result taken (allocations, peaks and each tile's commands).
Alternating rounds keep the three side by side while the machine's load
changes. Prints min and median wall and CPU times and the ratios to C++.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py \\
        --tessal-bench build/release/bench/tessal_bench --rounds 5
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import tessal

STACK = dict(sequence=128, hidden=768, heads=12, feed_forward=3072)


def cxx_pipeline(tessal_bench, layers):
    """One warm run of the C++ pipeline on the full board: (wall, cpu) seconds.

    Two repetitions of one iteration each; the first warms the process up as
    the untimed first compile warms up this one, the second is kept.
    """
    output = subprocess.run(
        [tessal_bench, f"--benchmark_filter=^BM_Pipeline/layers:{layers}$", "--benchmark_format=json",
         "--benchmark_min_time=0.01", "--benchmark_repetitions=2"],
        check=True, capture_output=True, text=True).stdout
    run = [entry for entry in json.loads(output)["benchmarks"] if entry["run_type"] == "iteration"][-1]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["real_time"] * scale, run["cpu_time"] * scale


def timed(work):
    wall, cpu = time.perf_counter(), time.process_time()
    work()
    return time.perf_counter() - wall, time.process_time() - cpu


def compile_only(graph):
    result = tessal.compile(graph, tile_count=1472)
    del result


def compile_with_arrays(graph):
    result = tessal.compile(graph, tile_count=1472)
    result.allocations
    result.peaks
    for tile in range(result.tile_count):
        result.commands(tile)
    del result


def summary(name, times, baseline):
    line = f"{name:<34}"
    for index, label in ((0, "wall"), (1, "cpu")):
        values = [t[index] for t in times]
        low, middle = min(values), statistics.median(values)
        line += f"  {label} min {low * 1e3:8.1f} ms, median {middle * 1e3:8.1f} ms"
        if baseline is not None:
            base = [t[index] for t in baseline]
            line += f" ({low / min(base):.3f}x, {middle / statistics.median(base):.3f}x)"
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tessal-bench", default=os.path.join("build", "release", "bench", "tessal_bench"),
                        help="the Google Benchmark executable (default build/release/bench/tessal_bench)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds to run (default 5)")
    parser.add_argument("--layers", type=int, default=12, help="encoder layers (default 12)")
    arguments = parser.parse_args()
    if arguments.layers not in (1, 12, 24):
        sys.exit("the C++ benchmark compiles 1, 12 or 24 layers; compare like with like")

    graph = tessal.encoder_graph(**STACK, layers=arguments.layers)
    compile_only(graph)  # warm up: first-use costs of the module and the allocator
    cxx, python, with_arrays = [], [], []
    for round_number in range(arguments.rounds):
        cxx.append(cxx_pipeline(arguments.tessal_bench, arguments.layers))
        python.append(timed(lambda: compile_only(graph)))
        with_arrays.append(timed(lambda: compile_with_arrays(graph)))
        print(f"round {round_number + 1}/{arguments.rounds}: C++ {cxx[-1][0] * 1e3:.1f} ms, "
              f"tessal.compile {python[-1][0] * 1e3:.1f} ms, with arrays {with_arrays[-1][0] * 1e3:.1f} ms",
              file=sys.stderr)

    print(f"{arguments.layers}-layer stack on 1472 tiles, {arguments.rounds} rounds "
          "(ratios to C++: of the mins, of the medians)")
    print(summary(f"C++ run_pipeline (BM_Pipeline/layers:{arguments.layers})", cxx, None))
    print(summary("tessal.compile", python, cxx))
    print(summary("tessal.compile + every array", with_arrays, cxx))


if __name__ == "__main__":
    main()
