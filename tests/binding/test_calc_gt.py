import re

import numpy as np
import pytest

import lumek_cpp_module as m

calc_gt = m.Utils.calc_gt


def test_small_cases():
    base = np.array([[0, 0], [1, 0], [3, 0]], np.float32)
    assert calc_gt(base, np.array([[0.9, 0]]), 2, "L2").tolist() == [[1, 0]]
    # equal distances: the smaller id first
    tie = np.array([[1, 0], [-1, 0], [5, 0]], np.float32)
    assert calc_gt(tie, np.array([0, 0]), 1, "L2").tolist() == [[0]]
    assert calc_gt(tie, np.array([0, 0]), 3, "L2").tolist() == [[0, 1, 2]]
    # IP: largest inner product first
    assert calc_gt(tie, np.array([1, 0]), 3, "IP").tolist() == [[2, 0, 1]]


def test_result_type_and_shapes(rng):
    base = rng.standard_normal((50, 8)).astype(np.float32)
    one = calc_gt(base, base[3], 50, "L2")
    assert one.dtype == np.uint32 and one.shape == (1, 50) and one.flags.c_contiguous
    assert sorted(one[0].tolist()) == list(range(50)) and one[0, 0] == 3
    many = calc_gt(base, base[:7], 4, "L2")
    assert many.shape == (7, 4) and many[:, 0].tolist() == list(range(7))


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_matches_numpy_on_mnist(mnist_split, metric):
    base, queries = mnist_split
    q = queries[:50]
    got = calc_gt(base, q, 10, metric)
    b64, q64 = base.astype(np.float64), q.astype(np.float64)
    if metric == "L2":
        d = (q64 ** 2).sum(1)[:, None] - 2 * q64 @ b64.T + (b64 ** 2).sum(1)[None]
    else:
        d = -(q64 @ b64.T)
    for i in range(len(q)):
        want = np.sort(d[i])[:10]
        # the ids returned carry exactly the ten smallest distances, in order
        assert np.allclose(d[i, got[i]], want, rtol=1e-6, atol=1e-3)


def test_input_conversion_gives_same_result(rng):
    base = rng.standard_normal((200, 12)).astype(np.float32)
    q = rng.standard_normal((20, 12)).astype(np.float32)
    ref = calc_gt(base, q, 5, "L2")
    assert (calc_gt(base.astype(np.float64), q.astype(np.float64), 5, "L2") == ref).all()
    base_f = np.asfortranarray(base)
    q_strided = np.repeat(q, 2, axis=0)[::2]
    assert not q_strided.flags.c_contiguous
    assert (calc_gt(base_f, q_strided, 5, "L2") == ref).all()
    assert (calc_gt(base.tolist(), q.tolist(), 5, "L2") == ref).all()



ERRORS = [
    ("top_k above nb", dict(top_k=4), IndexError, "pop from empty heap"),
    ("top_k zero", dict(top_k=0), ValueError, "top_k"),
    ("query width", dict(query=np.zeros((2, 5), np.float32)), ValueError, "dimension 5"),
    ("empty base", dict(data_load=np.zeros((0, 4), np.float32)), ValueError, "empty"),
    ("empty query", dict(query=np.zeros((0, 4), np.float32)), ValueError, "empty"),
    ("three dimensions", dict(query=np.zeros((1, 2, 4), np.float32)), ValueError,
     "Input vector data wrong shape. Number of dimensions 3. Data must be a 1D or 2D array."),
    ("unknown metric", dict(metric="cosine"), ValueError, '"L2" and "IP"'),
    ("not numeric", dict(query=[["a", "b", "c", "d"]]), (ValueError, TypeError), None),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_errors(case):
    _, change, exc, text = case
    args = dict(data_load=np.eye(3, 4, dtype=np.float32), query=np.ones((2, 4), np.float32), top_k=2, metric="L2")
    args.update(change)
    with pytest.raises(exc, match=None if text is None else re.escape(text)):
        calc_gt(**args)


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_every_level_gives_the_same_ids(each_isa, rng, metric):
    # odd sizes exercise the blocked kernels' edge paths (query pairs, base groups, tails)
    base = rng.standard_normal((1001, 37)).astype(np.float32)
    q = rng.standard_normal((33, 37)).astype(np.float32)
    results = each_isa(lambda: calc_gt(base, q, 7, metric))
    first = next(iter(results.values()))
    assert all((r == first).all() for r in results.values())


MAP_NORESERVE = 0x4000  # Linux: no swap reserved; untouched pages are never backed


def test_rows_past_two_to_the_31_floats_are_reached():
    """n x dim above 2^31 floats, with no more than a few pages backed: the base lives in an
    anonymous mapping whose untouched pages read as zeros. Rows planted at the end must be found
    exactly, which a 32-bit row offset would miss (or read out of bounds)."""
    import mmap
    dim = 128
    n = 2**31 // dim + 4096
    buf = mmap.mmap(-1, n * dim * 4, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_NORESERVE)
    try:
        base = np.frombuffer(buf, np.float32).reshape(n, dim)
        queries = np.zeros((3, dim), np.float32)
        rows = [n - 1, n - 2000, 2**31 // dim + 1]   # every one past 2^31 floats
        for i, row in enumerate(rows):
            queries[i, i] = 1.0
            base[row, i] = 1.0
        got = calc_gt(base, queries, 1, "L2")
        assert got[:, 0].tolist() == rows
        del base
    finally:
        buf.close()
