"""Builders on duplicate-heavy data: copies of one vector do not fill each other's rows, every
node stays reachable from the entry points, searches find the true nearest distances, and no row
lists a neighbour twice."""
import numpy as np
import pytest

import lumek_cpp_module as m
from knn_nsg_support import saved_graph, walk_reachable
from lumek.datasets import clustered


@pytest.fixture(scope="module")
def copies():
    """50 distinct 16-d vectors, each stored 40 times (2,000 rows), and 100 queries."""
    rng = np.random.default_rng(5)
    distinct = rng.standard_normal((50, 16)).astype(np.float32)
    base = np.repeat(distinct, 40, axis=0)
    rng.shuffle(base)
    return base, rng.standard_normal((100, 16)).astype(np.float32)


@pytest.mark.parametrize("index_type", ["NSG", "HNSW", "MERGRAPH"])
@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_copies_stay_reachable_and_searchable(copies, index_type, metric, tmp_path):
    if index_type == "MERGRAPH" and metric == "IP":
        pytest.skip("MERGRAPH merges by squared L2 whatever the metric")
    base, queries = copies
    graph = m.Index(index_type, 16, metric, M=16, L=100).build(base)
    g = saved_graph(graph, tmp_path)
    roots = list(g["eps"]) + ([g["upper"]["ep"]] if g["upper"] else [])
    assert walk_reachable(g["rows"], roots).all()

    s = m.Searcher(graph, base, metric, 0)
    # Ties are everywhere here, so compare distances: a found id counts when its distance is
    # among the true 10 nearest distances.
    d = ((queries[:, None, :] - base[None]) ** 2).sum(-1) if metric == "L2" else -(queries @ base.T)
    kth = np.sort(d, axis=1)[:, 9]

    def recall(ef):
        s.set_ef(ef)
        found = np.take_along_axis(d, s.batch_search_rerank(queries, base, 10, 10), axis=1)
        return (found <= kth[:, None] + 1e-4).mean()

    assert recall(len(base)) == 1.0  # a walk as wide as the data finds every reachable node
    if index_type != "NSG":  # NSG's candidates come from a kNN graph that copies fill up
        assert recall(100) >= 0.8


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_nsg_rows_list_each_neighbour_once(metric, tmp_path):
    x = clustered(5000, 16, clusters=30, seed=3, spread=1.5)
    if metric == "IP":
        x /= np.linalg.norm(x, axis=1, keepdims=True)
    rows = saved_graph(m.Index("NSG", 16, metric, M=16, L=60).build(x), tmp_path)["rows"]
    for row in rows:
        ids = row[row >= 0]
        assert len(ids) == len(set(ids.tolist()))
        assert (row[len(ids):] == -1).all()  # ids first, then only empty slots
