"""Ground truth against a NumPy brute force, and the float kernels per instruction-set level.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_foundation.py
"""

import numpy as np

import lumek_cpp_module as m
from bench_common import best_of, numpy_topk  # this folder is on the path when the script runs
from lumek import mnist_split


def main():
    base, queries = mnist_split(9000)
    t_ours = best_of(lambda: m.Utils.calc_gt(base, queries, 10, "L2"))[0]
    t_np = best_of(lambda: numpy_topk(base, queries, 10))[0]
    print(f"calc_gt MNIST 9000x784, 1000 queries, top 10 (all cores): lumek {t_ours*1e3:.1f} ms, "
          f"NumPy matmul+argpartition {t_np*1e3:.1f} ms, speed ratio lumek/NumPy = {t_np/t_ours:.2f}x")

    rng = np.random.default_rng(0)
    a = rng.standard_normal((4096, 128)).astype(np.float32)
    b = rng.standard_normal((4096, 128)).astype(np.float32)
    times = {}
    for isa in m._testing.available_isas():
        # kernel_many with a batch of one pair per call would measure call overhead; time the
        # single-pair kernel through the batched entry (one query against many vectors).
        times[isa] = best_of(lambda: [m._testing.kernel_many("L2SqrRef", isa, a[i], b) for i in range(64)], 3)[0]
    for isa, t in times.items():
        print(f"L2SqrRef dim 128, {64*4096} pairs, level {isa}: {t*1e3:.1f} ms, "
              f"throughput vs generic {times['generic']/t:.1f}x")


if __name__ == "__main__":
    main()
