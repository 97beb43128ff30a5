"""Input conversion and the errors raised, before any work, for bad input."""
import numpy as np
import pytest

from lumek import GraphIndex


def _variants(a):
    """Equivalent spellings of the float32 array ``a`` (integer-valued so every dtype is exact)."""
    fortran = np.asfortranarray(a)
    strided = np.zeros((a.shape[0], a.shape[1] * 2), dtype=np.float32)
    strided[:, ::2] = a
    return {
        "float64": a.astype(np.float64),
        "float16": a.astype(np.float16),
        "int8": a.astype(np.int8),
        "uint8": (a + 64).astype(np.uint8),
        "int64": a.astype(np.int64),
        "list": a.tolist(),
        "fortran": fortran,
        "strided": strided[:, ::2],
    }


@pytest.fixture(scope="module")
def int_data():
    rng = np.random.default_rng(3)
    base = rng.integers(-60, 60, (400, 12)).astype(np.float32)
    queries = rng.integers(-60, 60, (25, 12)).astype(np.float32)
    index = GraphIndex(12, "l2", "HNSW", "fp32", M=16, L=64)
    index.add(base)
    return base, queries, index


@pytest.mark.parametrize("kind", list(_variants(np.zeros((1, 1), np.float32))))
def test_query_dtypes_and_layouts_give_same_results(int_data, kind):
    base, queries, index = int_data
    shift = 64 if kind == "uint8" else 0
    want = index.search(queries + shift, 10)
    got = index.search(_variants(queries)[kind], 10)
    assert np.array_equal(want[1], got[1]) and np.array_equal(want[0], got[0])


@pytest.mark.parametrize("kind", ["float64", "int8", "list", "strided"])
def test_add_dtypes_and_layouts_store_same_vectors(int_data, kind):
    base, _, _ = int_data
    index = GraphIndex(12, "l2", "HNSW", "fp32", M=16, L=64)
    index.add(_variants(base)[kind])
    assert index.vectors.dtype == np.float32 and index.vectors.flags.c_contiguous
    assert np.array_equal(index.vectors, base)


def test_one_dimensional_query_is_one_row(int_data):
    _, queries, index = int_data
    d1, i1 = index.search(queries[3], 5)
    d2, i2 = index.search(queries[3:4], 5)
    assert i1.shape == (1, 5) and np.array_equal(i1, i2) and np.array_equal(d1, d2)


def _nan_row(a):
    a = a.astype(np.float64)
    a[2, 1] = np.nan
    return a


def _inf_row(a):
    a = a.astype(np.float64)
    a[2, 1] = np.inf
    return a


def _too_big(a):
    a = a.astype(np.float64)
    a[2, 1] = 1e300  # infinity once converted to float32
    return a


QUERY_ERRORS = [
    ("wrong dim", lambda q: q[:, :5], {}, ValueError, "dimension 5, the index has dimension 12"),
    ("3-D", lambda q: q.reshape(5, 5, 12), {}, ValueError, "3 dimension"),
    ("empty", lambda q: q[:0], {}, ValueError, "empty"),
    ("NaN", _nan_row, {}, ValueError, "row 2 holds NaN"),
    ("inf", _inf_row, {}, ValueError, "row 2 holds NaN or infinity"),
    ("overflow", _too_big, {}, ValueError, "too large for float32"),
    ("complex", lambda q: q.astype(np.complex64), {}, TypeError, "real numbers"),
    ("bool", lambda q: q > 0, {}, TypeError, "real numbers"),
    ("strings", lambda q: np.array([["a"] * 12]), {}, TypeError, "real numbers"),
    ("ragged", lambda q: [[1.0] * 12, [1.0] * 11], {}, ValueError, "rectangular"),
    ("k 0", lambda q: q, {"k": 0}, ValueError, "k must be between 1 and 400"),
    ("k > n", lambda q: q, {"k": 401}, ValueError, "k must be between 1 and 400"),
    ("k float", lambda q: q, {"k": 2.5}, TypeError, "k must be an integer"),
    ("k bool", lambda q: q, {"k": True}, TypeError, "k must be an integer"),
    ("ef < k", lambda q: q, {"ef": 5}, ValueError, "ef must be between 10"),
    ("rerank > ef", lambda q: q, {"ef": 20, "rerank": 21}, ValueError, "rerank must be between 10 and 20"),
    ("rerank < k", lambda q: q, {"rerank": 9}, ValueError, "rerank must be between 10"),
    ("threads 0", lambda q: q, {"threads": 0}, ValueError, "threads must be between 1"),
    ("filter 2-D", lambda q: q, {"filter": np.ones((2, 2), bool)}, ValueError, "1-D"),
    ("mask length", lambda q: q, {"filter": np.ones(399, bool)}, ValueError, "one entry per stored vector"),
    ("filter floats", lambda q: q, {"filter": np.array([1.0, 2.0])}, TypeError, "integer ids or booleans"),
    ("unknown id", lambda q: q, {"filter": np.array([1, 400])}, ValueError, "id 400, which is not in the index"),
    ("negative id", lambda q: q, {"filter": [-3]}, ValueError, "id -3, which is not in the index"),
]


