"""The Python Searcher: refusals, messages, result shapes, input conversion, batch and threaded
calls, exact re-ranking and traced searches."""
import re
import threading
from types import SimpleNamespace

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import write_graph_file
from lumek.graphs import symmetrised_knn_rows

DIM = 12
SEED_PARENT = 1061109567


def load(path, rows, eps=(), upper=None):
    write_graph_file(path, rows, eps=eps, upper=upper)
    return m.Graph(str(path))


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """200 random 12-d vectors over their symmetrised 8-NN graph (16 slots), entry point 0."""
    rng = np.random.default_rng(5)
    base = rng.standard_normal((200, DIM)).astype(np.float32)
    queries = rng.standard_normal((30, DIM)).astype(np.float32)
    graph = load(tmp_path_factory.mktemp("small") / "g.graph", symmetrised_knn_rows(base, 8, 16), eps=[0])
    return SimpleNamespace(graph=graph, base=base, queries=queries, q=queries[0])


def searcher(small, metric="L2", ef=16):
    s = m.Searcher(small.graph, small.base, metric, 0)
    if ef is not None:
        s.set_ef(ef)
    return s


def nan_query():
    q = np.zeros(DIM, np.float32)
    q[3] = np.nan
    return q


# (case, call on (ready searcher with ef 16, searcher without set_ef, fixture), message part)
CALL_REFUSALS = [
    ("ef zero", lambda s, f, x: s.set_ef(0), "ef must be at least 1"),
    ("search before set_ef", lambda s, f, x: f.search(x.q, 5), "set_ef must be called"),
    ("batch before set_ef", lambda s, f, x: f.batch_search(x.queries, 5), "set_ef must be called"),
    ("rerank before set_ef", lambda s, f, x: f.search_rerank(x.q, x.base, 5, 5), "set_ef must be called"),
    ("trace batch before set_ef", lambda s, f, x: f.trace_batch_search_rerank(x.queries, x.base, 5, 5),
     "set_ef must be called"),
    ("k zero", lambda s, f, x: s.search(x.q, 0), "k must be between 1 and ef = 16, got 0"),
    ("k above ef", lambda s, f, x: s.batch_search(x.queries, 17), "k must be between 1 and ef = 16, got 17"),
    ("rerank k above ef", lambda s, f, x: s.batch_search_rerank(x.queries, x.base, 17, 5), "k must be between"),
    ("trace k zero", lambda s, f, x: s.trace_search_rerank(x.q, x.base, 0, 5), "k must be between"),
    ("rerank_k negative", lambda s, f, x: s.search_rerank(x.q, x.base, 5, -1), "rerank_k must be between 0 and ef"),
    ("rerank_k above ef", lambda s, f, x: s.trace_batch_search_rerank(x.queries, x.base, 5, 17), "rerank_k must be"),
    ("1-D query too short", lambda s, f, x: s.search(x.q[:-1], 5), "query has dimension 11, expected 12"),
    ("2-D query too wide", lambda s, f, x: s.batch_search(np.zeros((3, DIM + 1)), 5), "query has dimension 13"),
    ("2-D query too narrow for search", lambda s, f, x: s.search(np.zeros((2, DIM - 1)), 5), "query has dimension"),
    ("rerank query width", lambda s, f, x: s.batch_search_rerank(np.zeros((2, 3)), x.base, 5, 5), "query has dimension"),
    ("traced query width", lambda s, f, x: s.trace_search_rerank(np.zeros(DIM + 4), x.base, 5, 5), "query has dimension"),
    ("3-D query", lambda s, f, x: s.batch_search(np.zeros((2, 2, DIM)), 5),
     "Input vector data wrong shape. Number of dimensions 3. Data must be a 1D or 2D array."),
    ("no query rows", lambda s, f, x: s.batch_search(np.zeros((0, DIM)), 5), "query is empty"),
    ("NaN query", lambda s, f, x: s.search(nan_query(), 5), "query holds a NaN or infinite value at flat index 3"),
    ("infinite query row", lambda s, f, x: s.batch_search(np.vstack([x.queries, np.full(DIM, np.inf)]), 5),
     "NaN or infinite"),
    ("data_load width", lambda s, f, x: s.search_rerank(x.q, x.base[:, :-1], 5, 5), "data_load has dimension 11"),
    ("data_load rows", lambda s, f, x: s.batch_search_rerank(x.queries, x.base[:150], 5, 5),
     "data_load holds 150 vectors but the graph has 200 nodes"),
    ("negative threads", lambda s, f, x: s.batch_search(x.queries, 5, -1), "num_threads"),
    ("negative threads rerank", lambda s, f, x: s.batch_search_rerank(x.queries, x.base, 5, 5, -3), "num_threads"),
    ("negative threads optimize", lambda s, f, x: s.optimize(-2), "num_threads"),
    ("prefetch po zero", lambda s, f, x: s.set_prefetch(0, 1), "po must be between 1 and 64, got 0"),
    ("prefetch pl too many lines", lambda s, f, x: s.set_prefetch(4, 29), "pl must be between 1 and 28, got 29"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in CALL_REFUSALS], ids=[c[0] for c in CALL_REFUSALS])
