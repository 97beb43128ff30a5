"""Builds at scale: every graph type on 1,000,000 x 128 clustered float vectors (L2) and on
1,000,000 x 96 unit vectors (IP), one build per child process, reporting build time, peak
resident memory above the input data (as a multiple of the data size), graph file size, and
recall@10 / single-thread QPS at ef 64 for FP32 and SQ8.

  PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_scale.py \
      [--n 1000000] [--sets clustered,unit] [--graphs HNSW,NSG,KNN,MERGRAPH] [--out DIR]

Peak memory is the child's VmHWM minus its resident size just before the build (the input data
is already loaded then), so the figure is what the build itself needs."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, os, sys, time
import numpy as np
import lumek_cpp_module as m
from lumek import recall_at_k

def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0

data_path, query_path, truth_path, kind, metric, graph_path = sys.argv[1:7]
base = np.load(data_path)
queries = np.load(query_path)
truth = np.load(truth_path)
before = rss("VmRSS:")
t0 = time.perf_counter()
params = {"KNN": {}, "NSG": {"M": 32, "L": 100}, "HNSW": {"M": 32, "L": 200}, "MERGRAPH": {"M": 32, "L": 100}}[kind]
graph = m.Index(kind, base.shape[1], metric, **params).build(base)
build = time.perf_counter() - t0
peak = rss("VmHWM:") - before
graph.save(graph_path)
out = {"build_s": build, "peak_above_input_bytes": peak, "graph_bytes": os.path.getsize(graph_path)}
for level, name in ((0, "fp32"), (1, "sq8")):
    s = m.Searcher(graph, base, metric, level)
    s.set_ef(64)
    s.batch_search_rerank(queries[:50], base, 10, 64, 1)
    t0 = time.perf_counter()
    ids = s.batch_search_rerank(queries, base, 10, 64, 1)
    out[name] = {"recall@10": recall_at_k(ids, truth, 10), "qps_1_thread": len(queries) / (time.perf_counter() - t0)}
    del s
print("RESULT " + json.dumps(out))
"""


def make_set(name, n, seed=7):
    rng = np.random.default_rng(seed)
    if name == "clustered":
        centres = rng.normal(scale=3.0, size=(1000, 128)).astype(np.float32)
        x = centres[rng.integers(0, 1000, n + 1000)] + rng.standard_normal((n + 1000, 128), dtype=np.float32)
        return x[:n], x[n:], "L2"
    x = rng.standard_normal((n + 1000, 96), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x[:n], x[n:], "IP"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--sets", default="clustered,unit")
    ap.add_argument("--graphs", default="HNSW,NSG,KNN,MERGRAPH")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    import lumek_cpp_module as m

    work = args.out or tempfile.mkdtemp(prefix="lumek-scale-")
    os.makedirs(work, exist_ok=True)
    results = []
    for set_name in args.sets.split(","):
        base, queries, metric = make_set(set_name, args.n)
        paths = {k: os.path.join(work, f"{set_name}-{k}.npy") for k in ("base", "queries", "truth")}
        np.save(paths["base"], base)
        np.save(paths["queries"], queries)
        np.save(paths["truth"], m.Utils.calc_gt(base, queries, 10, metric))
        data_bytes = base.nbytes
        del base
        for kind in args.graphs.split(","):
            graph_path = os.path.join(work, f"{set_name}-{kind}.graph")
            p = subprocess.run([sys.executable, "-c", CHILD, paths["base"], paths["queries"], paths["truth"], kind,
                                metric, graph_path], capture_output=True, text=True)
            line = [l for l in p.stdout.splitlines() if l.startswith("RESULT ")]
            if p.returncode != 0 or not line:
                print(f"{set_name} {kind}: failed\n{p.stderr[-2000:]}", flush=True)
                continue
            r = json.loads(line[0][7:])
            r.update(set=set_name, graph=kind, n=args.n, data_bytes=data_bytes,
                     peak_multiple=r["peak_above_input_bytes"] / data_bytes)
            results.append(r)
            print(f"{set_name:9s} {kind:8s} build {r['build_s']:7.1f} s  peak above input "
                  f"{r['peak_multiple']:.2f}x data  graph {r['graph_bytes'] / 2**20:7.1f} MiB  "
                  f"FP32 recall {r['fp32']['recall@10']:.4f} {r['fp32']['qps_1_thread']:7.0f} QPS  "
                  f"SQ8 recall {r['sq8']['recall@10']:.4f} {r['sq8']['qps_1_thread']:7.0f} QPS", flush=True)
            os.remove(graph_path)
    with open(os.path.join(work, "scale.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(f"results: {os.path.join(work, 'scale.json')}")


if __name__ == "__main__":
    main()
