"""Graph construction benchmark: NN-descent (the KNN builder).

  (a) MNIST base set (first 9,000 images, both cores): the last printed NN-descent recall and the
      KNN build time against an exact brute-force 64-NN graph from Utils.calc_gt in the same run,
      over several rounds (the median ratio is printed last).
  (b) Clustered synthetic data (100 Gaussian clusters, 128 dimensions) at two sizes: build time,
      final recall, and the scaling exponent of the build time.

Searching the KNN graph against the NSG graph (recall@10 against QPS, build times) is a run of
lumek-bench: `python bench/presets.py knn-nsg`.

Run from the repository root after building (see README):
  PYTHONPATH=build/test-release:python python3 bench/bench_build.py                 # both parts
  PYTHONPATH=build/test-release:python python3 bench/bench_build.py --parts a --repeat 7       # more rounds of (a)
  PYTHONPATH=build/test-release:python python3 bench/bench_build.py --parts b --sizes 20000 80000
"""
import argparse
import math
import os
import re
import statistics
import sys
import tempfile
import time


import lumek_cpp_module as m
from lumek import mnist_split
from lumek.datasets import clustered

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


def part_a(base, repeat):
    print(f"== (a) MNIST base set, 9,000 x 784, L2, all cores, {repeat} rounds (KNN build, then brute force)")
    ratios = []
    for r in range(repeat):
        cpu = []
        _, t_knn, text = captured(lambda: m.Index("KNN", base.shape[1], "L2").build(base), cpu)
        _, t_exact, _ = captured(lambda: m.Utils.calc_gt(base, base, 65, "L2"), cpu)
        ratios.append(t_exact / t_knn)
        print(f"round {r + 1}: last printed NN-descent recall {last_recall(text):.4f}; KNN build (NN-descent) "
              f"{t_knn:.2f} s (CPU {cpu[0]:.2f} s), exact 64-NN by Utils.calc_gt {t_exact:.2f} s (CPU {cpu[1]:.2f} s): "
              f"brute force / NN-descent = {ratios[-1]:.2f} (CPU {cpu[1] / cpu[0]:.2f})")
    print(f"brute force / NN-descent build time, median of {repeat}: {statistics.median(ratios):.2f} "
          f"(rounds: {', '.join(f'{x:.2f}' for x in ratios)})")


def part_b(sizes):
    print(f"== (b) clustered synthetic data, 100 clusters x 128 dimensions, L2, all cores")
    times, cpu = [], []
    for n in sizes:
        data = clustered(n, 128, clusters=100, seed=n, spread=3.0)
        _, seconds, text = captured(lambda: m.Index("KNN", 128, "L2").build(data), cpu)
        times.append(seconds)
        print(f"n = {n}: build {seconds:.2f} s (CPU {cpu[-1]:.2f} s), final recall {last_recall(text):.4f}")
        del data
    for i in range(1, len(sizes)):
        size = sizes[i] / sizes[i - 1]
        wall, work = times[i] / times[i - 1], cpu[i] / cpu[i - 1]
        print(f"size ratio {size:.2f}: time ratio {wall:.2f}, scaling exponent {math.log(wall) / math.log(size):.2f} "
              f"(CPU time ratio {work:.2f}, exponent {math.log(work) / math.log(size):.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--parts", nargs="+", default=["a", "b"], choices=["a", "b"])
    parser.add_argument("--sizes", nargs="+", type=int, default=[100_000, 400_000])
    parser.add_argument("--repeat", type=int, default=5, help="rounds of part (a); the machine may be shared")
    args = parser.parse_args()
    print("command:", " ".join([os.path.basename(sys.executable)] + sys.argv))
    if "a" in args.parts:
        base, _ = mnist_split(9000)
        part_a(base, args.repeat)
    if "b" in args.parts:
        part_b(args.sizes)


if __name__ == "__main__":
    main()
