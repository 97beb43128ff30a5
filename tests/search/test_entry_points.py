"""Entry points spread by k-means over a flat graph's data, in the searcher and the living index:
walks reach every cluster of clustered data, the default leaves every result as it was, and bad
settings are refused."""
import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import recall_at_k, write_graph_file
from lumek.datasets import clustered

N, DIM, CLUSTERS = 3000, 16, 16


@pytest.fixture(scope="module")
def clustered_set():
    """(base, queries, truth): tight clusters that the flat graphs join by few edges."""
    base = clustered(N, DIM, CLUSTERS, seed=1, centres_seed=7)
    queries = clustered(200, DIM, CLUSTERS, seed=2, centres_seed=7)
    return base, queries, m.Utils.calc_gt(base, queries, 10, "L2")


@pytest.fixture(scope="module")
def graphs(clustered_set):
    base = clustered_set[0]
    return {g: m.Index(g, DIM, "L2", M=16, L=64).build(base) for g in ("NSG", "KNN", "HNSW")}


def recall(graph, data, queries, truth, level, ef, **kwargs):
    s = m.Searcher(graph, data, "L2", level, **kwargs)
    s.set_ef(ef)
    return recall_at_k(s.batch_search_rerank(queries, data, 10, ef), truth)


def living(graph, data, **kwargs):
    return m.LivingIndex(graph, data, np.arange(len(data), dtype=np.int64), "L2", 0, 64, **kwargs)


def living_recall(index, queries, truth, ef):
    return recall_at_k(index.search(queries, 10, ef, ef)[1], truth)


@pytest.mark.parametrize("graph,level,ef", [("NSG", 0, 32), ("NSG", 1, 64), ("KNN", 0, 32), ("KNN", 3, 64)])
def test_entry_points_lead_the_walk_into_every_cluster(graphs, clustered_set, graph, level, ef):
    base, queries, truth = clustered_set
    alone = recall(graphs[graph], base, queries, truth, level, ef)
    spread = recall(graphs[graph], base, queries, truth, level, ef, entry_points=4 * CLUSTERS)
    assert alone <= 0.75, "the fixture no longer strands walks: it cannot show the setting"
    assert spread >= 0.97


@pytest.mark.parametrize("graph", ["NSG", "KNN"])
def test_level_4_walks_clustered_data_from_the_query_cell(graphs, clustered_set, graph):
    # Level 4 starts walks on data in several coarse cells from the query's own cell, so a flat
    # graph reaches every cluster with or without the setting.
    base, queries, truth = clustered_set
    for kwargs in ({}, {"entry_points": 4 * CLUSTERS}):
        assert recall(graphs[graph], base, queries, truth, 4, 64, **kwargs) >= 0.97, kwargs


@pytest.mark.parametrize("graph", ["NSG", "KNN"])
def test_the_living_index_walks_and_inserts_from_entry_points(graphs, clustered_set, graph):
    # Built over half the rows, the rest inserted: insertions walk from the entry points too, and
    # compaction (after removing every fourth row) carries them.
    base, queries, truth = clustered_set
    half = N // 2
    results = {}
    for count in (0, 4 * CLUSTERS):
        index = living(m.Index(graph, DIM, "L2", M=16, L=64).build(base[:half]), base[:half], entry_points=count)
        index.add(base[half:], np.arange(half, N, dtype=np.int64))
        grown = living_recall(index, queries, truth, 32)
        gone = np.arange(0, N, 4, dtype=np.int64)
        index.remove(gone)
        index.compact()
        kept = np.setdiff1d(np.arange(N), gone)
        kept_truth = kept[m.Utils.calc_gt(base[kept], queries, 10, "L2").astype(np.int64)]
        results[count] = (grown, living_recall(index, queries, kept_truth, 32))
    assert max(results[0]) <= 0.85, "the fixture no longer strands walks: it cannot show the setting"
    assert min(results[4 * CLUSTERS]) >= 0.97


@pytest.mark.parametrize("graph", ["NSG", "KNN", "HNSW"])
def test_zero_entry_points_change_nothing(graphs, clustered_set, graph):
    base, queries, _ = clustered_set
    for level in (1, 4):
        runs = []
        for kwargs in ({}, {"entry_points": 0}):
            s = m.Searcher(graphs[graph], base, "L2", level, **kwargs)
            s.set_ef(32)
            ids, traces = s.trace_batch_search_rerank(queries[:50], base, 10, 32)
            runs.append((s.batch_search(queries, 32), ids, traces))
        (a, ids_a, tr_a), (b, ids_b, tr_b) = runs
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(ids_a, ids_b)
        for x, y in zip(tr_a, tr_b):
            np.testing.assert_array_equal(x, y)
    found = [living(graphs[graph], base, **kwargs).search(queries, 10, 32, 32) for kwargs in ({}, {"entry_points": 0})]
    for x, y in zip(*found):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("nodes,rows", [(40, 40), (40, 70)])
@pytest.mark.parametrize("count", [40, 41, 2**31 - 1])
def test_counts_are_capped_at_the_graph_nodes(tmp_path, rng, nodes, rows, count):
    # No edges at all: only the seeds are ever found, so the results show which nodes were seeded.
    # Rows beyond the graph's nodes (data may hold more) are never chosen.
    data = rng.standard_normal((rows, 8)).astype(np.float32)
    write_graph_file(tmp_path / "bare.graph", np.full((nodes, 4), -1), eps=[3])
    s = m.Searcher(m.Graph(str(tmp_path / "bare.graph")), data, "L2", 0, entry_points=count)
    s.set_ef(nodes)
    found = s.batch_search(data[:nodes], nodes).reshape(nodes, nodes)
    assert np.array_equal(found[:, 0], np.arange(nodes))  # each node finds itself first
    assert np.array_equal(np.sort(found, axis=1), np.tile(np.arange(nodes), (nodes, 1)))


@pytest.mark.parametrize("graph,kwargs,exc,match", [
    ("NSG", {"entry_points": -1}, ValueError, "entry_points must be 0 .off. or positive, got -1"),
    ("HNSW", {"entry_points": 1}, ValueError, "flat graphs .* upper levels"),
    ("NSG", {"entry_points": "8"}, TypeError, "incompatible constructor arguments"),
    ("NSG", {"entry_points": 2**31}, TypeError, "incompatible constructor arguments"),
    ("KNN", {"entry_points": -5}, ValueError, "got -5"),
])
@pytest.mark.parametrize("make", ["Searcher", "LivingIndex"])
def test_bad_entry_points_are_refused(graphs, clustered_set, make, graph, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        if make == "Searcher":
            m.Searcher(graphs[graph], clustered_set[0], "L2", 0, **kwargs)
        else:
            living(graphs[graph], clustered_set[0], **kwargs)


def test_entry_points_is_keyword_only(graphs, clustered_set):
    base = clustered_set[0]
    with pytest.raises(TypeError):
        m.Searcher(graphs["NSG"], base, "L2", 0, 8)
    with pytest.raises(TypeError):
        m.LivingIndex(graphs["NSG"], base, np.arange(len(base), dtype=np.int64), "L2", 0, 64, 8)
