"""Searcher.search_knn: exact distances beside the ids, a per-call thread count, and results
restricted to an allow-list while the walk passes through every node."""
import numpy as np
import pytest

import lumek_cpp_module as m


@pytest.fixture(scope="module")
def setup():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((800, 8)).astype(np.float32)
    q = rng.standard_normal((40, 8)).astype(np.float32)
    s = m.Searcher(m.Index("HNSW", 8, "L2").build(x), x, "L2", 0)
    s.set_ef(64)
    return x, q, s


def test_distances_are_exact_and_threads_do_not_stick(setup):
    x, q, s = setup
    before = m.omp_num_threads()
    d, ids = s.search_knn(q, x, 5, 64, num_threads=1)
    assert m.omp_num_threads() == before
    np.testing.assert_array_equal(ids, s.batch_search_rerank(q, x, 5, 64))
    np.testing.assert_allclose(d, ((q[:, None, :] - x[ids]) ** 2).sum(-1), rtol=1e-5, atol=1e-4)
    assert (np.diff(d, axis=1) >= 0).all()


@pytest.mark.parametrize("share", [1.0, 0.3, 0.05])
def test_allow_list_restricts_results(setup, share):
    x, q, s = setup
    allow = np.random.default_rng(3).random(len(x)) < share
    d, ids = s.search_knn(q, x, 5, 64, allow=allow)
    found = ids[ids >= 0]
    assert allow[found].all()
    # Against the exact top 5 among the allowed rows.
    rows = np.flatnonzero(allow)
    exact = ((q[:, None, :] - x[rows][None]) ** 2).sum(-1)
    truth = rows[np.argsort(exact, axis=1)[:, :5]]
    hits = sum(len(np.intersect1d(a[a >= 0], t)) for a, t in zip(ids, truth))
    assert hits / truth.size >= (0.95 if share > 0.1 else 0.6)
    if share == 1.0:
        np.testing.assert_array_equal(ids, s.batch_search_rerank(q, x, 5, 64))


def test_allow_nothing_and_bad_allow_lists(setup):
    x, q, s = setup
    d, ids = s.search_knn(q, x, 3, 64, allow=np.zeros(len(x), np.uint8))
    assert (ids == -1).all() and np.isinf(d).all()
    for bad in (np.ones(len(x) - 1, np.uint8), np.ones((len(x), 1), np.uint8)):
        with pytest.raises(ValueError, match="allow"):
            s.search_knn(q, x, 3, 64, allow=bad)
