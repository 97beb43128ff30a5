"""The package's GraphIndex against the raw native searcher, and filtered search, in one run.

Base: the first 9,000 MNIST test images; queries: the last 1,000 (784-d). One HNSW graph (M 32,
L 300) with SQ8 codes, searched at ef 64 with one thread.

1. Cost of the package: GraphIndex.search (input checks, exact distances, id mapping) against
   Searcher.batch_search_rerank on the same searcher, best of several interleaved runs.
2. Filtered search: recall@10 against the exact top 10 among the allowed rows, and QPS, for random
   allow-lists of several sizes, once through the graph walk and once by the exact scan of the
   allowed rows. GraphIndex scans when lumek.index.scan_filter says so (the
   scan is estimated cheaper, or too few rows are allowed for the walk); this sweep is how its
   constants are chosen: the walk must keep recall@10 within 0.95 of the unfiltered recall, and
   the cost per walk candidate against the cost per scanned row is printed at the end.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_package.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

import lumek_cpp_module as m  # noqa: E402
from lumek import GraphIndex, mnist_split, recall_at_k  # noqa: E402
from lumek import _native  # noqa: E402
from lumek import index as index_mod  # noqa: E402

K, EF = 10, 64
FRACTIONS = (0.5, 0.2, 0.1, 0.05, 0.03, 0.02, 0.01, 0.005)


def best_time(fn, repeat=7):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def filtered_truth(base, queries, allowed_rows):
    local = m.Utils.calc_gt(base[allowed_rows], queries, K, "L2")
    return allowed_rows[local.astype(np.int64)]


def forced(path):
    """Forces the filtered search onto the walk or the exact scan."""
    if path == "walk":
        index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_FRACTION = 0, 0.0
    else:
        index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_FRACTION = 1 << 40, 2.0


def main():
    base, queries = mnist_split(9000)
    nq = len(queries)
    truth = m.Utils.calc_gt(base, queries, K, "L2")
    print(f"native seam: search_knn {_native.HAS_SEARCH_KNN}, OpenMP control {_native.HAS_OMP_CONTROL}, "
          f"build progress {_native.HAS_BUILD_PROGRESS}")

    t0 = time.perf_counter()
    index = GraphIndex(base.shape[1], "l2", "HNSW", "sq8")
    index.add(base)
    print(f"build HNSW + SQ8 searcher: {time.perf_counter() - t0:.1f} s")
    searcher, vectors = index._searcher, index._vectors  # the same searcher the package uses

    def raw():
        searcher.set_ef(EF)
        return searcher.batch_search_rerank(queries, vectors, K, EF, num_threads=1)

    def pkg():
        return index.search(queries, K, ef=EF, threads=1)

    raw(), pkg()  # warm-up
    t_raw, t_pkg = float("inf"), float("inf")
    for _ in range(5):  # interleaved, so load changes on the shared machine hit both
        t_raw = min(t_raw, best_time(raw, 3)[0])
        t_pkg = min(t_pkg, best_time(pkg, 3)[0])
    raw_ids = raw()
    dist, ids = pkg()
    base_recall = recall_at_k(ids, truth)
    print(f"\nunfiltered, ef {EF}, 1 thread: raw batch_search_rerank {nq / t_raw:,.0f} QPS, "
          f"GraphIndex.search {nq / t_pkg:,.0f} QPS; package / raw time = {t_pkg / t_raw:.3f}x")
    print(f"recall@10 raw {recall_at_k(raw_ids, truth):.4f}, package {base_recall:.4f}; "
          f"same ids {np.mean(np.sort(raw_ids, 1) == np.sort(ids, 1)):.4f}")

    rng = np.random.default_rng(7)
    print(f"\nfiltered (random allow-list), ef {EF}, 1 thread; ratio = filtered recall / unfiltered {base_recall:.4f}")
    print(f"{'allowed':>8} {'rows':>6} | {'walk recall':>11} {'ratio':>6} {'QPS':>7} | {'scan recall':>11} {'QPS':>7} | default")
    saved = index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_FRACTION
    scan_us = []
    for frac in FRACTIONS:
        mask = rng.random(len(base)) < frac
        rows = np.flatnonzero(mask)
        ftruth = filtered_truth(base, queries, rows)
        res = {}
        for path in ("walk", "scan"):
            forced(path)
            t, (_, fid) = best_time(lambda: index.search(queries, K, ef=EF, threads=1, filter=mask), 3)
            res[path] = (recall_at_k(fid, ftruth), nq / t)
        index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_FRACTION = saved
        use_scan = index_mod.scan_filter(len(rows), len(base), EF)
        (wr, wq), (sr, sq) = res["walk"], res["scan"]
        scan_us.append(1e6 / sq / len(rows))
        print(f"{frac:8.1%} {len(rows):6d} | {wr:11.4f} {wr / base_recall:6.3f} {wq:7,.0f} | "
              f"{sr:11.4f} {sq:7,.0f} | {'scan' if use_scan else 'walk'}")

    walk_us = 1e6 / (nq / t_pkg) / EF
    print(f"cost: unfiltered walk {walk_us:.2f} us per candidate (ef {EF}); scan {min(scan_us):.3f} us per "
          f"allowed row (largest allow-list); ratio {walk_us / min(scan_us):.0f} (index.SCAN_ROWS_PER_CANDIDATE = "
          f"{index_mod.SCAN_ROWS_PER_CANDIDATE})")

    print("\nGraphIndex defaults (filter as user ids), 10% and 1% allow-lists:")
    for frac in (0.1, 0.01):
        rows = np.flatnonzero(rng.random(len(base)) < frac)
        ftruth = filtered_truth(base, queries, rows)
        t, (_, fid) = best_time(lambda: index.search(queries, K, ef=EF, threads=1, filter=rows), 3)
        rec = recall_at_k(fid, ftruth)
        print(f"  {frac:4.0%} ({len(rows)} rows): recall@10 {rec:.4f} = {rec / base_recall:.3f} x unfiltered, "
              f"{nq / t:,.0f} QPS ({t_pkg / t:.2f}x the unfiltered QPS)")


if __name__ == "__main__":
    main()
