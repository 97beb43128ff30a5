"""lumek on real data: the MNIST test images shipped in the repository.

Splits them into 9,000 base vectors and 1,000 queries, computes exact ground truth, builds every
graph type (KNN, NSG, HNSW, MERGRAPH), saves and reloads each, searches it at every quantizer level
(FP32, SQ8, SQ4 with exact re-ordering, SQ8 symmetric, and PQ4FS: fast scan of the neighbours'
4-bit codes stored inside each node's block) with and without exact re-ranking, and
prints recall@10 and queries per second (one thread). Then the same data through the package's
GraphIndex: build, search, a filtered search, a save/load round trip, and an index that changes
while it serves (insertions after the build, removals, compaction).
"""
from __future__ import annotations

import os
import sys
import tempfile
import time

import numpy as np

import lumek_cpp_module as m
import lumek
from lumek import mnist_split, recall_at_k

GRAPH_TYPES = ["KNN", "NSG", "HNSW", "MERGRAPH"]
LEVELS = {0: "FP32", 1: "SQ8", 2: "SQ4", 3: "SQ8S", 4: "PQ4FS"}
EF = 64
K = 10


def ground_truth(base: np.ndarray, queries: np.ndarray) -> np.ndarray:
    truth = {}
    for metric in ("L2", "IP"):
        t0 = time.perf_counter()
        truth[metric] = m.Utils.calc_gt(base, queries, K, metric)
        elapsed = time.perf_counter() - t0
        b64 = base.astype(np.float64)
        for i in (0, 500, 999):  # spot-check rows against NumPy in float64
            q = queries[i].astype(np.float64)
            d = ((b64 - q) ** 2).sum(1) if metric == "L2" else -(b64 @ q)
            assert np.allclose(np.sort(d)[:K], d[truth[metric][i]]), f"row {i} differs from NumPy"
        print(f"exact top-{K} ({metric}): {elapsed:.3f} s, rows 0/500/999 agree with NumPy")
    return truth["L2"]


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main() -> None:
    base, queries = mnist_split(9000)  # the images shipped inside the package
    cores = m.omp_num_threads()  # the searches below set one thread as the default; builds use all
    print(f"MNIST split: {base.shape[0]} base vectors, {queries.shape[0]} queries, dimension {base.shape[1]}")
    truth = ground_truth(base, queries)

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        # Every graph is built before any search: a search's num_threads stays the process's
        # OpenMP default, and the builds should use all cores.
        built = {}
        for gtype in GRAPH_TYPES:
            print(f"\n=== building {gtype} (L2, M=32, L=300) ===", flush=True)
            graph, build_s = timed(lambda: m.Index(gtype, base.shape[1], "L2").build(base))
            path = os.path.join(tmp, f"{gtype}.graph")
            graph.save(path)
            built[gtype] = (path, build_s)
        for gtype, (path, build_s) in built.items():
            graph = m.Graph(path)
            for level, name in LEVELS.items():
                s = m.Searcher(graph, base, "L2", level)
                s.set_ef(EF)
                s.batch_search(queries[:100], K, num_threads=1)  # warm-up
                ids, t = timed(lambda: s.batch_search(queries, K, num_threads=1))
                rr, t_rr = timed(lambda: s.batch_search_rerank(queries, base, K, EF, num_threads=1))
                rows.append((gtype, build_s, name, recall_at_k(ids, truth), len(queries) / t,
                             recall_at_k(rr, truth), len(queries) / t_rr, s.memory_bytes / len(base)))

    print(f"\nrecall@{K} and queries per second, one thread, ef = {EF} (re-ranked: rerank_k = ef, exact float distances)")
    print("(bytes per vector: what the searcher holds, graph or node blocks, codes and exact copies)")
    print(f"{'graph':<9} {'build s':>8} {'codes':<5} {'recall':>7} {'QPS':>8} {'rerank recall':>14} {'rerank QPS':>11} "
          f"{'bytes/vector':>12}")
    for gtype, build_s, name, rec, qps, rec_rr, qps_rr, per_vector in rows:
        print(f"{gtype:<9} {build_s:8.2f} {name:<5} {rec:7.4f} {qps:8.0f} {rec_rr:14.4f} {qps_rr:11.0f} {per_vector:12,.0f}")
    sys.stdout.flush()
    package(base, queries, truth, cores)


