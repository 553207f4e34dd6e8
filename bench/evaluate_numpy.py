"""The matmuls of one BERT-base sized encoder layer in NumPy (float32), as
BM_EvaluateLayerMatmuls times them through the host evaluation's matmul:
q, k, v, the scores, the context, the projection and the feed-forward pair.

    /usr/bin/python3 bench/evaluate_numpy.py [repetitions]

Prints the minimum and the median over the repetitions, in milliseconds (wall
time, and the process's CPU time, which a busy machine inflates less), and the
BLAS NumPy uses with its thread count where threadpoolctl is installed
(numpy.show_config() says which BLAS it was built against).
"""

import statistics
import sys
import time

import numpy

S, H, F = 128, 768, 3072
PRODUCTS = [(S, H, H), (S, H, H), (S, H, H), (S, H, S), (S, S, H), (S, H, H), (S, H, F), (S, F, H)]


def layer_matmuls(operands):
    for left, right in operands:
        numpy.matmul(left, right)


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    operands = [(numpy.full((m, k), 0.5, numpy.float32), numpy.full((k, n), 0.25, numpy.float32))
                for m, k, n in PRODUCTS]
    layer_matmuls(operands)
    times, cpu_times = [], []
    for _ in range(repetitions):
        start, cpu_start = time.perf_counter(), time.process_time()
        layer_matmuls(operands)
        times.append((time.perf_counter() - start) * 1000)
        cpu_times.append((time.process_time() - cpu_start) * 1000)
    try:
        import threadpoolctl
        pools = [(p["internal_api"], p["num_threads"], p.get("architecture")) for p in threadpoolctl.threadpool_info()]
    except ImportError:
        pools = "threadpoolctl not installed"
    print(f"numpy {numpy.__version__}, BLAS {pools}")
    print(f"one layer's matmuls: min {min(times):.2f} ms, median {statistics.median(times):.2f} ms "
          f"(process CPU time min {min(cpu_times):.2f} ms, median {statistics.median(cpu_times):.2f} ms) "
          f"over {repetitions}")


if __name__ == "__main__":
    main()
