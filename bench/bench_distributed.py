"""ShardedIndex on a local Ray instance against one GraphIndex built in one process, in one run.

Data: clustered float32 vectors (lumek.datasets.clustered), SHARDS x ROWS base rows written to a
.npy file and memory-mapped, so each build task reads only its own rows; plus --nq held-out queries.

1. Build: one process builds a GraphIndex over all rows with --threads threads; then a local Ray
   instance with --threads CPUs builds --shards shards, one task per shard with one thread each
   (two shards at a time on two CPUs). Printed: wall times and their ratio, peak resident memory of
   the single build and of every shard's build worker, the manifest's per-shard build seconds.
2. Search: recall@10 against exact ground truth and queries per second at --ef, for the single index
   on 1 and 2 threads and the sharded index on a Ray instance confined to 1 and 2 cores (CPU
   affinity set before Ray starts, so every Ray process inherits it; one single-threaded actor per
   shard). Each figure is the best of --repeat runs over all queries.

Every measurement runs in a fresh child process, so peak memory figures are its own.

Run (4 shards of 100,000 x 128 here; the default is 400,000 rows per shard):
    PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_distributed.py --rows 100000
"""
import argparse
import json
import multiprocessing as mp
import os
import shutil
import tempfile
import time
from pathlib import Path


def peak_rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def gib(b: float) -> str:
    return f"{b / 2**30:.2f} GiB"


def best_qps(search, nq: int, repeat: int):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = search()
        best = min(best, time.perf_counter() - t0)
    return nq / best, out


# ------------------------------------------------------------------ child processes

def single_build(args, data_path, save_path, out):
    import numpy as np
    from lumek import GraphIndex
    base = np.load(data_path, mmap_mode="r")
    t0 = time.perf_counter()
    index = GraphIndex(base.shape[1], "l2", args.graph, args.codes, M=args.M, L=args.L, threads=args.threads)
    index.add(base)
    seconds = time.perf_counter() - t0
    index.save(save_path)
    out.put({"seconds": seconds, "peak_rss": peak_rss()})


def single_search(args, save_path, query_path, truth_path, threads, out):
    import numpy as np
    from lumek import GraphIndex, recall_at_k
    index = GraphIndex.load(save_path, mmap=False)
    q, truth = np.load(query_path), np.load(truth_path)
    qps, (_, ids) = best_qps(lambda: index.search(q, 10, ef=args.ef, threads=threads), len(q), args.repeat)
    out.put({"qps": qps, "recall": recall_at_k(ids, truth, 10)})


def start_ray(cores):
    os.sched_setaffinity(0, set(range(cores)))
    import ray
    ray.init(num_cpus=cores, include_dashboard=False, logging_level="ERROR", log_to_driver=False)
    return ray


def sharded_build(args, data_path, storage, out):
    import numpy as np
    ray = start_ray(args.threads)
    from lumek.distributed import ShardedIndex, read_manifest
    source = np.load(data_path, mmap_mode="r")
    t0 = time.perf_counter()
    ShardedIndex.build(source, args.shards, storage, graph=args.graph, codes=args.codes, M=args.M, L=args.L,
                       cpus_per_shard=1, open=False)
    seconds = time.perf_counter() - t0
    man = read_manifest(storage)
    ray.shutdown()
    out.put({"seconds": seconds, "driver_peak_rss": peak_rss(), "shards": [s["build"] for s in man["shards"]]})


def sharded_search(args, storage, query_path, truth_path, cores, out):
    import numpy as np
    ray = start_ray(cores)
    from lumek import recall_at_k
    from lumek.distributed import ShardedIndex
    q, truth = np.load(query_path), np.load(truth_path)
    with ShardedIndex.open(storage, threads=1) as index:
        index.search(q[:100], 10, ef=args.ef)  # warm the actors
        qps, (_, ids) = best_qps(lambda: index.search(q, 10, ef=args.ef), len(q), args.repeat)
        rss = [ray.get(index.actors(i)[0].ready.remote())["rss_bytes"] for i in range(index.num_shards)]
    ray.shutdown()
    out.put({"qps": qps, "recall": recall_at_k(ids, truth, 10), "actor_rss": rss})


