"""Filtered search: allow-lists of ids or boolean masks, the walk and the exact scan."""
import numpy as np
import pytest

from lumek import GraphIndex, index as index_mod
from package_support import brute_force, recall


@pytest.fixture
def force(monkeypatch):
    """force("walk") / force("scan"): makes every filtered search take that path."""
    def run(path):
        if path == "walk":
            monkeypatch.setattr(index_mod, "SCAN_ROWS_PER_CANDIDATE", 0)
            monkeypatch.setattr(index_mod, "FILTER_WALK_MIN_ALLOWED_IN_POOL", 0)
        else:
            monkeypatch.setattr(index_mod, "SCAN_ROWS_PER_CANDIDATE", 1 << 40)
    return run


def _allowed_truth(base, queries, rows, k, metric):
    score, local = brute_force(base[rows], queries, k, metric)
    return score, rows[local]


@pytest.mark.parametrize("path", ["walk", "scan"])
@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_only_allowed_ids_returned_and_exact(build_small, small_data, force, path, metric):
    base, queries = small_data
    ids = np.arange(len(base), dtype=np.int64) * 3 + 1000
    index = build_small(metric, "HNSW", "fp32", ids)
    rows = np.flatnonzero(np.random.default_rng(11).random(len(base)) < 0.3)
    force(path)
    dist, found = index.search(queries, 10, filter=ids[rows])
    assert np.isin(found, ids[rows]).all()
    score, truth_rows = _allowed_truth(base, queries, rows, 10, metric)
    assert recall((found - 1000) // 3, truth_rows) >= 0.95
    hit = found == ids[truth_rows]
    np.testing.assert_allclose(dist[hit], score[hit], rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("path", ["walk", "scan"])
def test_mask_and_id_list_agree(build_small, small_data, force, path):
    base, queries = small_data
    index = build_small("l2", "NSG", "sq8")
    mask = np.random.default_rng(2).random(len(base)) < 0.2
    force(path)
    by_mask = index.search(queries, 10, filter=mask)
    by_ids = index.search(queries, 10, filter=np.flatnonzero(mask).tolist())
    assert np.array_equal(by_mask[1], by_ids[1]) and np.array_equal(by_mask[0], by_ids[0])
    assert mask[by_mask[1]].all()


def test_scan_fills_fewer_than_k(build_small, small_data):
    base, queries = small_data
    index = build_small("ip", "KNN", "fp32")
    dist, found = index.search(queries[:3], 8, filter=[5, 9])
    assert (np.sort(found[:, :2], axis=1) == [5, 9]).all()
    assert (found[:, 2:] == -1).all() and (dist[:, 2:] == -np.inf).all()


@pytest.mark.parametrize("allow", [[], np.zeros(600, bool)], ids=["empty list", "all-false mask"])
def test_nothing_allowed(build_small, small_data, allow):
    index = build_small("l2", "HNSW", "fp32")
    dist, found = index.search(small_data[1][:4], 5, filter=allow)
    assert (found == -1).all() and (dist == np.inf).all()


def test_everything_allowed_equals_unfiltered(build_small, small_data, force):
    index = build_small("l2", "HNSW", "sq8")
    force("walk")
    plain = index.search(small_data[1], 10)
    allowed = index.search(small_data[1], 10, filter=np.ones(600, bool))
    assert np.array_equal(plain[1], allowed[1])


def test_repeated_and_unsorted_ids_in_filter(build_small, small_data):
    ids = np.random.default_rng(4).permutation(600).astype(np.int64) * 11 - 3000
    index = build_small("l2", "HNSW", "fp32", ids)
    allow = np.r_[ids[[7, 3, 500]], ids[[3, 7]]]
    _, found = index.search(small_data[1][:5], 3, filter=allow)
    assert all(sorted(r) == sorted(ids[[3, 7, 500]].tolist()) for r in found.tolist())


@pytest.mark.parametrize("fraction", [0.10, 0.01])
def test_mnist_filtered_recall(mnist_index, mnist_split, fraction):
    """Recall@10 against the exact top 10 among the allowed rows stays within 0.95 of the
    unfiltered recall at the same ef, with the index's own choice of walk or scan."""
    base, queries = mnist_split
    truth = brute_force(base, queries, 10, "l2")[1]
    unfiltered = recall(mnist_index.search(queries, 10, ef=64)[1], truth)
    rows = np.flatnonzero(np.random.default_rng(int(fraction * 1000)).random(len(base)) < fraction)
    _, allowed_truth = _allowed_truth(base, queries, rows, 10, "l2")
    _, found = mnist_index.search(queries, 10, ef=64, filter=rows)
    assert recall(found, allowed_truth) >= 0.95 * unfiltered


@pytest.mark.parametrize("path,fraction,ef", [
    ("walk", 0.15, 64),    # allow-lists the walk is trusted with at the default ef ...
    ("walk", 0.07, 128),   # ... and a smaller one that a wider pool reaches
    ("scan", 0.10, 64),
])
def test_mnist_filtered_recall_each_path(mnist_index, mnist_split, force, path, fraction, ef):
    """Each path keeps recall@10 within 0.95 of the unfiltered recall at the same ef where it may be
    used (the walk: where enough allowed rows are expected in its candidate pool)."""
    base, queries = mnist_split
    queries = queries[:300]
    truth = brute_force(base, queries, 10, "l2")[1]
    unfiltered = recall(mnist_index.search(queries, 10, ef=ef)[1], truth)
    mask = np.random.default_rng(10).random(len(base)) < fraction
    if path == "walk":
        assert int(mask.sum()) * ef >= index_mod.FILTER_WALK_MIN_ALLOWED_IN_POOL * len(base)
    _, allowed_truth = _allowed_truth(base, queries, np.flatnonzero(mask), 10, "l2")
    force(path)
    _, found = mnist_index.search(queries, 10, ef=ef, filter=mask)
    assert recall(found, allowed_truth) >= 0.95 * unfiltered


@pytest.mark.parametrize("allowed,n,ef,scan", [
    (9000, 9000, 64, False),           # everything allowed: the walk
    (100, 9000, 64, True),             # few rows: the scan is cheaper
    (125_000, 1_000_000, 64, False),   # 12.5% at ef 64: 8 allowed rows expected in the pool
    (124_000, 1_000_000, 64, True),    # just below: the walk would meet too few allowed rows
    (124_000, 1_000_000, 128, False),  # a wider pool meets enough of them
])
def test_scan_choice(allowed, n, ef, scan):
    assert index_mod.scan_filter(allowed, n, ef) is scan
