"""HNSW build and search against faiss-cpu's HNSW index, measured in one run.

Data: 100,000 clustered vectors of 128 dimensions (100 Gaussian clusters) and 1,000 held-out
queries from the same clusters, L2. lumek builds with Index M = 32 (index M 16) and L = 200;
faiss with IndexHNSWFlat(d, 16) and efConstruction 200. Both build on two threads, each in a
fresh subprocess that also reports its peak resident size; both search on one thread over an
ef sweep. lumek searches at level 0 (FP32) and level 1 (SQ8) when the module has it.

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

K = 10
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


def timed(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def at_recall(points, target=0.95):
    """QPS at a recall target, interpolated (log QPS) between the two sweep points around it."""
    points = sorted(points)
    for (r0, q0), (r1, q1) in zip(points, points[1:]):
        if r0 < target <= r1:
            w = (target - r0) / (r1 - r0)
            return float(np.exp(np.log(q0) + w * (np.log(q1) - np.log(q0))))
    if points and points[0][0] >= target:
        return points[0][1]
    return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    args = ap.parse_args()

    import faiss
    import lumek_cpp_module as m
    from lumek import recall_at_k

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

    curves = {}
    faiss.omp_set_num_threads(1)
    curves["faiss"] = []
    for ef in EFS:
        findex.hnsw.efSearch = ef
        t, (_, ids) = timed(lambda: findex.search(queries, K))
        curves["faiss"].append((recall_at_k(ids, truth), len(queries) / t))
        print(f"faiss     ef {ef:4d}: recall@10 {curves['faiss'][-1][0]:.4f}, {curves['faiss'][-1][1]:9,.0f} QPS")

    for level, name in ((0, "lumek FP32"), (1, "lumek SQ8")):
        try:
            searcher = m.Searcher(graph, base, "L2", level)
            searcher.set_ef(EFS[0])
            searcher.batch_search(queries[:1], K, 1)
        except Exception as exc:  # a level the module does not offer yet
            print(f"{name}: not available ({exc})")
            continue
        curves[name] = []
        for ef in EFS:
            searcher.set_ef(ef)
            t, ids = timed(lambda: searcher.batch_search(queries, K, 1))
            curves[name].append((recall_at_k(ids, truth), len(queries) / t))
            print(f"{name:10s} ef {ef:4d}: recall@10 {curves[name][-1][0]:.4f}, {curves[name][-1][1]:9,.0f} QPS")

    base_qps = at_recall(curves["faiss"])
    print(f"faiss QPS at recall@10 0.95 (1 thread): {base_qps:,.0f}")
    for name, pts in curves.items():
        if name == "faiss":
            continue
        qps = at_recall(pts)
        print(f"{name} QPS at recall@10 0.95 (1 thread): {qps:,.0f}, {qps / base_qps:.2f}x faiss")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        build_child(*sys.argv[2:5])
    else:
        main()
