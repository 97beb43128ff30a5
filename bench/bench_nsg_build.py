"""NSG build time against faiss-cpu's NSG32 (a black-box baseline, optional) measured in the same run.

For each data set and thread count: lumek's NSG build time (NN-descent included) and faiss
IndexNSGFlat(d, 32) built through index_factory("NSG32") with its default settings, each build in
a child process of its own, alternating, over several rounds; then recall@10 of both graphs at a
few search pool sizes, so that the times compare graphs of similar quality. Both build with the
same settings: NN-descent K 64, S 10, R 100, L 114, 10 rounds, then R 32, C 132 and faiss's own
construction pool L (read from faiss; --L sets lumek's).

  (a) MNIST split: the first 9,000 images as base, the other 1,000 as queries.
  (b) clustered: 100,000 x 128 around 256 Gaussian centres (lumek.datasets.clustered), with
      1,000 queries drawn around the same centres.

With several --modules (directories holding a built lumek_cpp_module) each is timed in turn, so
that an old build and a new one are compared in one run; --hash prints the SHA-1 of the graph
files that each module's one-thread KNN and NSG builds write under L2 and IP (equal hashes: the
same graphs).

faiss is not a dependency of lumek: install it in a separate environment (pip install faiss-cpu)
and run the script with that environment's Python. Without it, the faiss columns are skipped.

Run from the repository root after building (see README):
  PYTHONPATH=build/test-release:python python3 bench/bench_nsg_build.py
  PYTHONPATH=python python3 bench/bench_nsg_build.py --modules /tmp/old build/test-release --sets mnist --repeat 3 --hash
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")

# The child: builds one index and prints one JSON line (build seconds, recalls, graph hash).
CHILD = r'''
import hashlib, json, os, sys, tempfile, time
args = json.loads(sys.argv[1])
if args["module"]:
    sys.path.insert(0, args["module"])
sys.path.insert(0, args["python_dir"])
import numpy as np
from lumek import mnist_split
from lumek.datasets import clustered

def load(name):
    if name == "mnist":
        return mnist_split(9000)
    base = clustered(100_000, 128, clusters=256, seed=1, centres_seed=7)
    return base, clustered(1000, 128, clusters=256, seed=2, centres_seed=7)

base, queries = load(args["set"])
metric = args["metric"]
if metric == "IP":  # unit vectors, so that the inner product ranks like a distance
    base = base / np.linalg.norm(base, axis=1, keepdims=True).clip(1e-12)
    queries = queries / np.linalg.norm(queries, axis=1, keepdims=True).clip(1e-12)
    base, queries = base.astype(np.float32), queries.astype(np.float32)
out = {}
if args["engine"] == "faiss":
    import faiss
    faiss.omp_set_num_threads(args["threads"])
    kind = faiss.METRIC_L2 if metric == "L2" else faiss.METRIC_INNER_PRODUCT
    index = faiss.index_factory(base.shape[1], "NSG32", kind)
    t0, c0 = time.perf_counter(), time.process_time()
    index.add(base)
    out["seconds"], out["cpu"] = time.perf_counter() - t0, time.process_time() - c0
    def search(ef):
        index.nsg.search_L = ef
        return index.search(queries, 10)[1]
else:
    import lumek_cpp_module as m
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            t0, c0 = time.perf_counter(), time.process_time()
            g = m.Index(args["graph"], base.shape[1], metric, M=args["M"], L=args["L"]).build(base)
            out["seconds"], out["cpu"] = time.perf_counter() - t0, time.process_time() - c0
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
    if args["hash"]:
        path = os.path.join(tempfile.mkdtemp(), "g.graph")
        g.save(path)
        with open(path, "rb") as f:
            out["sha1"] = hashlib.sha1(f.read()).hexdigest()
        os.remove(path)
    if args["efs"]:
        s = m.Searcher(g, base, metric, 0)
    def search(ef):
        s.set_ef(ef)
        return s.batch_search(queries, 10, args["threads"])
if args["efs"]:
    sims = queries @ base.T if metric == "IP" else -(
        (queries ** 2).sum(1)[:, None] - 2 * queries @ base.T + (base ** 2).sum(1)[None, :])
    truth = np.argpartition(-sims, 10, axis=1)[:, :10]
    out["recall"] = {}
    for ef in args["efs"]:
        found = np.asarray(search(ef)).reshape(len(queries), -1)
        hits = sum(len(set(map(int, a)) & set(map(int, b))) for a, b in zip(found, truth))
        out["recall"][str(ef)] = hits / truth.size
print(json.dumps(out))
'''


def child(engine, module, data_set, threads, metric="L2", graph="NSG", M=32, L=64, efs=(), want_hash=False):
    args = {"engine": engine, "module": module, "python_dir": PYTHON_DIR, "set": data_set, "threads": threads,
            "metric": metric, "graph": graph, "M": M, "L": L, "efs": list(efs), "hash": want_hash}
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    p = subprocess.run([sys.executable, "-c", CHILD, json.dumps(args)], capture_output=True, text=True, env=env)
    if p.returncode != 0:
        raise RuntimeError(f"child {engine} {module} {data_set} failed:\n{p.stderr}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def faiss_build_settings():
    """faiss NSG32's construction settings, as the installed faiss has them."""
    import faiss
    nsg = faiss.index_factory(8, "NSG32").nsg
    return {"R": nsg.R, "L": nsg.L, "C": nsg.C}


