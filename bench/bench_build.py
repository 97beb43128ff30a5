"""Graph construction benchmark: NN-descent (the KNN builder) and the NSG builder.

  (a) MNIST base set (first 9,000 images, both cores): the last printed NN-descent recall and the
      KNN build time against an exact brute-force 64-NN graph from Utils.calc_gt in the same run,
      over several rounds (the median ratio is printed last).
  (b) Clustered synthetic data (100 Gaussian clusters, 128 dimensions) at two sizes: build time,
      final recall, and the scaling exponent of the build time.
  (c) MNIST split, FP32 Searcher, one thread: recall@10 and queries per second over an ef sweep on
      the KNN graph and on the NSG graph (M = 32, L = 300), and the NSG build time against the KNN
      build time. Skipped while the module has no Searcher.

Run from the repository root after building (see README):
  PYTHONPATH=build/dev:python python3 bench/bench_build.py                 # all parts
  PYTHONPATH=build/dev:python python3 bench/bench_build.py --parts a c --sizes 20000 80000
  PYTHONPATH=build/dev:python python3 bench/bench_build.py --parts a --repeat 7       # more rounds of (a)
"""
import argparse
import math
import os
import re
import statistics
import sys
import tempfile
import time

import numpy as np

import lumek_cpp_module as m
from lumek import mnist_split, recall_at_k

RECALL = re.compile(r"NNDescent iter: \[\d+/\d+\], recall: (\d+\.\d+)")