def package(base: np.ndarray, queries: np.ndarray, truth: np.ndarray, cores: int) -> None:
    """The same search through the package: exact distances, filters, save and load."""
    print("\n=== the lumek package: GraphIndex ===", flush=True)
    # L 100 rather than the default 300: a quicker build, still near-exact at ef 64 on this data.
    index = lumek.GraphIndex(base.shape[1], metric="l2", graph="HNSW", codes="sq8", L=100)
    _, build_s = timed(lambda: index.add(base, threads=cores, progress=True))
    index.search(queries[:100], K, ef=EF, threads=1)  # warm-up
    (dist, ids), t = timed(lambda: index.search(queries, K, ef=EF, threads=1))
    print(f"{index!r}: built in {build_s:.2f} s; recall@{K} {recall_at_k(ids, truth):.4f}, "
          f"{len(queries) / t:,.0f} QPS (one thread); nearest squared L2 of query 0: {dist[0, 0]:.0f}; "
          f"holds {index.memory_bytes / 2**20:.1f} MiB")
    rng = np.random.default_rng(0)
    for share in (0.10, 0.01):
        allowed = np.flatnonzero(rng.random(len(base)) < share)
        (_, fids), t = timed(lambda: index.search(queries, K, ef=EF, threads=1, filter=allowed))
        ftruth = allowed[m.Utils.calc_gt(base[allowed], queries, K, "L2").astype(np.int64)]
        print(f"{share:.0%} allow-list ({len(allowed)} ids): only allowed ids returned {np.isin(fids, allowed).all()}, "
              f"recall@{K} {recall_at_k(fids, ftruth):.4f}, {len(queries) / t:,.0f} QPS")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mnist.index")
        index.save(path)
        loaded = lumek.GraphIndex.load(path)  # vectors memory-mapped from disk
        d2, i2 = loaded.search(queries, K, ef=EF, threads=1)
        print(f"saved and loaded (memory-mapped): identical results {np.array_equal(i2, ids) and np.array_equal(d2, dist)}")
    living(base, queries, truth, cores)


def living(base: np.ndarray, queries: np.ndarray, truth: np.ndarray, cores: int) -> None:
    """An index that changes while it serves: grow it by half, then remove 30% and compact."""
    print("\n=== a living index: add after the build, remove, compact ===", flush=True)
    first = len(base) * 2 // 3
    index = lumek.GraphIndex(base.shape[1], metric="l2", graph="HNSW", codes="sq8", L=100)
    index.add(base[:first], threads=cores)
    _, add_s = timed(lambda: index.add(base[first:], np.arange(first, len(base)), threads=cores))
    _, ids = index.search(queries, K, ef=EF, threads=1)
    print(f"built on {first} vectors, then {len(base) - first} inserted ({(len(base) - first) / add_s:,.0f} vectors/s): "
          f"{len(index)} items, recall@{K} {recall_at_k(ids, truth):.4f}")
    gone = np.random.default_rng(1).choice(len(base), size=len(base) * 3 // 10, replace=False)
    index.remove(gone)
    index.compact()
    live = np.setdiff1d(np.arange(len(base)), gone)
    _, ids = index.search(queries, K, ef=EF, threads=1)
    live_truth = live[m.Utils.calc_gt(base[live], queries, K, "L2").astype(np.int64)]
    print(f"removed {len(gone)} and compacted: {len(index)} items, removed ids returned {np.isin(ids, gone).any()}, "
          f"recall@{K} on the rest {recall_at_k(ids, live_truth):.4f}")


if __name__ == "__main__":
    main()
