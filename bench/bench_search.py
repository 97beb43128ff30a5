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

import numpy as np  # noqa: E402

import lumek_cpp_module as m  # noqa: E402
from lumek import mnist_split, recall_at_k, write_graph_file  # noqa: E402
from lumek.graphs import symmetrised_knn_rows  # noqa: E402
from bench_common import best_of, numpy_topk  # noqa: E402  (this folder is on the path when the script runs)

K = 10


def main():
    base, queries = mnist_split(9000)
    truth = m.Utils.calc_gt(base, queries, K, "L2")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sym16.graph")
        write_graph_file(path, symmetrised_knn_rows(base, 16, 48), eps=[0])
        graph = m.Graph(path)
    s = m.Searcher(graph, base, "L2", 0)

    nq = len(queries)
    sq = (base ** 2).sum(1)
    np_wall, np_cpu, np_ids = best_of(lambda: numpy_topk(base, queries, K, sq))
    print(f"NumPy brute force (matmul + argpartition, 1 BLAS thread): {nq / np_wall:,.0f} QPS wall, "
          f"{nq / np_cpu:,.0f} QPS CPU time, recall@10 {recall_at_k(np_ids, truth):.4f}")

    for ef in (32, 64):
        s.set_ef(ef)
        wall, cpu, ids = best_of(lambda: s.batch_search(queries, K, 1))
        evals = np.mean([len(t) for t in s.trace_batch_search_rerank(queries, base, K, K, 1)[1]])
        print(f"ef {ef}: recall@10 {recall_at_k(ids, truth):.4f}; 1 thread {nq / wall:,.0f} QPS wall "
              f"({np_wall / wall:.1f}x the brute force), {nq / cpu:,.0f} QPS CPU time ({np_cpu / cpu:.1f}x); "
              f"{evals:.0f} distance evaluations per query = {evals * 784 * 4 / 2**20:.2f} MiB of codes")

    s.set_ef(64)
    many = np.ascontiguousarray(np.tile(queries, (10, 1)))
    t1, c1, ids1 = best_of(lambda: s.batch_search(many, K, 1), 3)
    t2, c2, ids2 = best_of(lambda: s.batch_search(many, K, 2), 3)
    assert np.array_equal(ids1, ids2)
    print(f"ef 64, {len(many)} queries (wall clock): 1 thread {len(many) / t1:,.0f} QPS, "
          f"2 threads {len(many) / t2:,.0f} QPS, 2-thread / 1-thread = {t1 / t2:.2f}x; CPU seconds "
          f"1 thread {c1:.2f}, 2 threads {c2:.2f} (equal when the threads add no overhead; the wall-clock "
          f"ratio then depends only on how many cores are free, load average {os.getloadavg()[0]:.1f})")

    before = s.batch_search(queries, K, 1)
    b_wall, b_cpu, _ = best_of(lambda: s.batch_search(queries, K, 1))
    sys.stdout.flush()
    s.optimize(1)
    sys.stdout.flush()
    after = s.batch_search(queries, K, 1)
    a_wall, a_cpu, _ = best_of(lambda: s.batch_search(queries, K, 1))
    print(f"after optimize (1 thread): results identical: {np.array_equal(before, after)}; ef 64 single-thread "
          f"{nq / b_wall:,.0f} -> {nq / a_wall:,.0f} QPS wall ({b_wall / a_wall:.2f}x), "
          f"{nq / b_cpu:,.0f} -> {nq / a_cpu:,.0f} QPS CPU time ({b_cpu / a_cpu:.2f}x)")


if __name__ == "__main__":
    main()
