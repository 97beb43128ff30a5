"""The 4-bit searcher re-orders its final pool by the exact float distance of the metric."""
import numpy as np
import pytest

import lumek_cpp_module as m
from lumek.datasets import write_graph_file
from quant_support import DIM_CHILD


def exact(base, query, metric):
    b, q = base.astype(np.float64), query.astype(np.float64)
    return ((b - q) ** 2).sum(axis=1) if metric == "L2" else -(b @ q)


@pytest.fixture(scope="module")
def clustered(graph_of):
    rng = np.random.default_rng(9)
    centres = rng.uniform(-4, 4, (12, 40))
    base = (centres[rng.integers(0, 12, 1500)] + 0.6 * rng.standard_normal((1500, 40))).astype(np.float32)
    queries = (centres[rng.integers(0, 12, 30)] + 0.6 * rng.standard_normal((30, 40))).astype(np.float32)
    return base, queries, graph_of(base)


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_results_are_the_pool_in_exact_distance_order(clustered, metric):
    base, queries, graph = clustered
    s = m.Searcher(graph, base, metric, 2)
    ef = 40
    s.set_ef(ef)
    full = s.batch_search(queries, ef).reshape(-1, ef)
    top = s.batch_search(queries, 7).reshape(-1, 7)
    for q, pool, first in zip(queries, full, top):
        assert (pool >= 0).all() and len(set(pool)) == ef
        d = exact(base[pool], q, metric)
        # Nearest first by the exact distance (the code distance is far coarser)...
        assert (np.diff(d) >= 0).all()
        # ...and k < ef keeps the k exactly-nearest candidates of the same pool.
        assert (first == pool[:7]).all()


def test_equal_codes_are_told_apart_by_the_reordering_alone(tmp_path):
    # Two anchors set the global range to [0, 16] (buckets of width 1); every other vector lies
    # inside bucket 5 in every dimension, like the query, so their code distances are all 0 and
    # only the exact re-ordering can sort them.
    rng = np.random.default_rng(3)
    n, dim = 40, 24
    base = rng.uniform(5.05, 5.95, (n, dim)).astype(np.float32)
    base[0], base[1] = 0.0, 16.0
    rows = np.array([[v for v in range(n) if v != u] for u in range(n)], np.int32)  # complete graph
    write_graph_file(tmp_path / "complete.graph", rows, eps=[0])
    query = np.full(dim, 5.5, np.float32)
    for metric in ["L2", "IP"]:
        s = m.Searcher(m.Graph(str(tmp_path / "complete.graph")), base, metric, 2)
        s.set_ef(n)
        ids = s.search(query, n)
        assert ids.tolist() == np.argsort(exact(base, query, metric), kind="stable").tolist()


@pytest.fixture(scope="module")
def varied_norms():
    """2,000 32-d vectors whose norms span 0.2 .. 5, 100 queries, an HNSW graph for IP and the
    exact inner-product top 10."""
    rng = np.random.default_rng(21)
    directions = rng.standard_normal((2000, 32))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    base = (directions * rng.uniform(0.2, 5.0, (2000, 1))).astype(np.float32)
    queries = rng.standard_normal((100, 32)).astype(np.float32)
    graph = m.Index("HNSW", 32, "IP", 16, 100).build(base)
    return base, queries, graph, m.Utils.calc_gt(base, queries, 10, "IP")


def test_the_walk_ranks_by_inner_product_on_vectors_of_varied_norm(varied_norms):
    from lumek import recall_at_k

    base, queries, graph, truth = varied_norms
    recall = {}
    for level in (0, 2):
        s = m.Searcher(graph, base, "IP", level)
        s.set_ef(64)
        recall[level] = recall_at_k(s.batch_search(queries, 10), truth)
    assert recall[0] >= 0.98
    assert recall[2] >= recall[0] - 0.03, recall


@pytest.mark.parametrize("metric,largest", [("IP", 1127168), ("L2", 9544320)])
def test_dimensions_whose_walk_distances_could_overflow_are_refused(tmp_path, run_child, metric, largest):
    # The refusal comes before the code store is allocated; the largest dimension still works.
    for dim, want in [(largest + 1, f"RESULT ValueError level 2 (SQ4) with {metric} supports at most {largest} "
                                    "dimensions"), (largest, "RESULT ok [0]")]:
        proc = run_child(DIM_CHILD, tmp_path, metric, 2, dim, mem_gib=2)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.splitlines()[-1].startswith(want), proc.stdout[-500:]