def run(fn, *a):
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    p = ctx.Process(target=fn, args=(*a, q))
    p.start()
    result = q.get()
    p.join()
    return result


# ------------------------------------------------------------------ main

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=400_000, help="rows per shard (default 400,000)")
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--nq", type=int, default=2000, help="held-out queries")
    parser.add_argument("--graph", default="HNSW")
    parser.add_argument("--codes", default="sq8")
    parser.add_argument("-M", type=int, default=16)
    parser.add_argument("-L", type=int, default=100)
    parser.add_argument("--ef", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2, help="cores for the builds")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workdir", default=None, help="where data and indexes go (default: a temp dir)")
    args = parser.parse_args()

    import numpy as np
    import lumek_cpp_module as m
    from lumek.datasets import clustered

    work = Path(args.workdir or tempfile.mkdtemp(prefix="bench-distributed-"))
    work.mkdir(parents=True, exist_ok=True)
    n = args.rows * args.shards
    print(f"data: {args.shards} shards x {args.rows:,} rows = {n:,} x {args.dim} clustered vectors, "
          f"{args.nq} queries; {args.graph} M {args.M} L {args.L}, {args.codes}, ef {args.ef}; "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
    everything = clustered(n + args.nq, args.dim, clusters=100, seed=1)
    data_path, query_path, truth_path = work / "base.npy", work / "queries.npy", work / "truth.npy"
    np.save(data_path, everything[:n])
    queries = np.ascontiguousarray(everything[n:])
    np.save(query_path, queries)
    t0 = time.perf_counter()
    truth = m.Utils.calc_gt(np.load(data_path, mmap_mode="r"), queries, 10, "L2").reshape(len(queries), -1)
    np.save(truth_path, truth.astype(np.int64))
    del everything
    print(f"ground truth: {time.perf_counter() - t0:.1f} s")

    single = run(single_build, args, str(data_path), str(work / "single"))
    print(f"\nsingle-process build ({args.threads} threads): {single['seconds']:.1f} s, peak {gib(single['peak_rss'])}")
    sharded = run(sharded_build, args, str(data_path), str(work / "sharded"))
    print(f"sharded build ({args.shards} tasks, {args.threads} Ray CPUs, 1 thread each): {sharded['seconds']:.1f} s "
          f"wall = {sharded['seconds'] / single['seconds']:.2f} x the single build; driver peak "
          f"{gib(sharded['driver_peak_rss'])}")
    for i, s in enumerate(sharded["shards"]):
        print(f"  shard {i}: {s['seconds']:.1f} s in its task, worker peak {gib(s['peak_rss_bytes'])}")
    per_shard = [s["seconds"] for s in sharded["shards"]]

    print(f"\nsearch, {args.nq} queries, k 10, ef {args.ef}:")
    rows = []
    for threads in (1, 2):
        r = run(single_search, args, str(work / "single"), str(query_path), str(truth_path), threads)
        rows.append((f"single index, {threads} thread(s)", r))
    for cores in (1, 2):
        r = run(sharded_search, args, str(work / "sharded"), str(query_path), str(truth_path), cores)
        rows.append((f"{args.shards} shards, Ray on {cores} core(s)", r))
    base_qps = rows[0][1]["qps"]
    for name, r in rows:
        extra = f", actor RSS {', '.join(gib(x) for x in r['actor_rss'])}" if "actor_rss" in r else ""
        print(f"  {name:32s} recall@10 {r['recall']:.4f}  {r['qps']:9.0f} QPS  "
              f"({r['qps'] / base_qps:.2f} x single 1 thread){extra}")

    summary = {"args": vars(args), "single_build": single, "sharded_build": sharded,
               "search": {name: r for name, r in rows}, "per_shard_seconds": per_shard}
    (work / "results.json").write_text(json.dumps(summary, indent=1))
    print(f"\nresults: {work / 'results.json'}")
    if args.workdir is None:
        for p in ("single", "sharded", "base.npy"):
            shutil.rmtree(work / p, ignore_errors=True) if (work / p).is_dir() else (work / p).unlink()


if __name__ == "__main__":
    main()
