"""Searchers over the compressed quantizers: 1 = SQ8, 2 = SQ4 with exact re-ordering,
3 = SQ8 symmetric, 4 = fast-scan 4-bit product codes with exact re-ranking (0 = FP32 for
comparison)."""
import numpy as np
import pytest

import lumek_cpp_module as m
from lumek.datasets import write_graph_file
from lumek.evaluate import recall_at_k

LEVELS = [1, 2, 3, 4]
METRICS = ["L2", "IP"]
MESSAGES = {
    (1, "L2"): "Create SQ8 Searcher",
    (1, "IP"): None,
    (2, "L2"): "Create SQ4 Searcher",
    (2, "IP"): None,
    (3, "L2"): "Create SQ8S Searcher",
    (3, "IP"): "Create SQ8S Searcher",
    (4, "L2"): "Create PQ4FS Searcher",
    (4, "IP"): "Create PQ4FS Searcher",
}


@pytest.fixture(scope="module")
def small(graph_of):
    rng = np.random.default_rng(5)
    # 30 dimensions: not a multiple of 16, so the codes carry padding.
    base = rng.standard_normal((800, 30)).astype(np.float32)
    queries = rng.standard_normal((40, 30)).astype(np.float32)
    return base, queries, graph_of(base)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("level", LEVELS)
def test_every_level_and_metric_searches_and_announces_itself(small, level, metric, capfd):
    base, queries, graph = small
    capfd.readouterr()
    s = m.Searcher(graph, base, metric, level)
    out = capfd.readouterr().out.splitlines()
    expected = MESSAGES[(level, metric)]
    assert out == ([expected] if expected else [])
    s.set_ef(48)
    ids = s.batch_search(queries, 10).reshape(-1, 10)
    assert ids.dtype == np.int32
    assert ((ids >= 0) & (ids < len(base))).all()
    assert all(len(set(row)) == 10 for row in ids)
    truth = m.Utils.calc_gt(base, queries, 10, metric)
    # SQ4 walks with the L2 code distance whatever the metric, so only its re-ordering follows
    # the inner product (checked exactly in test_sq4.py).
    assert recall_at_k(ids, truth, 10) >= (0.5 if (level, metric) == (2, "IP") else 0.9)
    # One query alone gives the same ids as within the batch.
    assert (s.search(queries[3], 10) == ids[3]).all()


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("level", LEVELS)
def test_every_instruction_set_gives_the_same_ids(small, level, metric, each_isa):
    base, queries, graph = small

    def run():
        s = m.Searcher(graph, base, metric, level)
        s.set_ef(32)
        return s.batch_search(queries, 32)

    results = list(each_isa(run).values())
    for other in results[1:]:
        assert (other == results[0]).all()


@pytest.mark.parametrize("level", [-1, 5])
def test_unknown_level_is_refused(small, capfd, level):
    base, _, graph = small
    with pytest.raises(ValueError):
        m.Searcher(graph, base, "L2", level)
    assert "Quantizer type not supported" in capfd.readouterr().out


@pytest.mark.parametrize("level", [0] + LEVELS)
def test_slots_no_reached_node_fills_are_minus_one(tmp_path, level):
    # Entry point 1 reaches only node 2; nodes 0, 3, 4 and 5 are unreachable. With ef = 5 the
    # pool never fills, and no level may report node 0 (or any other id) for the empty slots.
    rows = np.full((6, 3), -1, dtype=np.int32)
    rows[1, 0] = 2
    rows[2, 0] = 1
    path = tmp_path / "island.graph"
    write_graph_file(path, rows, eps=[1])
    base = np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0], [0.1, 0.0], [0.2, 0.0], [9.0, 9.0]], np.float32)
    s = m.Searcher(m.Graph(str(path)), base, "L2", level)
    s.set_ef(5)
    assert s.search(np.array([2.9, 0.0], np.float32), 5).tolist() == [2, 1, -1, -1, -1]
    assert s.batch_search(np.array([[0.0, 0.0]], np.float32), 5).tolist() == [1, 2, -1, -1, -1]


@pytest.mark.parametrize("level", [0] + LEVELS)
def test_mnist_recall(mnist_small, level):
    base, queries, graph = mnist_small
    truth = m.Utils.calc_gt(base, queries, 10, "L2")
    s = m.Searcher(graph, base, "L2", level)
    s.set_ef(32)
    plain = recall_at_k(s.batch_search(queries, 10), truth, 10)
    reranked = recall_at_k(s.batch_search_rerank(queries, base, 10, 32), truth, 10)
    assert plain >= 0.98
    # Re-ranking against the float vectors restores what the codes lose.
    assert reranked >= 0.995
