"""Compressed searchers against the float searcher on MNIST, and the cost of encoding.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_quant.py [--optimize]

1. MNIST split (first 9,000 images as base, last 1,000 as queries), one graph for every level:
   NSG when that builder is available, otherwise the symmetrised exact 16-NN graph.
2. For each quantizer level, single thread, batch_search_rerank with rerank_k = ef over an ef
   sweep: recall@10 and queries per second; then the QPS of each level at recall@10 = 0.95 and
   0.99 (interpolated along the sweep) as a ratio to FP32's.
3. Bytes per base vector of each level's code store, against FP32.
4. Encoding 400,000 x 128 random vectors: SQ8 symmetric (pooled) against SQ8 (one thread),
   timed as the construction of a searcher over a one-node graph.
"""
import argparse
import os
import tempfile

import numpy as np

import lumek_cpp_module as m
from lumek import mnist_split, recall_at_k, write_graph_file
from lumek.graphs import symmetrised_knn_rows

from bench_foundation import best_of  # this folder is on the path when the script runs

LEVELS = {0: "FP32", 1: "SQ8", 2: "SQ4", 3: "SQ8S"}
EFS = [10, 12, 14, 16, 20, 24, 32, 48, 64, 96, 128]
TARGETS = [0.95, 0.99]
ROUNDS = 5
WALK_EF = 32


def make_graph(base, tmp):
    try:
        return m.Index("NSG", base.shape[1], "L2").build(base), "NSG"
    except Exception as exc:  # builder not available in this build
        print(f"(NSG unavailable: {exc}; using the exact 16-NN graph)")
    path = os.path.join(tmp, "knn16.graph")
    write_graph_file(path, symmetrised_knn_rows(base, 16, 48), eps=[0])
    return m.Graph(path), "exact 16-NN, symmetrised"


def code_bytes(level, dim):
    """Bytes per vector of the store the walk reads, and of everything the quantizer keeps."""
    a16 = (dim + 15) // 16 * 16
    a128 = (dim + 127) // 128 * 128
    walk = {0: a16 * 4, 1: a16, 2: a128 // 2, 3: a16}[level]
    kept = walk + (a16 * 4 if level == 2 else 0)  # SQ4 also keeps the float copy for re-ordering
    return walk, kept


def qps_at(points, target):
    """QPS at recall `target`, interpolated between the sweep points that bracket it."""
    points = sorted(points)  # by ef: recall rises, QPS falls
    if points[0][1] >= target:
        return points[0][2], f"ef {points[0][0]} already gives {points[0][1]:.4f}"
    for (e0, r0, q0), (e1, r1, q1) in zip(points, points[1:]):
        if r0 < target <= r1:
            t = (target - r0) / (r1 - r0)
            return q0 + t * (q1 - q0), f"between ef {e0} and {e1}"
    return None, "never reached"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--optimize", action="store_true", help="tune prefetching on each searcher first")
    args = ap.parse_args()

    base, queries = mnist_split(9000)
    truth = m.Utils.calc_gt(base, queries, 10, "L2")
    with tempfile.TemporaryDirectory() as tmp:
        graph, graph_name = make_graph(base, tmp)
    print(f"MNIST {base.shape[0]} base x {base.shape[1]}, {len(queries)} queries, graph: {graph_name}, "
          f"one thread, batch_search_rerank(k=10, rerank_k=ef)")

    searchers = {}
    for level in LEVELS:
        searchers[level] = m.Searcher(graph, base, "L2", level)
        if args.optimize:
            searchers[level].set_ef(32)
            searchers[level].optimize(1)
    # The machine may be shared: levels are timed in turn at each ef, best of several rounds, so
    # a change of load affects all levels alike.
    sweeps = {level: [] for level in LEVELS}
    walk = {}
    for ef in EFS:
        best = {level: float("inf") for level in LEVELS}
        for level, s in searchers.items():
            s.set_ef(ef)
            s.batch_search_rerank(queries[:100], base, 10, ef, 1)  # warm-up
        for _ in range(ROUNDS):
            for level, s in searchers.items():
                best[level] = min(best[level], best_of(lambda: s.batch_search_rerank(queries, base, 10, ef, 1), 1))
        for level, s in searchers.items():
            r = recall_at_k(s.batch_search_rerank(queries, base, 10, ef, 1), truth, 10)
            sweeps[level].append((ef, r, len(queries) / best[level]))
        if ef == WALK_EF:
            for _ in range(ROUNDS):
                for level, s in searchers.items():
                    t = best_of(lambda: s.batch_search(queries, 10, 1), 1)
                    walk[level] = max(walk.get(level, 0.0), len(queries) / t)
    for level, name in LEVELS.items():
        print(f"{name:5s} " + "  ".join(f"ef{ef}:{r:.4f}/{q:.0f}qps" for ef, r, q in sweeps[level]))

    for target in TARGETS:
        fp32_qps, _ = qps_at(sweeps[0], target)
        print(f"\nQPS at recall@10 = {target} (single thread, re-ranked), ratio to FP32:")
        for level, name in LEVELS.items():
            q, how = qps_at(sweeps[level], target)
            ratio = f"{q / fp32_qps:.2f}x" if q and fp32_qps else "n/a"
            print(f"  {name:5s} {q or 0:9.0f} qps  ({how})  ratio {ratio}")
    print(f"\nWalk alone (batch_search, ef {WALK_EF}, no re-ranking), ratio to FP32: "
          + ", ".join(f"{LEVELS[level]} {walk[level] / walk[0]:.2f}x" for level in LEVELS))

    dim = base.shape[1]
    fp32_walk, _ = code_bytes(0, dim)
    print(f"\nCode store per vector (dim {dim}), ratio to FP32's {fp32_walk} bytes:")
    for level, name in LEVELS.items():
        walk, kept = code_bytes(level, dim)
        print(f"  {name:5s} walk reads {walk:5d} B ({walk / fp32_walk:.3f}x), quantizer keeps {kept:5d} B "
              f"({kept / fp32_walk:.3f}x)")

    rng = np.random.default_rng(0)
    big = rng.standard_normal((400_000, 128)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        one = os.path.join(tmp, "one.graph")
        write_graph_file(one, np.full((1, 1), -1, np.int32), eps=[0])
        trivial = m.Graph(one)
        enc = {level: best_of(lambda: m.Searcher(trivial, big, "L2", level), 3) for level in (1, 3)}
    print(f"\nEncoding 400,000 x 128 (searcher construction, best of 3): SQ8 {enc[1]:.3f} s, "
          f"SQ8S {enc[3]:.3f} s on a 32-worker pool ({os.cpu_count()} CPUs); SQ8S/SQ8 time ratio "
          f"{enc[3] / enc[1]:.2f}")


if __name__ == "__main__":
    main()
