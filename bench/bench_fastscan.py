"""The fast-scan level (4) against the other code levels on one graph, one search thread.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_fastscan.py [mnist|clustered]

1. Recall@10 and queries per second at several ef for levels 0 (FP32), 2 (SQ4), 3 (SQ8S, the walk
   followed by an exact re-ranking of its ef candidates) and 4 (fast scan), on HNSW and NSG
   graphs, levels 0-3 with the package's prefetch setting; QPS ratios against the fastest of levels 0-3 at the same recall are printed by
   interpolating each curve at recall 0.90, 0.95 and 0.99.
2. Walk nanoseconds per scored neighbour at level 4 (the walk's time over the codes its
   expansions score, 16 per group) against the kernel's own time per code over contiguous
   groups of the same shape.
3. Bytes per vector of each level: the process's resident memory growth while its searcher is built.
"""
import os
import sys
import tempfile
import time

import numpy as np

import lumek_cpp_module as m
from lumek import datasets
from lumek._native import SEARCH_PREFETCH

from bench_common import numpy_topk  # this folder is on the path when the script runs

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


def resident_bytes():
    """This process's resident memory: a searcher's growth is its memory (its stores are written
    in full when it is built)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def qps_at(points, target):
    """QPS at a recall, interpolated between the two measured points around it (None if never reached)."""
    for (e0, r0, q0), (e1, r1, q1) in zip(points, points[1:]):
        if r0 >= target:
            return q0
        if r1 >= target:
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    return None


def scored_codes(searcher, queries, base, rows, ef):
    """Codes the level-4 walk scores per query: 16 per group holding a neighbour, per expansion,
    plus the seeds, scored in groups of 16 too (the query's whole cell, on data in several coarse
    cells). An expanded node's groups whose neighbours were all visited are skipped by the walk but
    counted here, so on such data this counts high."""
    searcher.set_ef(ef)
    groups = (np.count_nonzero(rows != -1, axis=1) + 15) // 16
    total = 0
    for q in queries[:200]:
        _, trace = searcher.trace_search_rerank(q, base, 10, 10)
        seeded = trace[:, 0] == 0x3F3F3F3F
        parents = np.unique(trace[:, 0][~seeded])
        total += (int(groups[parents].sum()) + (int(seeded.sum()) + 15) // 16) * 16
    return total / min(200, len(queries))


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "mnist"
    base, queries = load(name)
    truth = numpy_topk(base, queries, 10)
    dim = base.shape[1]
    m.set_omp_num_threads(2)
    print(f"{name}: {len(base)} x {dim}, {len(queries)} queries, one search thread")
    tmp = tempfile.mkdtemp()
    for graph in ("HNSW", "NSG"):
        m.set_omp_num_threads(2)
        t = time.perf_counter()
        g = m.Index(graph, dim, "L2", 32, 200).build(base)
        print(f"\n{graph} M32 L200 built in {time.perf_counter() - t:.1f} s (two threads)")
        path = os.path.join(tmp, f"{graph}.graph")
        g.save(path)
        rows = datasets.read_graph_file(path)["rows"]
        m.set_omp_num_threads(1)
        curves = {}
        for level, label in LEVELS.items():
            rss = resident_bytes()
            t = time.perf_counter()
            s = m.Searcher(g, base, "L2", level)
            if level < 4:
                s.set_prefetch(*SEARCH_PREFETCH)  # as the package runs them
            build = time.perf_counter() - t
            per_vector = (resident_bytes() - rss) / len(base)
            curves[level] = curve(s, level, base, queries, truth)
            line = "  ".join(f"ef{ef}:{r:.3f}/{q:.0f}" for ef, r, q in curves[level])
            print(f"  level {level} {label:12s} (searcher {build:.1f} s, {per_vector:.0f} B/vector)  recall/QPS  {line}")
            if level == 4:
                ef = 64
                codes = scored_codes(s, queries, base, rows, ef)
                s.set_ef(ef)
                t = time.perf_counter()
                s.batch_search(queries, 10, 1)
                per_query = (time.perf_counter() - t) / len(queries)
                dsub = 1  # the codebook's automatic width: at most 256 sub-spaces
                while -(-dim // dsub) > 256:
                    dsub += 1
                nsub = (-(-dim // dsub) + 7) // 8 * 8
                kernel = m._testing.fastscan_ns_per_code(m._testing.active_isa(), nsub, 4096, 20)
                walk = per_query * 1e9 / codes
                print(f"  level 4 at ef {ef}: {codes:.0f} codes scored per query; walk {walk:.1f} ns per scored "
                      f"code, kernel on contiguous groups {kernel:.1f} ns ({walk / kernel:.2f}x)")
            del s  # freed before the next level's searcher is measured
        for target in TARGETS:
            best_other = max((q for lv in (0, 2, 3) if (q := qps_at(curves[lv], target)) is not None), default=None)
            fast = qps_at(curves[4], target)
            ratio = f"{fast / best_other:.2f}x" if fast and best_other else "n/a"
            print(f"  recall {target:.2f}: level 4 {fast and round(fast)} QPS, best of levels 0-3 "
                  f"{best_other and round(best_other)} QPS: {ratio}")


if __name__ == "__main__":
    main()
