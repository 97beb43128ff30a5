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


def walk_against_kernel(searcher, queries):
    """A level-4 searcher's walk against its scoring kernel, at its current ef, its walks taking
    turns as a batch search's do: codes scored per query, sub-spaces, the walk's nanoseconds per
    scored code and the kernel's streamed over contiguous groups of the same sub-spaces, then the
    kernel's own calls inside the walk (each timed between fences, in a run of its own: the timing
    slows the rest of the walk), the same kernel on contiguous groups timed that way, and the
    kernel's share of that run's walk."""
    import lumek_cpp_module as m

    plain = searcher.walk_profile(queries, grouped=True)
    timed = searcher.walk_profile(queries, grouped=True, time_kernel=True)
    isa, nsub = m._testing.active_isa(), plain["subspaces"]
    return {
        "codes_per_query": plain["walk_codes"] / plain["queries"],
        "subspaces": nsub,
        "walk": plain["walk_ns"] / plain["walk_codes"],
        "stream": m._testing.fastscan_ns_per_code(isa, nsub, 4096, 20),
        "inside": timed["kernel_ns"] / timed["walk_codes"],
        "fenced": m._testing.fastscan_ns_per_code(isa, nsub, 4096, 20, True),
        "kernel_share": timed["kernel_ns"] / timed["walk_ns"],
    }
