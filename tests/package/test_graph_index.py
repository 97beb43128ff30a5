"""GraphIndex search results: metrics x graph types, distance conventions, ids, code levels."""
import threading

import numpy as np
import pytest

from lumek import GraphIndex
from package_support import brute_force, recall

GRAPHS = ["HNSW", "NSG", "KNN", "MERGRAPH"]
METRICS = ["l2", "ip", "cosine"]


@pytest.mark.parametrize("graph", GRAPHS)
@pytest.mark.parametrize("metric", METRICS)
def test_results_match_brute_force(build_small, small_data, metric, graph):
    base, queries = small_data
    index = build_small(metric, graph, "fp32")
    dist, ids = index.search(queries, 10)
    assert dist.shape == ids.shape == (len(queries), 10)
    assert dist.dtype == np.float32 and ids.dtype == np.int64
    truth_score, truth = brute_force(base, queries, 10, metric)
    assert recall(ids, truth) >= 0.95
    # Distances are the exact metric values of the returned ids.
    b, q = base.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        b = b / np.linalg.norm(b, axis=1, keepdims=True)
        q = q / np.linalg.norm(q, axis=1, keepdims=True)
    got = b[ids]
    want = ((got - q[:, None]) ** 2).sum(-1) if metric == "l2" else np.einsum("qkd,qd->qk", got, q)
    np.testing.assert_allclose(dist, want, rtol=1e-5, atol=1e-5)
    # Nearest first: ascending squared L2, descending similarity.
    step = np.diff(dist, axis=1)
    assert (step >= 0).all() if metric == "l2" else (step <= 0).all()
    if metric == "cosine":
        assert (dist <= 1.0 + 1e-5).all() and (dist >= -1.0 - 1e-5).all()


