"""Level 4's walk against its scoring kernel, one search thread: for each ef, the walk's time per
scored code (walks taking turns, as a batch search runs them) against the kernel streaming over
contiguous groups of the same sub-spaces, and the kernel's own calls inside the walk (each timed
between fences, its waits for the node's block included) against the same kernel on contiguous
groups timed the same way.

  PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_walk_kernel.py [mnist|clustered]
      [--base B.npy --query Q.npy] [--graph NSG] [-M 16] [--entry-points 128] [--ef 16,64,128]

Data: the MNIST split (default), the clustered set of bench_fastscan.py, or any vector files
lumek.io reads (--base / --query). The graph is built with two threads before anything is timed."""
import argparse

import numpy as np

import lumek_cpp_module as m
from lumek import datasets
from lumek.io import read_vectors

from bench_common import walk_against_kernel  # this folder is on the path when the script runs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("dataset", nargs="?", default="mnist", choices=["mnist", "clustered"])
    ap.add_argument("--base")
    ap.add_argument("--query")
    ap.add_argument("--graph", default="NSG", choices=["NSG", "HNSW", "KNN"])
    ap.add_argument("-M", type=int, default=16)
    ap.add_argument("--entry-points", type=int, default=0)
    ap.add_argument("--ef", default="16,64,128")
    args = ap.parse_args()
    if args.base:
        base, queries = read_vectors(args.base), read_vectors(args.query)
    elif args.dataset == "mnist":
        base, queries = datasets.mnist_split()
    else:
        base = datasets.clustered(100000, 128, clusters=256, seed=1, centres_seed=7)
        queries = datasets.clustered(1000, 128, clusters=256, seed=2, centres_seed=7)
    base = np.ascontiguousarray(base, dtype=np.float32)
    queries = np.ascontiguousarray(queries, dtype=np.float32)

    m.set_omp_num_threads(2)
    graph = m.Index(args.graph, base.shape[1], "L2", args.M, 200).build(base)
    extra = {"entry_points": args.entry_points} if args.entry_points else {}
    searcher = m.Searcher(graph, base, "L2", 4, **extra)
    m.set_omp_num_threads(1)
    print(f"{base.shape[0]:,} x {base.shape[1]}, {args.graph} M{args.M}"
          f"{f', {args.entry_points} entry points' if args.entry_points else ''}, kernels at {m._testing.active_isa()}")
    for ef in (int(e) for e in args.ef.split(",")):
        searcher.set_ef(ef)
        w = walk_against_kernel(searcher, queries)
        print(f"ef {ef}: {w['codes_per_query']:.0f} codes scored per query ({w['subspaces']} sub-spaces); "
              f"walk {w['walk']:.2f} ns per scored code, streamed kernel {w['stream']:.2f} ns "
              f"({w['walk'] / w['stream']:.2f}x); kernel inside the walk {w['inside']:.2f} ns, timed the same "
              f"way on contiguous groups {w['fenced']:.2f} ns ({w['inside'] / w['fenced']:.2f}x)")


if __name__ == "__main__":
    main()
