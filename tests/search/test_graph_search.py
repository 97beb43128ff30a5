"""The graph walk seen from Python: recall on real data, exact answers on a complete graph,
upper-level entry, agreement between instruction-set levels, and prefetch tuning."""
import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import recall_at_k, write_graph_file
from lumek.graphs import symmetrised_knn_rows


def load(path, rows, eps=(), upper=None):
    write_graph_file(path, rows, eps=eps, upper=upper)
    return m.Graph(str(path))


@pytest.fixture(scope="module")
def mnist_graph(mnist_split, tmp_path_factory):
    base, queries = mnist_split
    graph = load(tmp_path_factory.mktemp("mnist") / "sym16.graph", symmetrised_knn_rows(base, 16, 48), eps=[0])
    return graph, base, queries


def test_recall_on_mnist_over_the_symmetrised_knn_graph(mnist_graph):
    graph, base, queries = mnist_graph
    truth = m.Utils.calc_gt(base, queries, 10, "L2")
    s = m.Searcher(graph, base, "L2", 0)
    s.set_ef(64)
    assert recall_at_k(s.batch_search(queries, 10), truth) >= 0.99


def test_every_instruction_set_level_returns_the_same_ids(mnist_graph, each_isa):
    graph, base, queries = mnist_graph
    q = queries[:300]

    def run():
        out = []
        for metric in ("L2", "IP"):
            s = m.Searcher(graph, base, metric, 0)
            s.set_ef(32)
            out.append(s.batch_search(q, 32))
            out.append(s.batch_search_rerank(q, base, 10, 32).ravel())
        return out

    results = each_isa(run)
    reference = results["generic"]
    for isa, got in results.items():
        for a, b in zip(got, reference):
            np.testing.assert_array_equal(a, b, err_msg=f"level {isa} differs from generic")


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_complete_graph_gives_the_exact_neighbours(tmp_path, rng, metric):
    n = 300
    base = rng.standard_normal((n, 24)).astype(np.float32)
    queries = rng.standard_normal((40, 24)).astype(np.float32)
    rows = np.array([[j for j in range(n) if j != i] for i in range(n)], dtype=np.int32)
    graph = load(tmp_path / "complete.graph", rows, eps=[5])
    s = m.Searcher(graph, base, metric, 0)
    s.set_ef(20)
    truth = m.Utils.calc_gt(base, queries, 10, metric)
    np.testing.assert_array_equal(s.batch_search(queries, 10).reshape(-1, 10), truth.astype(np.int32))


def test_upper_levels_alone_start_the_walk(tmp_path):
    # 100 points on a line joined as a chain; no entry points. The upper level links node 0 to
    # node 99, so the descent reaches the far end before the bottom walk starts there.
    n = 100
    base = np.arange(n, dtype=np.float32)[:, None]
    rows = np.full((n, 2), -1, np.int32)
    rows[1:, 0] = np.arange(n - 1)
    rows[:-1, 1] = np.arange(1, n)
    lists = [np.array([99, 50]) if i == 0 else np.array([0, -1]) if i == 99 else np.array([], np.int32)
             for i in range(n)]
    graph = load(tmp_path / "levels.graph", rows, upper=(2, 0, lists))
    s = m.Searcher(graph, base, "L2", 0)
    s.set_ef(3)
    trace = s.trace_search_rerank(np.array([97.2], np.float32), base, 3, 3)[1]
    assert trace[0].tolist() == [1061109567, 99]
    # The ef = 3 walk from 99 down the chain stops once it cannot improve: it never sees 0 .. 95.
    assert s.search(np.array([97.2], np.float32), 3).tolist() == [97, 98, 96]
    assert set(trace[:, 1].tolist()) <= set(range(95, 100))


def test_optimize_reports_its_choice_and_keeps_results(tmp_path, rng, capfd):
    base = rng.standard_normal((1500, 32)).astype(np.float32)
    graph = load(tmp_path / "knn.graph", symmetrised_knn_rows(base, 8, 16), eps=[0])
    s = m.Searcher(graph, base, "L2", 0)
    s.set_ef(24)
    queries = rng.standard_normal((200, 32)).astype(np.float32)
    before = s.batch_search(queries, 10)
    capfd.readouterr()
    s.optimize(1)
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == "=============Start optimization============="
    assert lines[-1] == "=============Done optimization============="
    assert len(lines) == 4
    po, pl = (int(x) for x in lines[1].removeprefix("settint best po = ").split(", best pl = "))
    assert 1 <= po <= 10 and 1 <= pl <= 2  # K = 16; code_size = 128 bytes
    assert lines[2].startswith("gaining ") and lines[2].endswith("% performance improvement")
    float(lines[2].split()[1].rstrip("%"))
    np.testing.assert_array_equal(s.batch_search(queries, 10), before)


@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_prefetch_settings_change_no_result(tmp_path, rng, level, capfd):
    base = rng.standard_normal((1500, 40)).astype(np.float32)
    graph = load(tmp_path / "knn.graph", symmetrised_knn_rows(base, 8, 16), eps=[0])
    s = m.Searcher(graph, base, "L2", level)
    s.set_ef(24)
    queries = rng.standard_normal((100, 40)).astype(np.float32)
    assert s.prefetch == (1, 1)
    before = s.batch_search_rerank(queries, base, 10, 24)
    allow = (np.arange(len(base)) % 2).astype(np.uint8)
    before_allowed = s.search_knn(queries, base, 10, 24, allow=allow)[1]
    # Further ahead than a row holds, and more lines than a code has, are harmless.
    for po, pl in [(8, 2), (64, 28), (3, 1)]:
        s.set_prefetch(po, pl)
        assert s.prefetch == (po, pl)
        np.testing.assert_array_equal(s.batch_search_rerank(queries, base, 10, 24), before)
        np.testing.assert_array_equal(s.search_knn(queries, base, 10, 24, allow=allow)[1], before_allowed)
    s.optimize(1)
    po, pl = s.prefetch
    assert f"settint best po = {po}, best pl = {pl}" in capfd.readouterr().out
    fast = m.Searcher(graph, base, "L2", 4)
    fast.set_prefetch(8, 2)  # it fetches whole blocks: nothing to set
    assert fast.prefetch == (0, 0)


def test_optimize_without_candidates_turns_prefetching_off(tmp_path, capfd):
    base = np.arange(8, dtype=np.float32).reshape(4, 2)
    s = m.Searcher(load(tmp_path / "bare.graph", np.zeros((4, 0), np.int32), eps=[2]), base, "L2", 0)
    s.set_ef(2)
    capfd.readouterr()
    s.optimize(1)
    out = capfd.readouterr().out
    assert "settint best po = 0, best pl = 0\ngaining -100.00% performance improvement\n" in out
    assert s.search(base[1], 2).tolist() == [2, -1]