def have_faiss():
    try:
        import faiss  # noqa: F401
    except ImportError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sets", nargs="+", default=["mnist", "clustered"], choices=["mnist", "clustered"])
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 2])
    parser.add_argument("--modules", nargs="+", default=[""],
                        help="directories holding lumek_cpp_module builds to compare (default: the importable one)")
    parser.add_argument("--M", type=int, default=32)
    parser.add_argument("--L", type=int, default=None,
                        help="lumek's NSG search pool while building (default: faiss NSG32's own, read from faiss, "
                             "so that both build with the same R, L and C; 64 without faiss)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the machine may be shared")
    parser.add_argument("--efs", nargs="+", type=int, default=[16, 32, 64, 128])
    parser.add_argument("--no-faiss", action="store_true")
    parser.add_argument("--hash", action="store_true", help="SHA-1 of one-thread KNN and NSG graphs per module")
    args = parser.parse_args()
    print("command:", " ".join([os.path.basename(sys.executable)] + sys.argv))
    faiss = not args.no_faiss and have_faiss()
    if not args.no_faiss and not faiss:
        print("faiss is not installed: pip install faiss-cpu in a separate environment to compare against its "
              "NSG32 (a benchmark baseline only, never a dependency of lumek); timing lumek alone")
    modules = args.modules
    label = {mod: (f"lumek[{mod}]" if mod else "lumek") for mod in modules}
    fs = faiss_build_settings() if faiss else None
    if args.L is None:
        args.L = fs["L"] if fs else 64
    if fs:
        print(f"faiss NSG32 builds with R {fs['R']}, L {fs['L']}, C {fs['C']}; lumek NSG with R = M = {args.M}, "
              f"L {args.L}, C = M + 100 = {args.M + 100}")

    if args.hash:
        print("== SHA-1 of one-thread graph files")
        for data_set in args.sets:
            for metric in ("L2", "IP"):
                for graph in ("KNN", "NSG"):
                    hashes = [child("lumek", mod, data_set, 1, metric, graph, args.M, args.L, want_hash=True)["sha1"]
                              for mod in modules]
                    same = "same" if len(set(hashes)) == 1 else "DIFFERENT"
                    print(f"{data_set:9s} {metric} {graph}: {' '.join(h[:12] for h in hashes)}  {same}")

    for data_set in args.sets:
        for threads in args.threads:
            print(f"== {data_set}, {threads} thread(s), lumek NSG M={args.M} L={args.L}"
                  + (" vs faiss NSG32" if faiss else ""))
            engines = modules + (["faiss"] if faiss else [])
            wall = {e: [] for e in engines}
            cpu = {e: [] for e in engines}
            recall = {}
            for r in range(args.repeat):
                for e in (engines if r % 2 == 0 else engines[::-1]):
                    efs = args.efs if r == 0 else ()
                    if e == "faiss":  # the lumek package (first module) loads the data
                        out = child("faiss", modules[0], data_set, threads, efs=efs)
                    else:
                        out = child("lumek", e, data_set, threads, M=args.M, L=args.L, efs=efs)
                    wall[e].append(out["seconds"])
                    cpu[e].append(out["cpu"])
                    if "recall" in out:
                        recall[e] = out["recall"]
            # Ratios are taken round by round (both builds of a ratio ran back to back), then the
            # median over the rounds: the machine may be shared.
            def ratio(a, b, t):
                return statistics.median(x / y for x, y in zip(t[a], t[b]))
            for e in engines:
                name = "faiss NSG32" if e == "faiss" else label[e]
                line = (f"{name:32s} build {statistics.median(wall[e]):7.2f} s, CPU {statistics.median(cpu[e]):7.2f} s"
                        f" (rounds: {', '.join(f'{t:.1f}' for t in wall[e])})")
                if e != "faiss" and faiss:
                    line += f"  / faiss: {ratio(e, 'faiss', wall):.3f} (CPU {ratio(e, 'faiss', cpu):.3f})"
                if e != "faiss" and e != modules[0]:
                    line += f"  / first module: {ratio(e, modules[0], wall):.3f} (CPU {ratio(e, modules[0], cpu):.3f})"
                print(line)
            if args.efs:
                for e in engines:
                    name = "faiss NSG32" if e == "faiss" else label[e]
                    print(f"{name:32s} recall@10 " + "  ".join(f"ef {ef}: {v:.4f}" for ef, v in recall[e].items()))


if __name__ == "__main__":
    main()