def test_bad_calls_raise_value_error(small, call, message):
    ready, fresh = searcher(small), searcher(small, ef=None)
    with pytest.raises(ValueError, match=re.escape(message)):
        call(ready, fresh, small)
    # The refused call left the searcher as it was.
    assert ready.search(small.q, 5).tolist() == searcher(small).search(small.q, 5).tolist()


def bad_data():
    x = np.random.default_rng(1).standard_normal((200, DIM)).astype(np.float32)
    x[17, 4] = np.inf
    return x


# (case, make(fixture, tmp_path) -> Searcher arguments, message part)
CONSTRUCTOR_REFUSALS = [
    ("more nodes than vectors", lambda x, t: (x.graph, x.base[:100], "L2", 0),
     "graph has 200 nodes but only 100 base vectors"),
    ("no entry point nor levels", lambda x, t: (load(t / "bare.graph", np.full((200, 4), -1)), x.base, "L2", 0),
     "neither entry points nor upper levels"),
    ("empty graph", lambda x, t: (m.Graph(), x.base, "L2", 0), "graph is empty"),
    ("empty base", lambda x, t: (x.graph, np.zeros((0, DIM), np.float32), "L2", 0), "data is empty"),
    ("NaN base", lambda x, t: (x.graph, np.where(x.base > 2.5, np.nan, x.base), "IP", 0), "data holds a NaN"),
    ("infinite base", lambda x, t: (x.graph, bad_data(), "L2", 0), "at flat index 208"),
    ("3-D base", lambda x, t: (x.graph, x.base.reshape(200, 3, 4), "L2", 0), "Number of dimensions 3"),
    ("unknown metric", lambda x, t: (x.graph, x.base, "cosine", 0), "Unknown metric \"cosine\""),
    ("unknown level", lambda x, t: (x.graph, x.base, "L2", 7), "Quantizer type not supported"),
    ("negative level", lambda x, t: (x.graph, x.base, "IP", -1), "Quantizer type not supported"),
]


@pytest.mark.parametrize("make,message", [c[1:] for c in CONSTRUCTOR_REFUSALS],
                         ids=[c[0] for c in CONSTRUCTOR_REFUSALS])
def test_bad_construction_raises_value_error(small, tmp_path, capfd, make, message):
    args = make(small, tmp_path)
    capfd.readouterr()
    with pytest.raises(ValueError, match=re.escape(message)):
        m.Searcher(*args)
    out = capfd.readouterr().out
    assert "Create FP32 Searcher" not in out
    if "Quantizer" in message:
        assert out == "Quantizer type not supported\n"


def test_creation_messages(small, capfd):
    capfd.readouterr()
    m.Searcher(small.graph, small.base, "L2", 0)
    assert capfd.readouterr().out == "Create FP32 Searcher\n"
    m.Searcher(small.graph, small.base, "IP", 0)
    assert capfd.readouterr().out == ""


