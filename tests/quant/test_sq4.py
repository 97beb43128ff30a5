"""The 4-bit searcher re-orders its final pool by the exact float distance of the metric."""
import numpy as np
import pytest

import lumek_cpp_module as m
from lumek.datasets import write_graph_file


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
