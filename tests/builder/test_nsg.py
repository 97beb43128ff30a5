"""The NSG builder: a sparse graph of at most M out-edges per node, all reachable from the
navigating node, with its progress and degree lines."""
import re

import numpy as np
import pytest

import lumek_cpp_module as m
from knn_nsg_support import reachable, recall_lines, saved_graph
from lumek.datasets import clustered
from lumek import recall_at_k

DEGREE_LINE = re.compile(r"^Degree Statistics: Max = (\d+), Min = (\d+), Avg = (\d+\.\d{6})$", re.M)
PROGRESS_LINE = re.compile(r"^NSG building progress: \[(\d+)/(\d+)\]$", re.M)


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_graph_shape_reachability_and_degree_line(metric, capfd, tmp_path):
    n, M = 3000, 16
    x = clustered(n, 12, clusters=30, seed=3)
    graph = m.Index("NSG", 12, metric, M, 40).build(x)
    out = capfd.readouterr().out
    parsed = saved_graph(graph, tmp_path)
    rows, eps = parsed["rows"], parsed["eps"]
    assert parsed["upper"] is None and len(eps) == 1 and 0 <= eps[0] < n
    assert rows.shape == (n, M)
    # Ids first, then only -1; no self edges.
    filled = rows >= 0
    degree = filled.sum(1)
    assert (filled == (np.arange(M)[None, :] < degree[:, None])).all()
    assert (rows < n).all()
    assert not (rows == np.arange(n)[:, None]).any()
    assert reachable(rows, eps[0]).all()
    assert len(recall_lines(out)) == 10
    assert re.search(r"^NSG building cost: \d+\.\d{2}s$", out, re.M)
    assert not PROGRESS_LINE.search(out)
    (mx, mn, avg), = DEGREE_LINE.findall(out)
    assert (int(mx), int(mn)) == (degree.max(), degree.min())
    assert float(avg) == pytest.approx(degree.mean(), abs=1e-6)


@pytest.mark.parametrize("metric", ["L2", "IP"])
@pytest.mark.parametrize("index_type, args", [("NSG", (16, 40)), ("KNN", ())])
def test_searched_graph_recall(index_type, args, metric):
    x = clustered(3000, 12, clusters=30, seed=6, spread=1.5)
    rng = np.random.default_rng(7)
    queries = (x[rng.integers(0, len(x), 300)] + rng.normal(scale=0.5, size=(300, 12))).astype(np.float32)
    searcher = m.Searcher(m.Index(index_type, 12, metric, *args).build(x), x, metric, 0)
    searcher.set_ef(32)
    found = searcher.batch_search(queries, 10)
    assert recall_at_k(found, m.Utils.calc_gt(x, queries, 10, metric), 10) >= 0.9


def test_navigating_node_is_near_the_centroid(tmp_path):
    # One blob, so that the kNN graph links the whole set and the search can reach the middle.
    x = np.random.default_rng(4).normal(size=(2000, 8)).astype(np.float32)
    eps = saved_graph(m.Index("NSG", 8, "L2", 12, 50).build(x), tmp_path)["eps"]
    d = ((x - x.mean(0)) ** 2).sum(1)
    assert (d < d[eps[0]]).sum() < 5


def test_one_progress_line_per_10000_points(capfd):
    m.Index("NSG", 4, "L2", 8, 16).build(clustered(10000, 4, seed=5))
    assert PROGRESS_LINE.findall(capfd.readouterr().out) == [("10000", "10000")]


@pytest.mark.parametrize("M, L", [(0, 300), (-3, 300), (32, 0)])
def test_bad_parameters_refused(M, L):
    with pytest.raises(ValueError, match="NSG needs"):
        m.Index("NSG", 8, "L2", M, L)


@pytest.mark.parametrize("n, L, message", [(150, 300, "at least L = 300"), (100, 50, "more than 100 points")])
def test_too_few_points_refused(n, L, message, capfd):
    index = m.Index("NSG", 8, "L2", 16, L)
    with pytest.raises(ValueError, match=message):
        index.build(clustered(n, 8))
    assert "NNDescent" not in capfd.readouterr().out


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_byte_valued_data_gives_the_graph_of_the_float_path(metric, tmp_path):
    """Byte-valued data is scored through an exact byte copy; halving it (no longer bytes, every
    distance scaled exactly by a power of two) takes the float path. With one thread both give
    the same graph, through the pruning, the reverse edges and the connectivity repair (clusters
    larger than the 64 neighbours leave the kNN graph in pieces)."""
    x = clustered(1200, 16, clusters=8, seed=5, spread=0.3)
    b = np.round((x - x.min()) * 4).clip(0, 255).astype(np.float32)
    assert len(np.unique(b)) > 20 and not np.array_equal(b * 0.5, np.round(b * 0.5))
    before = m.omp_num_threads()
    m.set_omp_num_threads(1)
    try:
        knn_rows = saved_graph(m.Index("KNN", 16, metric).build(b), tmp_path)["rows"]
        graphs = [saved_graph(m.Index("NSG", 16, metric, 12, 40).build(data), tmp_path)
                  for data in (b, b * np.float32(0.5))]
    finally:
        m.set_omp_num_threads(before)
    assert not reachable(knn_rows, graphs[0]["eps"][0]).all()
    np.testing.assert_array_equal(graphs[0]["eps"], graphs[1]["eps"])
    np.testing.assert_array_equal(graphs[0]["rows"], graphs[1]["rows"])
