"""The matmuls of one BERT-base sized encoder layer in NumPy (float32), as
BM_EvaluateLayerMatmuls times them through the host evaluation's matmul:
q, k, v, the scores, the context, the projection and the feed-forward pair.

    /usr/bin/python3 bench/evaluate_numpy.py [repetitions]

Prints the minimum and the median over the repetitions, in milliseconds, and
the BLAS NumPy uses with its thread count.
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
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        layer_matmuls(operands)
        times.append((time.perf_counter() - start) * 1000)
    try:
        import threadpoolctl
        pools = [(p["internal_api"], p["num_threads"], p.get("architecture")) for p in threadpoolctl.threadpool_info()]
    except ImportError:
        pools = "threadpoolctl not installed"
    print(f"numpy {numpy.__version__}, BLAS {pools}")
    print(f"one layer's matmuls: min {min(times):.2f} ms, median {statistics.median(times):.2f} ms "
          f"over {repetitions}")


if __name__ == "__main__":
    main()