def captured(fn, cpu=None):
    """Runs fn() while the process's standard output goes to a file; echoes what was printed
    and returns (result, wall seconds, printed text). If `cpu` is a list, the process CPU
    seconds of the call are appended to it (the machine may be shared: CPU time shows the work
    done whatever else runs)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            start, start_cpu = time.perf_counter(), time.process_time()
            result = fn()
            seconds = time.perf_counter() - start
            if cpu is not None:
                cpu.append(time.process_time() - start_cpu)
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        text = tmp.read()
    print(text, end="")
    return result, seconds, text


def last_recall(text):
    return float(RECALL.findall(text)[-1])


def clustered(n, dim, clusters, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=3.0, size=(clusters, dim)).astype(np.float32)
    labels = rng.integers(0, clusters, n)
    return (centres[labels] + rng.normal(size=(n, dim)).astype(np.float32)).astype(np.float32)


def part_a(base, repeat):
    print(f"== (a) MNIST base set, 9,000 x 784, L2, all cores, {repeat} rounds (KNN build, then brute force)")
    ratios, rounds = [], []
    for r in range(repeat):
        cpu = []
        graph, t_knn, text = captured(lambda: m.Index("KNN", base.shape[1], "L2").build(base), cpu)
        _, t_exact, _ = captured(lambda: m.Utils.calc_gt(base, base, 65, "L2"), cpu)
        ratios.append(t_exact / t_knn)
        rounds.append(t_knn)
        print(f"round {r + 1}: last printed NN-descent recall {last_recall(text):.4f}; KNN build (NN-descent) "
              f"{t_knn:.2f} s (CPU {cpu[0]:.2f} s), exact 64-NN by Utils.calc_gt {t_exact:.2f} s (CPU {cpu[1]:.2f} s): "
              f"brute force / NN-descent = {ratios[-1]:.2f} (CPU {cpu[1] / cpu[0]:.2f})")
    print(f"brute force / NN-descent build time, median of {repeat}: {statistics.median(ratios):.2f} "
          f"(rounds: {', '.join(f'{x:.2f}' for x in ratios)})")
    return graph, statistics.median(rounds)


def part_b(sizes):
    print(f"== (b) clustered synthetic data, 100 clusters x 128 dimensions, L2, all cores")
    times, cpu = [], []
    for n in sizes:
        data = clustered(n, 128, 100, seed=n)
        _, seconds, text = captured(lambda: m.Index("KNN", 128, "L2").build(data), cpu)
        times.append(seconds)
        print(f"n = {n}: build {seconds:.2f} s (CPU {cpu[-1]:.2f} s), final recall {last_recall(text):.4f}")
        del data
    for i in range(1, len(sizes)):
        size = sizes[i] / sizes[i - 1]
        wall, work = times[i] / times[i - 1], cpu[i] / cpu[i - 1]
        print(f"size ratio {size:.2f}: time ratio {wall:.2f}, scaling exponent {math.log(wall) / math.log(size):.2f} "
              f"(CPU time ratio {work:.2f}, exponent {math.log(work) / math.log(size):.2f})")


def sweep(name, graph, base, queries, truth, efs):
    searcher = m.Searcher(graph, base, "L2", 0)
    rows = []
    for ef in efs:
        searcher.set_ef(ef)
        searcher.batch_search(queries[:100], 10, num_threads=1)  # warm-up
        start = time.perf_counter()
        found = searcher.batch_search(queries, 10, num_threads=1)
        seconds = time.perf_counter() - start
        rows.append((ef, recall_at_k(found, truth, 10), len(queries) / seconds))
        print(f"{name:4s} ef {ef:4d}: recall@10 {rows[-1][1]:.4f}  QPS {rows[-1][2]:9.0f}")
    return rows


def part_c(base, queries, knn_graph, t_knn):
    print("== (c) MNIST split: 9,000 base, 1,000 queries, FP32 Searcher, one thread")
    if not hasattr(m, "Searcher"):
        print("skipped: this build of the module has no Searcher")
        return
    nsg_graph, t_nsg, _ = captured(lambda: m.Index("NSG", base.shape[1], "L2").build(base))
    print(f"NSG build {t_nsg:.2f} s, KNN build {t_knn:.2f} s: NSG / KNN = {t_nsg / t_knn:.2f}")
    truth = m.Utils.calc_gt(base, queries, 10, "L2")
    knn = sweep("KNN", knn_graph, base, queries, truth, [32, 64, 128])
    nsg = sweep("NSG", nsg_graph, base, queries, truth, [10, 16, 24, 32, 48, 64, 96, 128])
    target = 0.95
    reach = [r for r in nsg if r[1] >= target]
    if not reach:
        print(f"NSG does not reach recall@10 {target} in this sweep")
        return
    ef, rec, qps = reach[0]
    knn_reach = [r for r in knn if r[1] >= target]
    if knn_reach:
        kef, krec, kqps = knn_reach[0]
        print(f"recall@10 >= {target}: NSG ef {ef} ({rec:.4f}, {qps:.0f} QPS) vs KNN ef {kef} "
              f"({krec:.4f}, {kqps:.0f} QPS): NSG / KNN QPS = {qps / kqps:.2f}")
    else:
        best = max(knn, key=lambda r: r[1])
        print(f"recall@10 >= {target}: NSG ef {ef} ({rec:.4f}, {qps:.0f} QPS); KNN reaches at most "
              f"{best[1]:.4f} (ef {best[0]}, {best[2]:.0f} QPS)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--parts", nargs="+", default=["a", "b", "c"], choices=["a", "b", "c"])
    parser.add_argument("--sizes", nargs="+", type=int, default=[100_000, 400_000])
    parser.add_argument("--repeat", type=int, default=5, help="rounds of part (a); the machine may be shared")
    args = parser.parse_args()
    print("command:", " ".join([os.path.basename(sys.executable)] + sys.argv))
    base, queries = mnist_split(9000)
    knn_graph, t_knn = None, None
    if "a" in args.parts or "c" in args.parts:
        knn_graph, t_knn = part_a(base, args.repeat)
    if "b" in args.parts:
        part_b(args.sizes)
    # Last: single-threaded searches set the OpenMP thread count for the rest of the process.
    if "c" in args.parts:
        part_c(base, queries, knn_graph, t_knn)


if __name__ == "__main__":
    main()
