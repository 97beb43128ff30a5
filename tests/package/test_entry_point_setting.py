"""GraphIndex(entry_points=...): flat graphs over clustered data reach every cluster, through
changes, save and load; 0 and None leave every result and saved file as they were; bad settings
are refused before any work."""
import json

import numpy as np
import pytest

from lumek import GraphIndex
from lumek.datasets import clustered
from package_support import brute_force, recall

N, DIM, CLUSTERS = 3000, 16, 16
SPREAD = 4 * CLUSTERS
PARAMS = {"M": 16, "L": 64}


@pytest.fixture(scope="module")
def clustered_set():
    """(base, queries): tight clusters that the flat graphs join by few edges."""
    return (clustered(N, DIM, CLUSTERS, seed=1, centres_seed=7),
            clustered(200, DIM, CLUSTERS, seed=2, centres_seed=7))


@pytest.fixture(scope="module")
def saved_spread(clustered_set, tmp_path_factory):
    """A KNN/SQ8 index with SPREAD entry points over the clustered set, saved; (index, path)."""
    index = GraphIndex(DIM, "l2", "KNN", "sq8", **PARAMS, entry_points=SPREAD)
    index.add(clustered_set[0])
    path = tmp_path_factory.mktemp("spread") / "idx"
    index.save(path)
    return index, path


def recall_over(index, base, queries, rows=None):
    """recall@10 of the index against the exact top 10 among `rows` of base (all by default)."""
    rows = np.arange(len(base)) if rows is None else rows
    truth = rows[brute_force(base[rows], queries, 10, "l2")[1]]
    return recall(index.search(queries, 10, ef=32)[1], truth)


def test_setting_is_saved_restored_and_can_be_overridden(saved_spread, clustered_set):
    index, path = saved_spread
    base, queries = clustered_set
    assert index.entry_points == SPREAD and f"entry_points={SPREAD}" in repr(index)
    assert recall_over(index, base, queries) >= 0.97
    assert json.loads((path / "manifest.json").read_text())["entry_points"] == SPREAD
    loaded = GraphIndex.load(path)
    assert loaded.entry_points == SPREAD
    for a, b in zip(index.search(queries, 10), loaded.search(queries, 10)):
        assert np.array_equal(a, b)
    # The same graph walked from its own entry point alone misses whole clusters.
    alone = GraphIndex.load(path, entry_points=0)
    assert alone.entry_points == 0
    assert recall_over(alone, base, queries) <= 0.75


@pytest.mark.parametrize("count,low,high", [(None, 0.97, 1.0), (0, 0.0, 0.85)])
def test_changes_removed_rows_and_compaction_keep_the_setting(saved_spread, clustered_set, tmp_path, count, low,
                                                              high):
    # Loaded (count None: with the saved setting), then changed: the living index walks and
    # inserts from the same entry points, also after a save with rows marked removed and a load.
    _, path = saved_spread
    base, queries = clustered_set
    index = GraphIndex.load(path, entry_points=count)
    gone = np.arange(0, N, 4)
    index.remove(gone)  # a quarter: marked, not yet compacted
    kept = np.setdiff1d(np.arange(N), gone)
    assert low <= recall_over(index, base, queries, kept) <= high
    index.save(tmp_path / "changed")
    reloaded = GraphIndex.load(tmp_path / "changed")
    assert reloaded.removed == len(gone) and reloaded.entry_points == index.entry_points
    reloaded.compact()
    assert low <= recall_over(reloaded, base, queries, kept) <= high


def test_zero_and_none_change_nothing(build_small, small_data, tmp_path):
    index = build_small("l2", "NSG", "sq8")
    assert index.entry_points == 0 and "entry_points" not in repr(index)
    index.save(tmp_path / "idx")
    man = json.loads((tmp_path / "idx" / "manifest.json").read_text())
    assert "entry_points" not in man  # saved exactly as before the setting existed
    expected = index.search(small_data[1], 10)
    for kwargs in ({}, {"entry_points": 0}, {"entry_points": None}):
        loaded = GraphIndex.load(tmp_path / "idx", **kwargs)
        assert loaded.entry_points == 0
        for a, b in zip(expected, loaded.search(small_data[1], 10)):
            assert np.array_equal(a, b)


@pytest.mark.parametrize("graph,codes", [("MERGRAPH", "fp32"), ("NSG", "pq4fs")])
def test_every_flat_graph_takes_the_setting(small_data, graph, codes):
    base, queries = small_data
    index = GraphIndex(DIM, "l2", graph, codes, **PARAMS, entry_points=8)
    index.add(base)
    assert recall(index.search(queries, 10)[1], brute_force(base, queries, 10, "l2")[1]) >= 0.95
    for graph in ("NSG", "KNN"):
        assert GraphIndex(DIM, graph=graph, entry_points=1).entry_points == 1
    for value in (0, None):
        assert GraphIndex(DIM, graph="HNSW", entry_points=value).entry_points == 0


@pytest.mark.parametrize("graph,value,exc,match", [
    ("HNSW", 1, ValueError, "flat graphs .* HNSW walks start from the descent of its upper levels"),
    ("NSG", -1, ValueError, "entry_points must be between 0 and"),
    ("KNN", "4", TypeError, "entry_points must be an integer"),
    ("MERGRAPH", True, TypeError, "entry_points must be an integer"),
    ("NSG", 2.5, TypeError, "entry_points must be an integer"),
])
def test_bad_settings_are_refused(graph, value, exc, match):
    with pytest.raises(exc, match=match):
        GraphIndex(DIM, graph=graph, entry_points=value)


def test_load_checks_the_override(saved_spread, tmp_path, build_small):
    with pytest.raises(ValueError, match="entry_points must be between 0 and"):
        GraphIndex.load(tmp_path / "nothing here", entry_points=-3)  # refused before reading
    build_small("l2", "HNSW", "sq8").save(tmp_path / "hnsw")
    with pytest.raises(ValueError, match="flat graphs"):
        GraphIndex.load(tmp_path / "hnsw", entry_points=8)
