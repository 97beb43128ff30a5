"""A living GraphIndex against fresh builds, in one run: insertion speed, search speed while
another thread inserts, and memory after removal and compaction.

Base: the first 9,000 MNIST test images; queries: the last 1,000 (784-d). Every index is
M 32, L 300 with SQ8 codes, searched at ef 64.

1. Insert throughput: vectors per second of GraphIndex.add into an index built over the first
   6,000 (the last 3,000 inserted, 2 threads), against the build throughput of the same graph
   type over all 9,000 from scratch (2 threads), for HNSW and NSG. Recall@10 of the grown index
   and of the fresh build beside it.
2. Search while inserting: QPS of one search thread on the 6,000-vector index as built (the
   searcher), once changed (the living index) when quiet, and while a second thread inserts the
   last 3,000 (one thread, batches of 50).
3. Memory: resident bytes a process gains for (a) a build over all 9,000, 30% removed and
   compacted, against (b) a fresh build over the 6,300 left, made living the same way, and (c) a
   fresh build over them left as built (graph and searcher); each in its own process. The native
   arrays' own count (LivingIndex.memory_bytes) is printed for (a) and (b).

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_living.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import gc  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import lumek_cpp_module as m  # noqa: E402
from lumek import GraphIndex, mnist_split, recall_at_k  # noqa: E402

K, EF, FIRST = 10, 64, 6000
REMOVE_SHARE = 0.3


def rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmRSS")


def recall(index, queries, truth):
    return recall_at_k(index.search(queries, K, ef=EF)[1], truth, K)


def throughput(graph, base, queries, truth):
    t0 = time.perf_counter()
    fresh = GraphIndex(base.shape[1], "l2", graph, "sq8")
    fresh.add(base, threads=2)
    build_rate = len(base) / (time.perf_counter() - t0)
    grown = GraphIndex(base.shape[1], "l2", graph, "sq8")
    grown.add(base[:FIRST], threads=2)
    t0 = time.perf_counter()
    grown.add(base[FIRST:], threads=2)
    insert_rate = (len(base) - FIRST) / (time.perf_counter() - t0)
    print(f"{graph}: build {build_rate:.0f} vectors/s, insert {insert_rate:.0f} vectors/s, "
          f"ratio {insert_rate / build_rate:.2f}; recall@{K} at ef {EF}: fresh "
          f"{recall(fresh, queries, truth):.4f}, grown {recall(grown, queries, truth):.4f}", flush=True)
    return insert_rate / build_rate


def search_while_inserting(base, queries):
    index = GraphIndex(base.shape[1], "l2", "HNSW", "sq8")
    index.add(base[:FIRST], threads=2)

    def qps():
        t0 = time.perf_counter()
        index.search(queries, K, ef=EF, threads=1)
        return len(queries) / (time.perf_counter() - t0)

    built = float(np.median([qps() for _ in range(5)]))
    index.add(base[FIRST:FIRST + 1])  # becomes living before timing: both runs below search the same code
    quiet = float(np.median([qps() for _ in range(5)]))
    print(f"search QPS (1 thread) of the index as built {built:.0f}, once changed (living, quiet) {quiet:.0f}, "
          f"ratio {quiet / built:.2f}", flush=True)
    done = threading.Event()

    def insert():
        for s in range(FIRST + 1, len(base), 50):
            index.add(base[s:s + 50], threads=1)
        done.set()

    writer = threading.Thread(target=insert)
    writer.start()
    busy = []
    while not done.is_set():
        busy.append(qps())
    writer.join()
    loaded = float(np.median(busy))
    print(f"search QPS (1 thread): quiet {quiet:.0f}, while another thread inserts {loaded:.0f} "
          f"({len(busy)} rounds), ratio {loaded / quiet:.2f}", flush=True)
    return loaded / quiet


def memory_case(case):
    """Runs in a child process: prints the resident bytes gained and the native count."""
    base, _ = mnist_split(9000)
    rng = np.random.default_rng(3)
    gone = rng.choice(len(base), size=int(len(base) * REMOVE_SHARE), replace=False)
    keep = np.setdiff1d(np.arange(len(base)), gone)
    gc.collect()
    before = rss()
    if case == "compacted":
        index = GraphIndex(base.shape[1], "l2", "HNSW", "sq8")
        index.add(base)
        index.remove(gone)
        index.compact()
    else:
        index = GraphIndex(base.shape[1], "l2", "HNSW", "sq8")
        index.add(base[keep], keep)
        if case == "fresh":
            index._make_living()
    gc.collect()
    native = index._living.memory_bytes if index._living is not None else 0
    print(json.dumps({"rss": rss() - before, "native": native, "live": len(index)}))


def memory():
    out = {}
    for case in ("compacted", "fresh", "built"):
        proc = subprocess.run([sys.executable, __file__, "--memory", case], capture_output=True, text=True,
                              check=True, env=os.environ)
        out[case] = json.loads(proc.stdout.strip().splitlines()[-1])
    c, f = out["compacted"], out["fresh"]
    print(f"memory after removing {REMOVE_SHARE:.0%} and compacting ({c['live']} live) vs a fresh build of them "
          f"({f['live']}): resident {c['rss'] / 2**20:.1f} MiB vs {f['rss'] / 2**20:.1f} MiB, ratio "
          f"{c['rss'] / f['rss']:.3f}; native arrays {c['native'] / 2**20:.1f} MiB vs {f['native'] / 2**20:.1f} MiB, "
          f"ratio {c['native'] / f['native']:.3f}; a fresh build never changed (its searcher) "
          f"{out['built']['rss'] / 2**20:.1f} MiB resident, ratio {c['rss'] / out['built']['rss']:.3f}", flush=True)


def main():
    base, queries = mnist_split(9000)
    truth = m.Utils.calc_gt(base, queries, K, "L2")
    for graph in ("HNSW", "NSG"):
        throughput(graph, base, queries, truth)
    search_while_inserting(base, queries)
    memory()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--memory":
        memory_case(sys.argv[2])
    else:
        main()
