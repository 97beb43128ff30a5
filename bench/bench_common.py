"""Timing and brute-force helpers shared by the benchmark scripts (this folder is on the path when
a script runs)."""
import time

import numpy as np


def best_of(fn, repeat=5):
    """(best wall seconds, best CPU seconds of this process, last result). On a shared machine the
    CPU time of a single-threaded run is the steadier figure; both are printed where it matters."""
    wall, cpu, out = float("inf"), float("inf"), None
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        wall = min(wall, time.perf_counter() - w0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu, out


def numpy_topk(base, queries, k, sq=None):
    """Exact top-k ids by squared L2 with NumPy (matmul + argpartition); sq: the base's squared
    norms when already at hand (the queries' norms do not change the order)."""
    if sq is None:
        sq = (base ** 2).sum(1)
    d = sq[None, :] - 2.0 * (queries @ base.T)
    part = np.argpartition(d, k, axis=1)[:, :k]
    order = np.take_along_axis(d, part, 1).argsort(1)
    return np.take_along_axis(part, order, 1)
