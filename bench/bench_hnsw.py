"""HNSW build and search against faiss-cpu's HNSW index, measured in one run.

Data: 100,000 clustered vectors of 128 dimensions (100 Gaussian clusters) and 1,000 held-out
queries from the same clusters, L2. lumek builds with Index M = 32 (index M 16) and L = 200;
faiss with IndexHNSWFlat(d, 16) and efConstruction 200. Both build on two threads, each in a
fresh subprocess that also reports its peak resident size; both search on one thread over an
ef sweep (plain search, no re-ranking). lumek searches with its FP32 (level 0) and SQ8 (level 1)
searchers. Figures are ratios to faiss measured in the same run: build time, and queries per
second at recall@10 0.95 (interpolated along the sweep).

Run:   PYTHONPATH=build/test-release:python .venv-bench/bin/python bench/bench_hnsw.py
Needs: pip install faiss-cpu (into the environment that runs the script)
Options: --n 100000 --dim 128 --queries 1000
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_foundation import best_of  # this folder is on the path when the script runs

K = 10
REPEAT = 3
EFS = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256)


def clustered(n, dim, seed, centres=100):
    rng = np.random.default_rng(seed)
    c = np.random.default_rng(99).standard_normal((centres, dim)).astype(np.float32) * 3
    return (c[rng.integers(0, centres, n)] + rng.standard_normal((n, dim))).astype(np.float32)


def peak_rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def build_child(which, data_path, out_path):
    """Runs in a subprocess: builds one index on two threads, saves it, reports time and memory."""
    data = np.load(data_path)
    before = peak_rss_bytes()
    if which == "lumek":
        import lumek_cpp_module as m

        t0 = time.perf_counter()
        graph = m.Index("HNSW", data.shape[1], "L2", 32, 200).build(data)
        seconds = time.perf_counter() - t0
        peak = peak_rss_bytes()
        graph.save(out_path)
    else:
        import faiss

        faiss.omp_set_num_threads(2)
        t0 = time.perf_counter()
        index = faiss.IndexHNSWFlat(data.shape[1], 16)
        index.hnsw.efConstruction = 200
        index.add(data)
        seconds = time.perf_counter() - t0
        peak = peak_rss_bytes()
        faiss.write_index(index, out_path)
    print("RESULT " + json.dumps({"seconds": seconds, "peak": peak, "before": before, "data": data.nbytes}))


def run_build(which, data_path, out_path):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, __file__, "--child", which, data_path, out_path], env=env,
                          capture_output=True, text=True, check=True)
    line = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    args = ap.parse_args()

    import faiss
    import lumek_cpp_module as m
    from lumek import recall_at_k
    from bench_quant import qps_at  # this folder is on the path when the script runs

    base = clustered(args.n, args.dim, seed=1)
    queries = clustered(args.queries, args.dim, seed=2)
    truth = m.Utils.calc_gt(base, queries, K, "L2")
    print(f"data: {args.n} x {args.dim} clustered, {args.queries} queries, L2; "
          f"lumek Index M 32 / L 200, faiss HNSW M 16 / efConstruction 200")

    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "base.npy")
        np.save(data_path, base)
        built = {}
        for which in ("faiss", "lumek"):
            built[which] = run_build(which, data_path, os.path.join(tmp, which))
        graph = m.Graph(os.path.join(tmp, "lumek"))
        findex = faiss.read_index(os.path.join(tmp, "faiss"))

    mb = 1 << 20
    for which, r in built.items():
        print(f"{which} build (2 threads): {r['seconds']:.2f}s; peak resident {r['peak'] / mb:.0f} MiB "
              f"({r['peak'] / r['data']:.2f}x the data, {(r['peak'] - r['before']) / r['data']:.2f}x the data "
              f"above the resident size before the build; data {r['data'] / mb:.0f} MiB)")
    print(f"build time ratio lumek / faiss: {built['lumek']['seconds'] / built['faiss']['seconds']:.3f}")

    curves = sweep_search(graph, base, queries, truth)
    faiss.omp_set_num_threads(1)
    curves["faiss HNSW"] = []
    for ef in EFS:
        findex.hnsw.efSearch = ef
        t = best_of(lambda: findex.search(queries, K), REPEAT)
        recall = recall_at_k(findex.search(queries, K)[1], truth)
        curves["faiss HNSW"].append((ef, recall, len(queries) / t))
        print(f"faiss HNSW  ef {ef:4d}: recall@10 {recall:.4f}, {len(queries) / t:9,.0f} QPS")

    base_qps, where = qps_at(curves["faiss HNSW"], 0.95)
    print(f"QPS at recall@10 0.95, one thread: faiss HNSW {base_qps:,.0f} ({where})")
    for name, pts in curves.items():
        if name != "faiss HNSW":
            qps, where = qps_at(pts, 0.95)
            ratio = f"{qps / base_qps:.2f}x faiss" if qps and base_qps else "no ratio"
            print(f"  {name}: {qps or float('nan'):,.0f} ({where}), {ratio}")


def sweep_search(graph, base, queries, truth, metric="L2", label="lumek HNSW"):
    """{name: [(ef, recall@10, QPS)]} for the FP32 and SQ8 searchers (one thread) over EFS."""
    import lumek_cpp_module as m
    from lumek import recall_at_k

    curves = {}
    for level, code in ((0, "FP32"), (1, "SQ8")):
        name = f"{label} {code}"
        searcher = m.Searcher(graph, base, metric, level)
        curves[name] = []
        for ef in EFS:
            searcher.set_ef(ef)
            t = best_of(lambda: searcher.batch_search(queries, K, 1), REPEAT)
            recall = recall_at_k(searcher.batch_search(queries, K, 1), truth)
            curves[name].append((ef, recall, len(queries) / t))
            print(f"{name} ef {ef:4d}: recall@10 {recall:.4f}, {len(queries) / t:9,.0f} QPS")
    return curves

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        build_child(*sys.argv[2:5])
    else:
        main()
