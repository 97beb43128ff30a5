"""Values whose squares overflow float32: every distance would be infinite and every level would
return [0, 1, 2, ...]. Data and queries beyond sqrt(FLT_MAX / (8 * dim)) are refused with a
message naming the limit; values within it give finite, correctly ordered distances."""
import re

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import write_graph_file
from lumek.graphs import symmetrised_knn_rows

DIM = 12


def limit(dim):
    return float(np.float32(np.sqrt(np.finfo(np.float32).max / (8.0 * dim))))


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    rng = np.random.default_rng(8)
    base = rng.standard_normal((150, DIM)).astype(np.float32)
    path = tmp_path_factory.mktemp("range") / "g.graph"
    write_graph_file(path, symmetrised_knn_rows(base, 8, 16), eps=[0])
    s = m.Searcher(m.Graph(str(path)), base, "L2", 0)
    s.set_ef(16)
    return m.Graph(str(path)), base, s


def huge(shape, at, value=1e19):
    x = np.zeros(shape, np.float32)
    x[at] = value
    return x


# (case, call(graph, base, searcher), flat index of the offending value, dim)
REFUSALS = [
    ("searcher data", lambda g, b, s: m.Searcher(g, np.vstack([b[:-1], huge(DIM, 3)]), "L2", 0), 149 * DIM + 3),
    ("searcher data negative", lambda g, b, s: m.Searcher(g, b * 0 + huge(b.shape, (4, 1), -3e19), "IP", 1), 4 * DIM + 1),
    ("search query", lambda g, b, s: s.search(huge(DIM, 5), 5), 5),
    ("batch query", lambda g, b, s: s.batch_search(huge((3, DIM), (2, 0)), 5), 2 * DIM),
    ("rerank query", lambda g, b, s: s.search_rerank(huge(DIM, 0, 2e19), b, 5, 5), 0),
    ("batch rerank query", lambda g, b, s: s.batch_search_rerank(huge((2, DIM), (1, 11)), b, 5, 5), DIM + 11),
    ("index data", lambda g, b, s: m.Index("HNSW", DIM, "L2").build(huge((50, DIM), (7, 7))), 7 * DIM + 7),
    ("ground truth base", lambda g, b, s: m.Utils.calc_gt(huge((50, DIM), (9, 1)), b[:3], 5, "L2"), 9 * DIM + 1),
    ("ground truth query", lambda g, b, s: m.Utils.calc_gt(b, huge((2, DIM), (1, 4)), 5, "IP"), DIM + 4),
    # Past the first million values, where the range check starts its second count.
    ("ground truth base, second million", lambda g, b, s: m.Utils.calc_gt(huge((90000, DIM), (87382, 5)), b[:3], 5, "L2"),
     87382 * DIM + 5),
    ("just above the limit", lambda g, b, s: s.search(huge(DIM, 2, np.nextafter(np.float32(limit(DIM)), np.inf)), 5),
     2),
]


@pytest.mark.parametrize("call,index", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_values_whose_squares_overflow_are_refused(setup, call, index):
    with pytest.raises(ValueError, match=re.escape(f"at flat index {index}: with {DIM} dimensions every value must "
                                                   f"lie within +-{limit(DIM):g}")):
        call(*setup)


@pytest.mark.parametrize("dim", [1, 12, 128])
@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_values_at_the_limit_keep_distances_finite_and_ordered(tmp_path, dim, metric):
    # Base and query values up to the limit, of both signs: the level-0 walk over a complete
    # graph finds the exact order.
    rng = np.random.default_rng(dim)
    n = 40
    unit = rng.uniform(-1, 1, (n + 1, dim))
    unit /= np.abs(unit).max()
    x = (unit * limit(dim)).astype(np.float32)
    x = np.clip(x, -limit(dim), limit(dim))
    base, q = x[:n], x[n]
    rows = np.array([[v for v in range(n) if v != u] for u in range(n)], np.int32)
    write_graph_file(tmp_path / "complete.graph", rows, eps=[0])
    s = m.Searcher(m.Graph(str(tmp_path / "complete.graph")), base, metric, 0)
    s.set_ef(n)
    b, qq = base.astype(np.float64), q.astype(np.float64)
    exact = ((b - qq) ** 2).sum(1) if metric == "L2" else -(b @ qq)
    assert np.isfinite(exact).all() and exact.max() < np.finfo(np.float32).max
    assert s.search(q, 5).tolist() == np.argsort(exact, kind="stable")[:5].tolist()


@pytest.mark.parametrize("bad", [np.nan, np.inf, 1e20])
def test_ground_truth_and_rerank_rows_refuse_non_finite_values(setup, bad):
    g, base, s = setup
    poisoned = base.copy()
    poisoned[3, 2] = bad
    with pytest.raises(ValueError, match="data_load"):
        m.Utils.calc_gt(poisoned, base[:4], 5, "L2")
    with pytest.raises(ValueError, match="query"):
        m.Utils.calc_gt(base, poisoned[:5], 5, "L2")
    # Re-ranking checks the rows it reads: row 3 is read when a query sits on it.
    with pytest.raises(ValueError, match="data_load row 3"):
        s.batch_search_rerank(base[3:4], poisoned, 5, 16)
    with pytest.raises(ValueError, match="data_load row 3"):
        s.search_rerank(base[3], poisoned, 5, 16)
