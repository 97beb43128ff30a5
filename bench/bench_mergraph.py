"""MERGRAPH against its two parts, NSG and HNSW, measured in one run.

For each data set (L2): build time of each graph type (both cores), then single-thread search
with the FP32 and SQ8 searchers over an ef sweep (plain search, no re-ranking), and the queries
per second at recall@10 0.95 and 0.99 (interpolated along the sweep) as a ratio to NSG's and
HNSW's.
  - MNIST split: the first 9,000 test images as base, the last 1,000 as queries (784-d).
  - Clustered: 100,000 x 128 vectors from 100 Gaussian clusters, 1,000 held-out queries.
Then the inner-product case on unnormalised data (the MNIST split): MERGRAPH prunes its merged
rows by squared L2 even for "IP", so its recall is compared with an IP NSG graph at each ef.
All graphs use Index M = 32 and L = 200.

Run:   PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_mergraph.py
Options: --n 100000 (size of the clustered set), --skip-clustered
"""
import argparse
import time

import lumek_cpp_module as m
from lumek import mnist_split, recall_at_k

from bench_hnsw import EFS, K, clustered, sweep_search  # this folder is on the path when the script runs
from bench_quant import qps_at

TYPES = ("MERGRAPH", "NSG", "HNSW")
TARGETS = (0.95, 0.99)  # the sweep starts at ef = k = 10, where MNIST is already near 0.95
M, L = 32, 200


def build(kind, base, metric):
    t0 = time.perf_counter()
    graph = m.Index(kind, base.shape[1], metric, M, L).build(base)
    return graph, time.perf_counter() - t0


def compare(title, base, queries, built):
    print(f"\n=== {title}: {base.shape[0]} x {base.shape[1]}, {queries.shape[0]} queries, L2 ===", flush=True)
    truth = m.Utils.calc_gt(base, queries, K, "L2")
    seconds, curves = {}, {}
    for kind in TYPES:
        graph, seconds[kind] = built[kind]
        curves.update(sweep_search(graph, base, queries, truth, "L2", kind))
    print(f"\n{title}: build time (2 threads) " + ", ".join(f"{k} {seconds[k]:.2f}s" for k in TYPES))
    print(f"  MERGRAPH / NSG {seconds['MERGRAPH'] / seconds['NSG']:.2f}x, "
          f"MERGRAPH / HNSW {seconds['MERGRAPH'] / seconds['HNSW']:.2f}x")
    for code in ("FP32", "SQ8"):
        for target in TARGETS:
            qps = {k: qps_at(curves[f"{k} {code}"], target) for k in TYPES}
            print(f"{title} {code}: QPS at recall@10 {target} (1 thread): " +
                  ", ".join(f"{k} {q:,.0f} ({where})" if q else f"{k} never reached"
                            for k, (q, where) in qps.items()))
            mq = qps["MERGRAPH"][0]
            for other in ("NSG", "HNSW"):
                oq = qps[other][0]
                if mq and oq:
                    print(f"  MERGRAPH / {other}: {mq / oq:.2f}x")


def inner_product(base, queries, built):
    print(f"\n=== inner product on unnormalised MNIST: {base.shape[0]} base, {queries.shape[0]} queries ===",
          flush=True)
    truth = m.Utils.calc_gt(base, queries, K, "IP")
    recalls = {}
    for kind in ("MERGRAPH", "NSG"):
        graph, seconds = built[kind]
        searcher = m.Searcher(graph, base, "IP", 0)
        recalls[kind] = []
        for ef in EFS:
            searcher.set_ef(ef)
            recalls[kind].append(recall_at_k(searcher.batch_search(queries, K, 1), truth))
        print(f"IP {kind} built in {seconds:.2f}s")
    print("ef    MERGRAPH  NSG     MERGRAPH - NSG")
    for i, ef in enumerate(EFS):
        a, b = recalls["MERGRAPH"][i], recalls["NSG"][i]
        print(f"{ef:4d}  {a:.4f}    {b:.4f}  {a - b:+.4f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--skip-clustered", action="store_true")
    args = ap.parse_args()
    base, queries = mnist_split(9000)
    sets = [("MNIST", base, queries)]
    if not args.skip_clustered:
        sets.append(("clustered", clustered(args.n, 128, seed=1), clustered(1000, 128, seed=2)))
    # Every graph is built before any search: a search's num_threads stays the OpenMP default for
    # the rest of the process, and the builds are to run on every core.
    built = {title: {kind: build(kind, data, "L2") for kind in TYPES} for title, data, _ in sets}
    built_ip = {kind: build(kind, base, "IP") for kind in ("MERGRAPH", "NSG")}
    for title, data, queries_of in sets:
        compare(title, data, queries_of, built[title])
    inner_product(base, queries, built_ip)


if __name__ == "__main__":
    main()
