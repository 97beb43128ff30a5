"""Search widths far above the data, and entry points listed more than once, seen from Python.

A width (ef) above the number of nodes searches exactly as ef = number of nodes and allocates
nothing for the larger value; each level runs in a child process whose address space is capped,
so an allocation sized by ef fails the test instead of the machine."""
import json

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import write_graph_file
from lumek.graphs import symmetrised_knn_rows

N, DIM = 500, 16

WIDTH_CHILD = """
import json, sys
import numpy as np
import lumek_cpp_module as m
graph, base = m.Graph(sys.argv[1]), np.load(sys.argv[2])
level, metric, efs = int(sys.argv[3]), sys.argv[4], [int(e) for e in sys.argv[5:]]
n = len(base)
queries = base[:6] + np.float32(0.05)
s = m.Searcher(graph, base, metric, level)
out = {}
for ef in efs:
    s.set_ef(ef)
    k_all = min(ef, n + 3)  # past the nodes when ef allows it
    ids, trace = s.trace_search_rerank(queries[0], base, 10, min(ef, 40))
    out[ef] = {
        "top": [s.search(q, 10).tolist() for q in queries],
        "all": s.search(queries[1], k_all).tolist(),
        "rerank": [s.search_rerank(q, base, 10, min(ef, n + 2)).tolist() for q in queries],
        "trace": [ids.tolist(), trace.tolist()],
        "batch": s.batch_search(queries, 10, 1).tolist(),
        "batch_rerank": s.batch_search_rerank(queries, base, 10, min(ef, n + 2), 1).tolist(),
        "knn": s.search_knn(queries, base, 10, min(ef, n + 2), 1)[1].tolist(),
    }
    if level == 4:  # the walk's own exact ranking
        dist, ids = s.search_ranked(queries[1:2], k_all, 1)
        out[ef]["ranked"] = [ids[0].tolist(), np.isinf(dist[0]).tolist()]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def width_data(tmp_path_factory):
    rng = np.random.default_rng(17)
    base = rng.standard_normal((N, DIM)).astype(np.float32)
    folder = tmp_path_factory.mktemp("width")
    write_graph_file(folder / "g.graph", symmetrised_knn_rows(base, 8, 16), eps=[0])
    np.save(folder / "base.npy", base)
    return folder


@pytest.mark.parametrize("level", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_a_width_above_the_nodes_searches_as_the_number_of_nodes(width_data, run_child, level, metric):
    efs = [N, N + 1, 10**9, 2**31 - 1]
    proc = run_child(WIDTH_CHILD, width_data / "g.graph", width_data / "base.npy", level, metric, *efs, mem_gib=3)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.splitlines()[-1])
    want = out[str(N)]
    assert len(want["all"]) == N and -1 not in want["all"]
    for ef in efs[1:]:
        got = out[str(ef)]
        assert got["top"] == want["top"] and got["trace"] == want["trace"]
        assert got["rerank"] == want["rerank"]
        for batch in ("batch", "batch_rerank", "knn"):
            assert got[batch] == want[batch]
        # k past the nodes: every node, then -1 for the slots no node can fill.
        assert got["all"] == want["all"] + [-1] * (len(got["all"]) - N)
        if level == 4:
            ids, empty = got["ranked"]
            assert ids == want["ranked"][0] + [-1] * (len(ids) - N)
            assert empty == [False] * N + [True] * (len(ids) - N)


@pytest.mark.parametrize("eps,unique", [([3, 3, 3], [3]), ([5, 9, 5, 9, 5], [5, 9]), ([0, 1, 0, 1], [0, 1])])
@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_repeated_entry_points_give_no_repeated_ids(tmp_path, eps, unique, level):
    rng = np.random.default_rng(3)
    base = rng.standard_normal((80, 8)).astype(np.float32)
    rows = symmetrised_knn_rows(base, 6, 12)
    write_graph_file(tmp_path / "rep.graph", rows, eps=eps)
    write_graph_file(tmp_path / "uni.graph", rows, eps=unique)
    queries = rng.standard_normal((5, 8)).astype(np.float32)
    for metric in ("L2", "IP"):
        rep = m.Searcher(m.Graph(str(tmp_path / "rep.graph")), base, metric, level)
        uni = m.Searcher(m.Graph(str(tmp_path / "uni.graph")), base, metric, level)
        for s in (rep, uni):
            s.set_ef(20)
        results = [
            rep.batch_search(queries, 20).reshape(5, 20),
            rep.batch_search_rerank(queries, base, 20, 20),
            rep.trace_batch_search_rerank(queries, base, 20, 20)[0],
            np.array([rep.search(q, 20) for q in queries]),
            np.array([rep.search_rerank(q, base, 20, 20) for q in queries]),
            np.array([rep.trace_search_rerank(q, base, 20, 20)[0] for q in queries]),
        ]
        for ids in results:
            for row in ids:
                found = row[row >= 0]
                assert len(set(found.tolist())) == len(found)
        assert (results[0] == uni.batch_search(queries, 20).reshape(5, 20)).all()
        assert all(
            (a[1] == b[1]).all()
            for a, b in zip([rep.trace_search_rerank(q, base, 20, 20) for q in queries],
                            [uni.trace_search_rerank(q, base, 20, 20) for q in queries])
        )
