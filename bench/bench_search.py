"""Graph search (float32 codes) on MNIST against an exact NumPy brute force, thread scaling and
prefetch tuning, all measured in one run.

Base: the first 9,000 MNIST test images; queries: the last 1,000 (float32, 784-d). The graph is
the symmetrised exact 16-NN graph (each node's 16 nearest neighbours plus the nodes listing it,
48 slots, entry point 0), made with NumPy so the figures do not depend on a graph builder.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_search.py
"""
import os

# Single-threaded BLAS, so the brute force and single-threaded search compare like for like.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import lumek_cpp_module as m  # noqa: E402
from lumek import mnist_split, recall_at_k, write_graph_file  # noqa: E402
from lumek.graphs import symmetrised_knn_rows  # noqa: E402

K = 10


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def numpy_topk(base, sq, queries, k):
    d = sq[None, :] - 2.0 * (queries @ base.T)  # the query norm does not change the order
    part = np.argpartition(d, k, axis=1)[:, :k]
    order = np.take_along_axis(d, part, 1).argsort(1)
    return np.take_along_axis(part, order, 1)


def main():
    base, queries = mnist_split(9000)
    truth = m.Utils.calc_gt(base, queries, K, "L2")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sym16.graph")
        write_graph_file(path, symmetrised_knn_rows(base, 16, 48), eps=[0])
        graph = m.Graph(path)
    s = m.Searcher(graph, base, "L2", 0)

    sq = (base ** 2).sum(1)
    t_np, np_ids = best_of(lambda: numpy_topk(base, sq, queries, K))
    print(f"NumPy brute force (matmul + argpartition, 1 BLAS thread): {len(queries) / t_np:,.0f} QPS, "
          f"recall@10 {recall_at_k(np_ids, truth):.4f}")

    qps1 = {}
    for ef in (32, 64):
        s.set_ef(ef)
        t, ids = best_of(lambda: s.batch_search(queries, K, 1))
        qps1[ef] = len(queries) / t
        print(f"ef {ef}: recall@10 {recall_at_k(ids, truth):.4f}, 1 thread {qps1[ef]:,.0f} QPS, "
              f"{t_np / t:.1f}x the brute force")

    s.set_ef(64)
    many = np.ascontiguousarray(np.tile(queries, (10, 1)))
    t1, ids1 = best_of(lambda: s.batch_search(many, K, 1))
    t2, ids2 = best_of(lambda: s.batch_search(many, K, 2))
    assert np.array_equal(ids1, ids2)
    print(f"ef 64, {len(many)} queries: 1 thread {len(many) / t1:,.0f} QPS, 2 threads {len(many) / t2:,.0f} QPS, "
          f"scaling {t1 / t2:.2f}x")

    before = s.batch_search(queries, K, 1)
    t_before, _ = best_of(lambda: s.batch_search(queries, K, 1), 5)
    sys.stdout.flush()
    s.optimize(1)
    sys.stdout.flush()
    after = s.batch_search(queries, K, 1)
    t_after, _ = best_of(lambda: s.batch_search(queries, K, 1), 5)
    print(f"optimize (1 thread): results identical: {np.array_equal(before, after)}; ef 64 single-thread "
          f"{len(queries) / t_before:,.0f} -> {len(queries) / t_after:,.0f} QPS ({t_before / t_after:.2f}x)")


if __name__ == "__main__":
    main()