@pytest.mark.parametrize("make,kwargs,exc,message", [c[1:] for c in QUERY_ERRORS], ids=[c[0] for c in QUERY_ERRORS])
def test_search_errors(int_data, make, kwargs, exc, message):
    _, queries, index = int_data
    args = {"k": 10, **kwargs}
    with pytest.raises(exc, match=message):
        index.search(make(queries), **args)


ADD_ERRORS = [
    ("wrong dim", lambda b: b[:, :11], None, ValueError, "dimension 11, the index has dimension 12"),
    ("1-D", lambda b: b[0], None, ValueError, r"\(n, dim\) array"),
    ("empty", lambda b: b[:0], None, ValueError, "empty"),
    ("NaN", _nan_row, None, ValueError, "row 2 holds NaN"),
    ("ids length", lambda b: b, np.arange(399), ValueError, "399 entries for 400 vectors"),
    ("ids duplicate", lambda b: b, np.r_[np.arange(399), 5], ValueError, "5 appears more than once"),
    ("ids -1", lambda b: b, np.r_[np.arange(399), -1], ValueError, "-1 .* is reserved"),
    ("ids float", lambda b: b, np.arange(400.0), TypeError, "ids must be integers"),
    ("ids 2-D", lambda b: b, np.arange(400).reshape(20, 20), ValueError, "1-D"),
    ("ids too big", lambda b: b, np.arange(400, dtype=np.uint64) + np.uint64(2**63), ValueError, "int64"),
]


@pytest.mark.parametrize("make,ids,exc,message", [c[1:] for c in ADD_ERRORS], ids=[c[0] for c in ADD_ERRORS])
def test_add_errors_leave_index_empty(int_data, make, ids, exc, message):
    base, _, _ = int_data
    index = GraphIndex(12, "l2", "HNSW", "fp32", M=16, L=64)
    with pytest.raises(exc, match=message):
        index.add(make(base), ids)
    assert len(index) == 0 and not index.is_built


@pytest.mark.parametrize("row", [0, 7])
def test_cosine_refuses_zero_vectors(int_data, row):
    base, queries, _ = int_data
    index = GraphIndex(12, "cosine", "HNSW", "fp32", M=16, L=64)
    data = base.copy()
    data[row] = 0
    with pytest.raises(ValueError, match=f"row {row} is a zero vector"):
        index.add(data)
    index.add(base + 100)
    q = queries.copy()
    q[row] = 0
    with pytest.raises(ValueError, match=f"queries row {row} is a zero vector"):
        index.search(q, 3)


CONSTRUCTOR_ERRORS = [
    ({"dim": 0}, ValueError, "dim must be between 1"),
    ({"dim": 3.0}, TypeError, "dim must be an integer"),
    ({"metric": "euclid"}, ValueError, "unknown metric 'euclid'"),
    ({"metric": None}, TypeError, "metric must be a string"),
    ({"graph": "IVF"}, ValueError, "unknown graph 'IVF'"),
    ({"codes": "pq"}, ValueError, "unknown codes 'pq'"),
    ({"M": 0}, ValueError, "M must be between 1"),
    ({"L": -5}, ValueError, "L must be between 1"),
    ({"threads": 0}, ValueError, "threads must be between 1"),
]


@pytest.mark.parametrize("kwargs,exc,message", CONSTRUCTOR_ERRORS)
def test_constructor_errors(kwargs, exc, message):
    args = {"dim": 8, **kwargs}
    with pytest.raises(exc, match=message):
        GraphIndex(**args)


def test_names_are_case_insensitive():
    index = GraphIndex(8, metric="L2", graph="hnsw", codes="SQ8")
    assert (index.metric, index.graph, index.codes) == ("l2", "HNSW", "sq8")


def test_empty_index_refuses_search_and_save(tmp_path):
    index = GraphIndex(8)
    with pytest.raises(ValueError, match="empty"):
        index.search(np.zeros((1, 8)), 1)
    with pytest.raises(ValueError, match="empty"):
        index.save(tmp_path / "x")
    assert not (tmp_path / "x").exists()
