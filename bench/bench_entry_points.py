"""Entry points spread by k-means for the flat graphs (NSG, KNN) on clustered data: recall@10 and
single-thread QPS over an ef sweep, each entry-point count side by side with the graph's own single
entry point (count 0), all measured in one run on the same graphs.

Data: lumek.datasets.clustered, N x D float32 vectors around C tight Gaussian clusters (spread 6,
so that a flat graph joins the clusters by few edges), queries drawn from the same clusters.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_entry_points.py \
         [--n 100000] [--dim 128] [--clusters 256] [--counts 0,16,64,256,320] [--ef 16,32,64,128,256] \
         [--graphs NSG,KNN] [--build-threads 2]

Searches run on one thread with exact re-ranking of the ef candidates (rerank_k = ef); QPS is the
best of --repeat runs (wall clock; the CPU-time figure beside it is steadier on a shared machine).
The searcher column "setup" is the searcher's construction time, k-means included.
"""
import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lumek_cpp_module as m  # noqa: E402
from lumek import recall_at_k  # noqa: E402
from lumek.datasets import clustered  # noqa: E402
from bench_common import best_of  # noqa: E402  (this folder is on the path when the script runs)

K = 10
BUILD = {"NSG": {"M": 32, "L": 100}, "KNN": {}}  # as bench_scale.py builds them


def ints(text):
    return [int(v) for v in text.split(",") if v]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--clusters", type=int, default=256)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--counts", type=ints, default=ints("0,16,64,256,320"))
    ap.add_argument("--ef", type=ints, default=ints("16,32,64,128,256"))
    ap.add_argument("--graphs", default="NSG,KNN")
    ap.add_argument("--level", type=int, default=0, help="code level of the searchers (0 FP32, 1 SQ8, ...)")
    ap.add_argument("--build-threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--target", type=float, default=0.99, help="recall@10 the summary looks for")
    args = ap.parse_args()
    counts = sorted(set(args.counts) | {0})

    base = clustered(args.n, args.dim, args.clusters, seed=1, centres_seed=7)
    queries = clustered(args.nq, args.dim, args.clusters, seed=2, centres_seed=7)
    truth = m.Utils.calc_gt(base, queries, K, "L2")
    print(f"clustered {args.n} x {args.dim} in {args.clusters} clusters, {args.nq} queries, code level "
          f"{args.level}; searches on 1 thread, rerank_k = ef; load average {os.getloadavg()[0]:.1f}")

    summary = []
    for kind in args.graphs.split(","):
        m.set_omp_num_threads(args.build_threads)
        t0 = time.perf_counter()
        graph = m.Index(kind, args.dim, "L2", **BUILD[kind]).build(base)
        params = ", ".join(f"{k} {v}" for k, v in BUILD[kind].items()) or "default parameters"
        print(f"\n{kind} ({params}): built in "
              f"{time.perf_counter() - t0:.0f} s with {args.build_threads} threads")
        m.set_omp_num_threads(1)
        rows = {}  # (count, ef) -> (recall, qps wall, qps cpu)
        setup = {}
        for count in counts:
            t0 = time.perf_counter()
            s = m.Searcher(graph, base, "L2", args.level, entry_points=count)
            setup[count] = time.perf_counter() - t0
            for ef in args.ef:
                s.set_ef(ef)
                s.batch_search_rerank(queries[:100], base, K, ef, 1)  # warm the caches
                wall, cpu, ids = best_of(lambda: s.batch_search_rerank(queries, base, K, ef, 1), args.repeat)
                rows[count, ef] = (recall_at_k(ids, truth, K), args.nq / wall, args.nq / cpu)
            del s
        print("setup (s): " + ", ".join(f"{c} entry points {setup[c]:.2f}" for c in counts))
        head = f"{'ef':>5} |" + "|".join(f" {f'{c} entry points':^32} " for c in counts)
        sub = f"{'':>5} |" + "|".join(f" {'recall@10':>9} {'QPS':>7} {'CPU QPS':>7} {'x':>5} " for _ in counts)
        print(head)
        print(sub)
        for ef in args.ef:
            cells = []
            for c in counts:
                r, qw, qc = rows[c, ef]
                cells.append(f" {r:>9.4f} {qw:>7.0f} {qc:>7.0f} {qc / rows[0, ef][2]:>5.2f} ")
            print(f"{ef:>5} |" + "|".join(cells))
        print("x: CPU-time QPS against 0 entry points at the same ef")
        reached = [(c, ef) for c in counts for ef in args.ef if rows[c, ef][0] >= args.target]
        if reached:
            c, ef = min(reached)
            summary.append(f"{kind}: smallest count reaching recall@10 {args.target}: {c} (first at ef {ef}, "
                           f"recall {rows[c, ef][0]:.4f}, {rows[c, ef][1]:.0f} QPS)")
        else:
            best = max(rows, key=lambda key: rows[key][0])
            summary.append(f"{kind}: no count reaches recall@10 {args.target}; best {rows[best][0]:.4f} at "
                           f"{best[0]} entry points, ef {best[1]}")
    print()
    for line in summary:
        print(line)


if __name__ == "__main__":
    main()