def test_result_types_and_shapes(small):
    s = searcher(small)
    one = s.search(small.q, 5)
    assert one.dtype == np.int32 and one.shape == (5,) and one.flags.c_contiguous and one.flags.writeable
    flat = s.batch_search(small.queries[:5], 3)
    assert flat.dtype == np.int32 and flat.shape == (15,)
    assert flat[:3].tolist() == s.search(small.queries[0], 3).tolist()
    assert s.batch_search(small.q, 16).tolist() == s.search(small.q, 16).tolist()  # k == ef
    # One row of a 2-D array is one query; several rows are refused by every single-query method.
    assert s.search(small.queries[2:3], 4).tolist() == s.search(small.queries[2], 4).tolist()
    for call in (lambda q: s.search(q, 4), lambda q: s.search_rerank(q, small.base, 4, 8),
                 lambda q: s.trace_search_rerank(q, small.base, 4, 8)):
        with pytest.raises(ValueError, match="one vector"):
            call(small.queries[2:6])
    rr = s.search_rerank(small.q, small.base, 4, 8)
    assert rr.dtype == np.int32 and rr.shape == (4,)
    rows = s.batch_search_rerank(small.queries[:3], small.base, 4, 8)
    assert rows.dtype == np.int32 and rows.shape == (3, 4)
    ids, trace = s.trace_search_rerank(small.q, small.base, 4, 8)
    assert ids.shape == (4,) and trace.dtype == np.int32 and trace.ndim == 2 and trace.shape[1] == 2
    ids, traces = s.trace_batch_search_rerank(small.queries[:3], small.base, 4, 8)
    assert ids.shape == (3, 4) and isinstance(traces, list) and len(traces) == 3
    assert all(t.dtype == np.int32 and t.shape[1] == 2 for t in traces)


def test_float64_and_non_contiguous_input_give_the_same_ids(small):
    s = searcher(small)
    want = s.batch_search(small.queries, 10)
    wide = np.zeros((small.queries.shape[0], 2 * DIM), np.float64)
    wide[:, ::2] = small.queries
    strided = wide[:, ::2]
    assert not strided.flags.c_contiguous
    fortran = np.asfortranarray(small.queries)
    for q in (small.queries.astype(np.float64), strided, fortran):
        assert s.batch_search(q, 10).tolist() == want.tolist()
        assert s.search(q[4], 10).tolist() == want[40:50].tolist()
    from_float64 = m.Searcher(small.graph, small.base.astype(np.float64), "L2", 0)
    from_float64.set_ef(16)
    assert from_float64.batch_search(small.queries, 10).tolist() == want.tolist()
    want_rr = s.batch_search_rerank(small.queries, small.base, 10, 16)
    for base in (small.base.astype(np.float64), np.asfortranarray(small.base)):
        assert s.batch_search_rerank(small.queries, base, 10, 16).tolist() == want_rr.tolist()


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_batches_equal_single_calls(small, metric):
    s = searcher(small, metric)
    flat = s.batch_search(small.queries, 7, 2).reshape(-1, 7)
    rows = s.batch_search_rerank(small.queries, small.base, 7, 16, 2)
    ids, traces = s.trace_batch_search_rerank(small.queries, small.base, 7, 16, 2)
    np.testing.assert_array_equal(ids, rows)
    for i, q in enumerate(small.queries):
        assert flat[i].tolist() == s.search(q, 7).tolist()
        assert rows[i].tolist() == s.search_rerank(q, small.base, 7, 16).tolist()
        one_ids, one_trace = s.trace_search_rerank(q, small.base, 7, 16)
        assert one_ids.tolist() == rows[i].tolist()
        np.testing.assert_array_equal(traces[i], one_trace)


def test_concurrent_python_threads_get_the_serial_results(tmp_path):
    rng = np.random.default_rng(9)
    base = rng.standard_normal((3000, 24)).astype(np.float32)
    queries = rng.standard_normal((1500, 24)).astype(np.float32)
    s = m.Searcher(load(tmp_path / "g.graph", symmetrised_knn_rows(base, 10, 24), eps=[0, 1500]), base, "L2", 0)
    s.set_ef(40)
    want = s.batch_search(queries, 10)
    want_rr = s.batch_search_rerank(queries, base, 10, 40)
    got, errors = {}, []

    def work(t):
        try:
            for rep in range(3):
                got[(t, rep)] = (s.batch_search(queries, 10, 2), s.batch_search_rerank(queries, base, 10, 40, 2))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(got) == 12
    for ids, rr in got.values():
        np.testing.assert_array_equal(ids, want)
        np.testing.assert_array_equal(rr, want_rr)