@pytest.mark.parametrize("codes", ["fp32", "sq8", "sq4", "sq8s", "pq4fs"])
@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_distances_exact_at_every_code_level(build_small, small_data, metric, codes):
    base, queries = small_data
    index = build_small(metric, "HNSW", codes)
    dist, ids = index.search(queries, 10)
    truth_score, truth = brute_force(base, queries, 10, metric)
    assert recall(ids, truth) >= 0.9
    # Where the right neighbour was found, its distance equals the float64 reference.
    hit = ids == truth
    np.testing.assert_allclose(dist[hit], truth_score[hit], rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("metric", ["l2", "ip"])
def test_fast_scan_results_carry_the_walks_exact_ranking(build_small, small_data, metric):
    # The fast-scan walk ranks its pool exactly and its distances come out with the ids: every
    # returned distance is that id's exact one, best first, and re-ranking more candidates
    # changes nothing, filtered or not.
    base, queries = small_data
    index = build_small(metric, "NSG", "pq4fs")
    mask = np.arange(len(index)) % 3 != 0
    for kwargs in ({}, {"filter": mask}):
        dist, ids = index.search(queries, 10, ef=48, **kwargs)
        assert (ids >= 0).all()
        if kwargs:
            assert mask[ids].all()
        b, q = base.astype(np.float64)[ids], queries.astype(np.float64)[:, None, :]
        exact = ((b - q) ** 2).sum(-1) if metric == "l2" else (b * q).sum(-1)
        np.testing.assert_allclose(dist, exact, rtol=1e-5, atol=1e-3)
        assert (np.diff(dist, axis=1) >= 0).all() if metric == "l2" else (np.diff(dist, axis=1) <= 0).all()
        full_dist, full_ids = index.search(queries, 10, ef=48, rerank=48, **kwargs)
        assert np.array_equal(ids, full_ids)
        np.testing.assert_array_equal(dist, full_dist)
        # expand = ef walks as without it; a small one walks less and its pool is ranked alike.
        wide_dist, wide_ids = index.search(queries, 10, ef=48, expand=48, **kwargs)
        assert np.array_equal(ids, wide_ids)
        few_dist, few_ids = index.search(queries, 10, ef=48, expand=2, **kwargs)
        b = base.astype(np.float64)[few_ids]
        exact = ((b - q) ** 2).sum(-1) if metric == "l2" else (b * q).sum(-1)
        np.testing.assert_allclose(few_dist, exact, rtol=1e-5, atol=1e-3)


def test_expand_is_for_fast_scan_codes_within_ef(build_small, small_data):
    base, queries = small_data
    fast = build_small("l2", "NSG", "pq4fs")
    for value, error in [(0, ValueError), (49, ValueError), (1.5, TypeError), (True, TypeError)]:
        with pytest.raises(error, match="expand"):
            fast.search(queries, 10, ef=48, expand=value)
    with pytest.raises(ValueError, match="expand is for 'pq4fs' codes"):
        build_small("l2", "NSG", "sq8").search(queries, 10, expand=4)


def code_subspaces(index, queries):
    """The (padded) sub-space count the index's fast-scan walk scores."""
    searcher = index._searcher
    searcher.set_ef(16)
    return searcher.walk_profile(queries[:2])["subspaces"]


def test_fast_scan_sub_space_count_is_kept_saved_and_checked(small_data, tmp_path):
    # 16 dimensions: the codes chosen from the data take 16 sub-spaces; asked for 8, each codes
    # two dimensions. The count goes with the saved index and is left aside at other levels.
    base, queries = small_data
    dim = base.shape[1]
    index = GraphIndex(dim, "l2", "NSG", "pq4fs", M=16, L=48, subspaces=8)
    index.add(base)
    assert index.subspaces == 8 and "subspaces=8" in repr(index)
    assert code_subspaces(index, queries) == 8
    automatic = GraphIndex(dim, "l2", "NSG", "pq4fs", M=16, L=48)
    automatic.add(base)
    assert automatic.subspaces == 0 and code_subspaces(automatic, queries) == 16
    truth = brute_force(base, queries, 10, "l2")[1]
    assert recall(index.search(queries, 10, ef=64)[1], truth) >= 0.9
    index.save(tmp_path / "eight")
    loaded = GraphIndex.load(tmp_path / "eight")
    assert loaded.subspaces == 8
    np.testing.assert_array_equal(loaded.search(queries, 10, ef=64)[1], index.search(queries, 10, ef=64)[1])
    assert code_subspaces(GraphIndex.load(tmp_path / "eight", subspaces=16), queries) == 16
    assert GraphIndex.load(tmp_path / "eight", subspaces=0).subspaces == 0
    assert GraphIndex.load(tmp_path / "eight", codes="sq8").subspaces == 0
    for kwargs, error, words in [
        (dict(codes="sq8", subspaces=4), ValueError, "'pq4fs' codes"),
        (dict(subspaces=17), ValueError, "between 1"),  # more than one per dimension
        (dict(subspaces=-1), ValueError, "subspaces"),
        (dict(subspaces=1.5), TypeError, "subspaces"),
    ]:
        kwargs = {"codes": "pq4fs", **kwargs}
        with pytest.raises(error, match=words):
            GraphIndex(dim, "l2", "NSG", **kwargs)
    with pytest.raises(ValueError, match="between 2"):  # 40 dimensions: sub-spaces at most 32 wide
        GraphIndex(40, "l2", "NSG", "pq4fs", subspaces=1)
    with pytest.raises(ValueError, match="'pq4fs' codes"):
        GraphIndex.load(tmp_path / "eight", codes="sq8", subspaces=4)


def test_user_ids_map_results(build_small, small_data):
    base, queries = small_data
    ids = (np.arange(len(base), dtype=np.int64) * -7919) + 2**40  # large, decreasing, some negative
    ids[::2] *= -1
    index = build_small("l2", "HNSW", "fp32", ids)
    dist, found = index.search(queries, 10)
    row_of = {int(v): r for r, v in enumerate(ids)}
    rows = np.vectorize(row_of.__getitem__)(found)
    assert np.array_equal(ids[rows], found)
    assert recall(rows, brute_force(base, queries, 10, "l2")[1]) >= 0.95
    want = ((base.astype(np.float64)[rows] - queries[:, None]) ** 2).sum(-1)
    np.testing.assert_allclose(dist, want, rtol=1e-5)
    assert np.array_equal(index.ids, ids)


@pytest.mark.parametrize("metric,worst", [("l2", np.inf), ("ip", -np.inf), ("cosine", -np.inf)])
def test_unfilled_slots_hold_minus_one_and_worst(build_small, small_data, metric, worst):
    base, queries = small_data
    index = build_small(metric, "HNSW", "fp32")
    allowed = np.array([3, 17, 99])
    dist, ids = index.search(queries[:5], 6, filter=allowed)
    assert set(ids[:, :3].ravel().tolist()) <= {3, 17, 99}
    assert (ids[:, 3:] == -1).all() and (dist[:, 3:] == worst).all()
    assert np.isfinite(dist[:, :3]).all()


def test_k_equal_to_n_returns_everything(small_data):
    base, queries = small_data
    index = GraphIndex(base.shape[1], "l2", "HNSW", "fp32", M=16, L=64)
    index.add(base[:200])
    dist, ids = index.search(queries[:2], 200, ef=200)
    for row in ids:
        assert sorted(row.tolist()) == list(range(200))


def test_ef_and_rerank_reach_the_walk(mnist_index, mnist_split):
    """A wider candidate list finds more true neighbours; rerank limits the exact re-ranking."""
    _, queries = mnist_split
    truth = brute_force(mnist_index.vectors, queries[:100], 10, "l2")[1]
    low = recall(mnist_index.search(queries[:100], 10, ef=10, rerank=10)[1], truth)
    high = recall(mnist_index.search(queries[:100], 10, ef=128)[1], truth)
    assert high > low and high >= 0.99


def test_threads_give_identical_results(build_small, small_data):
    _, queries = small_data
    index = build_small("l2", "NSG", "sq8")
    d1, i1 = index.search(queries, 10, threads=1)
    d2, i2 = index.search(queries, 10, threads=2)
    assert np.array_equal(i1, i2) and np.array_equal(d1, d2)


def test_concurrent_searches_with_different_ef(build_small, small_data):
    """Searches from several Python threads with different ef each get their own ef's result."""
    _, queries = small_data
    index = build_small("l2", "HNSW", "sq8")
    expected = {ef: index.search(queries, 10, ef=ef) for ef in (10, 40, 200)}
    errors = []

    def run(ef):
        for _ in range(20):
            d, i = index.search(queries, 10, ef=ef)
            if not np.array_equal(i, expected[ef][1]):
                errors.append(ef)

    threads = [threading.Thread(target=run, args=(ef,)) for ef in expected]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


def test_len_dim_metric_repr(build_small):
    index = build_small("cosine", "KNN", "sq8s")
    assert len(index) == 600 and index.dim == 16 and index.metric == "cosine"
    assert index.graph == "KNN" and index.codes == "sq8s" and index.params == {"M": 16, "L": 64}
    text = repr(index)
    for part in ("dim=16", "'cosine'", "'KNN'", "'sq8s'", "M=16", "L=64", "600 vectors"):
        assert part in text
    empty = GraphIndex(8)
    assert len(empty) == 0 and "empty" in repr(empty) and empty.metric == "l2"


def test_cosine_stores_unit_vectors_and_leaves_input_alone(small_data):
    base, _ = small_data
    original = base[:300].copy()
    data = base[:300].copy()
    index = GraphIndex(16, "cosine", "HNSW", "fp32", M=16, L=64)
    index.add(data)
    assert np.array_equal(data, original)
    np.testing.assert_allclose(np.linalg.norm(index.vectors, axis=1), 1.0, rtol=1e-6)


def test_index_keeps_its_own_copy_of_the_vectors(small_data):
    base, queries = small_data
    data = base[:300].copy()
    index = GraphIndex(16, "l2", "HNSW", "fp32", M=16, L=64)
    index.add(data)
    before = index.search(queries, 5)
    data[:] = 0
    after = index.search(queries, 5)
    assert np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1])
    with pytest.raises(ValueError):
        index.vectors[0, 0] = 1.0  # read-only view


def test_add_on_built_index_refuses_ids_it_holds(small_data):
    index = GraphIndex(16, "l2", "HNSW", "fp32", M=16, L=64)
    index.add(small_data[0])
    before = index.search(small_data[1], 5)
    with pytest.raises(ValueError, match="id 0 is already in the index"):
        index.add(small_data[0][:10] + 1.0, ids=np.arange(10))
    after = index.search(small_data[1], 5)
    assert len(index) == 600 and np.array_equal(before[1], after[1]) and np.array_equal(before[0], after[0])


def test_failed_build_leaves_index_empty(small_data):
    index = GraphIndex(16, "l2", "NSG", "fp32", M=16, L=300)
    with pytest.raises(ValueError, match="at least L"):
        index.add(small_data[0][:50])  # the NSG builder needs L points
    assert len(index) == 0 and not index.is_built
