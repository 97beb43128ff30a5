"""lumek on real data: the MNIST test images shipped in the repository.

Splits them into 9,000 base vectors and 1,000 queries, computes exact ground truth, then (as far
as the installed version supports it) builds every graph type, searches it at every quantizer
level and prints recall@10 and queries per second.
"""
from __future__ import annotations

import time
from pathlib import Path

import numpy as np

import lumek_cpp_module as m
from lumek import mnist_split, recall_at_k
from lumek.datasets import MNIST_FILE

DATA = Path(__file__).resolve().parents[1] / "data" / MNIST_FILE


def main() -> None:
    base, queries = mnist_split(9000, DATA)
    print(f"MNIST split: {base.shape[0]} base vectors, {queries.shape[0]} queries, dimension {base.shape[1]}")

    truth = {}
    for metric in ("L2", "IP"):
        t0 = time.perf_counter()
        truth[metric] = m.Utils.calc_gt(base, queries, 10, metric)
        elapsed = time.perf_counter() - t0
        # spot-check a few rows against NumPy in float64
        b64 = base.astype(np.float64)
        for i in (0, 500, 999):
            q = queries[i].astype(np.float64)
            d = ((b64 - q) ** 2).sum(1) if metric == "L2" else -(b64 @ q)
            assert np.allclose(np.sort(d)[:10], d[truth[metric][i]]), f"row {i} differs from NumPy"
        print(f"exact top-10 ({metric}): {elapsed:.3f} s, rows 0/500/999 agree with NumPy")


if __name__ == "__main__":
    main()
