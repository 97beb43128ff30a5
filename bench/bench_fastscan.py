"""The fast-scan level (4) against the other code levels on one graph, one search thread.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_fastscan.py [mnist|clustered]

1. Recall@10 and queries per second at several ef for levels 0 (FP32), 2 (SQ4), 3 (SQ8S, the walk
   followed by an exact re-ranking of its ef candidates) and 4 (fast scan), on HNSW and NSG
   graphs, levels 0-3 with the package's prefetch setting; QPS ratios against the fastest of levels 0-3 at the same recall are printed by
   interpolating each curve at recall 0.90, 0.95 and 0.99.
2. Where a level-4 query's time goes (query tables, seeding, walk, exact re-ranking, timed inside
   the searcher), and the walk's nanoseconds per scored neighbour (its own time over the codes its
   expansions score, 16 per group scored), one walk at a time and with the batch's walks taking
   turns, against the kernel's own time per code over contiguous groups of the same sub-spaces;
   then the kernel's own calls inside the walk, timed one by one between fences (their waits for the
   node blocks included), against the same kernel on contiguous groups timed the same way.
3. Bytes per vector of each level: what its searcher holds by its own count (memory_bytes: graph or
   node blocks, codes, exact copies).
"""
import sys
import time

import numpy as np

import lumek_cpp_module as m
from lumek import datasets
from lumek._native import SEARCH_PREFETCH

from bench_common import numpy_topk, walk_against_kernel  # this folder is on the path when the script runs

EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]
LEVELS = {0: "FP32", 2: "SQ4", 3: "SQ8S+rerank", 4: "PQ4FS"}
TARGETS = [0.90, 0.95, 0.99]


def load(name):
    if name == "mnist":
        base, queries = datasets.mnist_split()
    else:
        base = datasets.clustered(100000, 128, clusters=256, seed=1, centres_seed=7)
        queries = datasets.clustered(1000, 128, clusters=256, seed=2, centres_seed=7)
    return np.ascontiguousarray(base), np.ascontiguousarray(queries)


def recall(ids, truth):
    return float(np.mean([len(set(a) & set(b)) / truth.shape[1] for a, b in zip(ids, truth)]))


def curve(searcher, level, base, queries, truth, repeat=3):
    points = []
    for ef in EFS:
        searcher.set_ef(ef)
        best = float("inf")
        for _ in range(repeat):
            t = time.perf_counter()
            if level == 3:
                ids = searcher.batch_search_rerank(queries, base, 10, ef, 1)
            else:
                ids = searcher.batch_search(queries, 10, 1).reshape(-1, 10)
            best = min(best, time.perf_counter() - t)
        points.append((ef, recall(ids, truth), len(queries) / best))
    return points


def qps_at(points, target):
    """QPS at a recall, interpolated between the two measured points around it (None if never reached)."""
    for (e0, r0, q0), (e1, r1, q1) in zip(points, points[1:]):
        if r0 >= target:
            return q0
        if r1 >= target:
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    return None


def profile_level4(s, queries, ef):
    """Where a level-4 query's time goes at this ef: one walk at a time and grouped as the batch
    search walks (several queries taking turns), then the scoring kernel's own part of the grouped
    walk (timed call by call, in a run of its own: the timing slows the rest of the walk)."""
    single = s.walk_profile(queries)
    w = walk_against_kernel(s, queries)
    kernel = w["stream"]
    nq = single["queries"]
    parts = ", ".join(f"{name} {single[name + '_ns'] / nq / 1e3:.2f}" for name in ("table", "seed", "walk", "rerank"))
    print(f"  level 4 at ef {ef}, microseconds per query (one walk at a time): {parts}")
    walks = (("one walk at a time", single["walk_ns"] / single["walk_codes"], single["walk_codes"] / nq),
             ("walks taking turns, as a batch", w["walk"], w["codes_per_query"]))
    for label, walk, codes in walks:
        print(f"  walk, {label}: {codes:.0f} codes scored per query, {walk:.1f} ns per scored code (tables, "
              f"seeding and re-ranking apart); kernel on contiguous groups of the same {w['subspaces']} "
              f"sub-spaces {kernel:.1f} ns ({walk / kernel:.2f}x)")
    print(f"  scoring kernel inside the walk (walks taking turns, each call timed between fences, its waits for "
          f"the node's block included): {w['inside']:.1f} ns per scored code; the kernel on contiguous groups "
          f"timed the same way {w['fenced']:.1f} ns ({w['inside'] / w['fenced']:.2f}x); {w['kernel_share']:.0%} "
          f"of that run's walk")
    if single["seed_codes"]:
        seed = single["seed_ns"] / single["seed_codes"]
        print(f"  seeding: {single['seed_codes'] / nq:.0f} codes per query, {seed:.1f} ns per code "
              f"({seed / kernel:.2f}x the kernel)")


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "mnist"
    base, queries = load(name)
    truth = numpy_topk(base, queries, 10)
    dim = base.shape[1]
    m.set_omp_num_threads(2)
    print(f"{name}: {len(base)} x {dim}, {len(queries)} queries, one search thread")
    for graph in ("HNSW", "NSG"):
        m.set_omp_num_threads(2)
        t = time.perf_counter()
        g = m.Index(graph, dim, "L2", 32, 200).build(base)
        print(f"\n{graph} M32 L200 built in {time.perf_counter() - t:.1f} s (two threads)")
        m.set_omp_num_threads(1)
        curves = {}
        for level, label in LEVELS.items():
            t = time.perf_counter()
            s = m.Searcher(g, base, "L2", level)
            if level < 4:
                s.set_prefetch(*SEARCH_PREFETCH)  # as the package runs them
            build = time.perf_counter() - t
            per_vector = s.memory_bytes / len(base)
            curves[level] = curve(s, level, base, queries, truth)
            line = "  ".join(f"ef{ef}:{r:.3f}/{q:.0f}" for ef, r, q in curves[level])
            print(f"  level {level} {label:12s} (searcher {build:.1f} s, {per_vector:.0f} B/vector)  recall/QPS  {line}")
            if level == 4:
                ef = 64
                s.set_ef(ef)
                profile_level4(s, queries, ef)
            del s  # freed before the next level's searcher is measured
        for target in TARGETS:
            best_other = max((q for lv in (0, 2, 3) if (q := qps_at(curves[lv], target)) is not None), default=None)
            fast = qps_at(curves[4], target)
            ratio = f"{fast / best_other:.2f}x" if fast and best_other else "n/a"
            print(f"  recall {target:.2f}: level 4 {fast and round(fast)} QPS, best of levels 0-3 "
                  f"{best_other and round(best_other)} QPS: {ratio}")


if __name__ == "__main__":
    main()