def test_searcher_owns_copies_of_graph_and_data(small, tmp_path):
    base = small.base.copy()
    graph = load(tmp_path / "g.graph", symmetrised_knn_rows(base, 8, 16), eps=[0])
    s = m.Searcher(graph, base, "L2", 0)
    s.set_ef(16)
    want = s.batch_search(small.queries, 10)
    base[:] = 0
    write_graph_file(tmp_path / "other.graph", np.full((3, 1), -1), eps=[1])
    graph.load(str(tmp_path / "other.graph"))
    del graph
    assert s.batch_search(small.queries, 10).tolist() == want.tolist()


def test_unreached_slots_are_minus_one(tmp_path):
    # Only nodes 0, 1 and 2 are reachable from the entry point; node 3 is the query's nearest.
    base = np.array([[1.0], [2.0], [3.0], [0.0], [9.0]], np.float32)
    # Row 2 starts empty, so it adds nothing even though its slot 1 holds node 3.
    rows = np.array([[1, 2], [0, -1], [-1, 3], [-1, -1], [3, -1]], np.int32)
    s = m.Searcher(load(tmp_path / "g.graph", rows, eps=[0]), base, "L2", 0)
    s.set_ef(6)
    q = np.array([0.0], np.float32)
    assert s.search(q, 5).tolist() == [0, 1, 2, -1, -1]
    assert s.batch_search(np.vstack([q, q]), 4).tolist() == [0, 1, 2, -1] * 2
    assert s.search_rerank(q, base, 5, 6).tolist() == [0, 1, 2, -1, -1]
    assert s.batch_search_rerank(q, base, 2, 6).tolist() == [[0, 1]]
    ids, traces = s.trace_batch_search_rerank(q, base, 4, 6)
    assert ids.tolist() == [[0, 1, 2, -1]]
    assert traces[0].tolist() == [[SEED_PARENT, 0], [0, 1], [0, 2]]


def exact_order(candidates, base, q, metric):
    b, qq = base[candidates].astype(np.float64), q.astype(np.float64)
    d = ((b - qq) ** 2).sum(1) if metric == "L2" else -(b @ qq)
    return [int(candidates[i]) for i in np.lexsort((candidates, d))]


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_rerank_orders_candidates_by_exact_distance(small, metric):
    s = searcher(small, metric, ef=16)
    for q in small.queries[:10]:
        cand = s.search(q, 16)
        assert s.search_rerank(q, small.base, 10, 10).tolist() == exact_order(cand[:10], small.base, q, metric)
        assert s.search_rerank(q, small.base, 10, 16).tolist() == exact_order(cand, small.base, q, metric)[:10]
        # rerank_k below k still re-orders the first k candidates.
        assert s.search_rerank(q, small.base, 6, 0).tolist() == exact_order(cand[:6], small.base, q, metric)


def test_trace_records_the_walk(small):
    s = searcher(small)
    for q in small.queries[:10]:
        ids, trace = s.trace_search_rerank(q, small.base, 10, 16)
        assert trace[0].tolist() == [SEED_PARENT, 0]
        assert (trace[1:, 0] != SEED_PARENT).all()
        # Every expanded parent entered the walk as a node before its neighbours were recorded.
        seen = set()
        for parent, node in trace.tolist():
            assert parent == SEED_PARENT or parent in seen
            seen.add(node)
        # A node is evaluated once, and the results come from the evaluated nodes.
        assert len(seen) == len(trace)
        assert set(ids.tolist()) <= seen


def test_batch_results_own_only_their_k_columns(small):
    s = searcher(small)
    s.set_ef(200)
    for ids in (s.batch_search(small.queries, 1), s.batch_search_rerank(small.queries, small.base, 1, 200),
                s.search_knn(small.queries, small.base, 1, 200)[1]):
        owner = ids if ids.base is None else ids.base
        assert owner.nbytes == len(small.queries) * 4  # no nq x ef buffer kept alive behind the result
