"""A/B of two builds of the native module (for example main against a change): single-thread
batch_search and batch_search_rerank QPS at every code level (0-4) on the MNIST split (NSG graph, ef 64),
each build in its own child process, alternating, median over the rounds. Every child runs on the
same core (LUMEK_AB_CPU, default the last one this process may use): children left to the
scheduler landed on cores whose speed differed by up to 8% between two runs of one build.

  .venv/bin/python bench/bench_ab.py DIR_WITH_MODULE_A DIR_WITH_MODULE_B [rounds]"""
import json, os, subprocess, sys, tempfile
import numpy as np

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")

CHILD = r'''
import os, sys, time, json
os.sched_setaffinity(0, {int(os.environ["LUMEK_AB_CPU"])})
sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[3])
import numpy as np, lumek_cpp_module as m
from lumek import mnist_split
base, q = mnist_split(9000)
g = m.Graph(sys.argv[2])
out = {}
for level in (0, 1, 2, 3, 4):
    s = m.Searcher(g, base, "L2", level); s.set_ef(64)
    best = {}
    for name, fn in (("batch_search", lambda: s.batch_search(q, 10, 1)),
                     ("batch_search_rerank", lambda: s.batch_search_rerank(q, base, 10, 64, 1))):
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        best[name] = len(q) / min(times)
    out[level] = best
print(json.dumps(out))
'''

def main():
    a, b = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    sys.path.insert(0, b); sys.path.insert(0, PYTHON_DIR)
    import lumek_cpp_module as m
    from lumek import mnist_split
    base, _ = mnist_split(9000)
    path = os.path.join(tempfile.mkdtemp(), "nsg.graph")
    m.Index("NSG", 784, "L2", M=32, L=100).build(base).save(path)
    res = {a: [], b: []}
    cpu = os.environ.get("LUMEK_AB_CPU", str(max(os.sched_getaffinity(0))))
    for r in range(rounds):
        for mod in ((a, b) if r % 2 == 0 else (b, a)):
            p = subprocess.run([sys.executable, "-c", CHILD, mod, path, PYTHON_DIR], capture_output=True, text=True,
                               env={**os.environ, "OMP_NUM_THREADS": "1", "LUMEK_AB_CPU": cpu})
            res[mod].append(json.loads(p.stdout.strip().splitlines()[-1]))
    for level in ("0", "1", "2", "3", "4"):
        for name in ("batch_search", "batch_search_rerank"):
            qa = np.median([x[level][name] for x in res[a]]); qb = np.median([x[level][name] for x in res[b]])
            print(f"level {level} {name:20s} A {qa:8.0f} QPS  B {qb:8.0f} QPS  B/A {qb/qa:.3f}")

main()
