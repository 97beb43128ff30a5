"""The package's GraphIndex against the raw native searcher, and filtered search, in one run.

Base: the first 9,000 MNIST test images; queries: the last 1,000 (784-d). One HNSW graph (M 32,
L 300) with SQ8 codes, searched at ef 64 with one thread.

1. Cost of the package: GraphIndex.search (input checks, walk + exact re-rank with exact distances,
   id mapping) against Searcher.batch_search_rerank (ids only) on the same searcher. The two run
   interleaved, REPEATS times each; the ratio is of the median times.
2. Filtered search: recall@10 against the exact top 10 among the allowed rows, and QPS, for random
   allow-lists of several sizes, once through the graph walk (the allow-list applied to the
   results, the walk passing through every node) and once by the exact scan of the allowed rows.
   GraphIndex scans when lumek.index.scan_filter says so; this sweep is how its two constants are
   chosen:
   - FILTER_WALK_MIN_ALLOWED_IN_POOL: the walk keeps recall@10 >= 0.95 x the unfiltered recall at
     the same ef while allowed fraction x ef stays above about this value (the allowed rows the
     ef-wide candidate pool is expected to hold); a second sweep measures it at ef 32, 64, 128;
   Both measured values are printed beside the constants in use.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_package.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import lumek_cpp_module as m  # noqa: E402
from lumek import GraphIndex, mnist_split, recall_at_k  # noqa: E402
from lumek import index as index_mod  # noqa: E402

K, EF = 10, 64
REPEATS = 15
FRACTIONS = (0.5, 0.3, 0.2, 0.1, 0.05, 0.03, 0.02, 0.01, 0.005)
# The walk's recall where it starts to miss, at several ef.
WALK_EFS = (32, 64, 128)
WALK_FRACTIONS = (0.3, 0.25, 0.2, 0.15, 0.12, 0.1, 0.09, 0.08, 0.07, 0.06, 0.05, 0.04, 0.03)
RECALL_RATIO = 0.95


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def median_time(fn, repeat=5):
    return statistics.median(timed(fn)[0] for _ in range(repeat))


def filtered_truth(base, queries, allowed_rows):
    local = m.Utils.calc_gt(base[allowed_rows], queries, K, "L2")
    return allowed_rows[local.astype(np.int64)]


def forced(path):
    """Forces the filtered search onto the walk or the exact scan."""
    if path == "walk":
        index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_ALLOWED_IN_POOL = 0, 0
    else:
        index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_ALLOWED_IN_POOL = 1 << 40, 1 << 40


def main():
    base, queries = mnist_split(9000)
    nq = len(queries)
    truth = m.Utils.calc_gt(base, queries, K, "L2")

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
    t_raw, t_pkg = [], []
    for i in range(REPEATS):  # interleaved, so load changes on the shared machine hit both
        for fn, times in ((raw, t_raw), (pkg, t_pkg))[::1 if i % 2 == 0 else -1]:  # either order first
            times.append(timed(fn)[0])
    med_raw, med_pkg = statistics.median(t_raw), statistics.median(t_pkg)
    raw_ids = raw()
    dist, ids = pkg()
    base_recall = recall_at_k(ids, truth)
    print(f"\nunfiltered, ef {EF}, 1 thread, median of {REPEATS} interleaved runs:")
    print(f"  raw Searcher.batch_search_rerank {nq / med_raw:,.0f} QPS, GraphIndex.search {nq / med_pkg:,.0f} QPS")
    print(f"  GraphIndex.search / batch_search_rerank time = {med_pkg / med_raw:.3f}x "
          f"(min-based {min(t_pkg) / min(t_raw):.3f}x)")
    print(f"  recall@10 raw {recall_at_k(raw_ids, truth):.4f}, package {base_recall:.4f}; "
          f"same ids {np.array_equal(raw_ids, ids)}")

    rng = np.random.default_rng(7)
    print(f"\nfiltered (random allow-list), ef {EF}, 1 thread; ratio = filtered recall / unfiltered {base_recall:.4f}")
    print(f"{'allowed':>8} {'rows':>6} | {'walk recall':>11} {'ratio':>6} {'QPS':>7} | {'scan recall':>11} {'QPS':>7} | default")
    saved = index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_ALLOWED_IN_POOL
    walk_s, scan_row_s = [], []
    for frac in FRACTIONS:
        mask = rng.random(len(base)) < frac
        rows = np.flatnonzero(mask)
        ftruth = filtered_truth(base, queries, rows)
        res = {}
        for path in ("walk", "scan"):
            forced(path)
            fn = lambda: index.search(queries, K, ef=EF, threads=1, filter=mask)  # noqa: E731
            fn()
            t = median_time(fn)
            res[path] = (recall_at_k(fn()[1], ftruth), t)
        index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_ALLOWED_IN_POOL = saved
        use_scan = index_mod.scan_filter(len(rows), len(base), EF)
        (wr, wt), (sr, st) = res["walk"], res["scan"]
        walk_s.append(wt / nq)
        scan_row_s.append(st / nq / len(rows))
        print(f"{frac:8.1%} {len(rows):6d} | {wr:11.4f} {wr / base_recall:6.3f} {nq / wt:7,.0f} | "
              f"{sr:11.4f} {nq / st:7,.0f} | {'scan' if use_scan else 'walk'}")

    # The scan's cost per row from the three largest allow-lists (smaller ones are dominated by the
    # per-call overhead); the walk's cost per candidate from all of them.
    per_row = statistics.median(sorted(scan_row_s)[:3])
    per_cand = statistics.median(walk_s) / EF
    print(f"\nwalk recall@10 / unfiltered recall at the same ef, random allow-lists (walk forced); "
          f"the walk holds while allowed fraction x ef >= the value shown")
    print(f"{'ef':>4} | " + " ".join(f"{f:>5.0%}" for f in WALK_FRACTIONS) + " | holds to fraction x ef")
    forced("walk")
    holds = []
    for ef in WALK_EFS:
        unf = recall_at_k(index.search(queries, K, ef=ef, threads=1)[1], truth)
        ratios = []
        for frac in WALK_FRACTIONS:
            rows = np.flatnonzero(np.random.default_rng(int(frac * 1000)).random(len(base)) < frac)
            found = index.search(queries, K, ef=ef, threads=1, filter=rows)[1]
            ratios.append(recall_at_k(found, filtered_truth(base, queries, rows)) / unf)
        # the smallest fraction down to which every ratio holds
        ok = 0
        while ok < len(ratios) and ratios[ok] >= RECALL_RATIO:
            ok += 1
        held = WALK_FRACTIONS[ok - 1] * ef if ok else float("nan")
        holds.append(held)
        print(f"{ef:4d} | " + " ".join(f"{r:5.3f}" for r in ratios) + f" | {held:.1f}")
    index_mod.SCAN_ROWS_PER_CANDIDATE, index_mod.FILTER_WALK_MIN_ALLOWED_IN_POOL = saved
    print(f"walk keeps recall@10 >= {RECALL_RATIO} x unfiltered while allowed fraction x ef >= {max(h for h in holds if h == h):.1f} "
          f"(index.FILTER_WALK_MIN_ALLOWED_IN_POOL = {index_mod.FILTER_WALK_MIN_ALLOWED_IN_POOL})")
    print(f"filtered walk {per_cand * 1e6:.2f} us per candidate (ef {EF}); scan {per_row * 1e6:.3f} us per allowed row; "
          f"scan cheaper up to {per_cand / per_row:.0f} rows per candidate "
          f"(index.SCAN_ROWS_PER_CANDIDATE = {index_mod.SCAN_ROWS_PER_CANDIDATE})")

    print("\nGraphIndex defaults (filter as user ids), 10% and 1% allow-lists:")
    for frac in (0.1, 0.01):
        rows = np.flatnonzero(rng.random(len(base)) < frac)
        ftruth = filtered_truth(base, queries, rows)
        fn = lambda: index.search(queries, K, ef=EF, threads=1, filter=rows)  # noqa: E731
        fn()
        t = median_time(fn)
        rec = recall_at_k(fn()[1], ftruth)
        path = "scan" if index_mod.scan_filter(len(rows), len(base), EF) else "walk"
        print(f"  {frac:4.0%} ({len(rows)} rows, {path}): recall@10 {rec:.4f} = {rec / base_recall:.3f} x unfiltered, "
              f"{nq / t:,.0f} QPS ({med_pkg / t:.2f}x the unfiltered QPS)")


if __name__ == "__main__":
    main()
