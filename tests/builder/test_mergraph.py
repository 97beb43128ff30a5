"""The "MERGRAPH" builder: the merge of an HNSW and an NSG graph, its lines and its refusals."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import read_graph_file, recall_at_k
from knn_nsg_support import walk_reachable
from lumek.datasets import clustered

MERGE_SCRIPT = """
import sys, numpy as np, lumek_cpp_module as m
data = np.load(sys.argv[1])
for kind in ("MERGRAPH", "HNSW", "NSG"):
    m.Index(kind, data.shape[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])).build(data).save(sys.argv[5] + kind)
"""


def one_thread_builds(tmp_path, data, metric, M, L):
    """MERGRAPH, HNSW and NSG graphs of the same data, built on one thread (repeatable)."""
    np.save(tmp_path / "data.npy", data)
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", MERGE_SCRIPT, str(tmp_path / "data.npy"), metric, str(M), str(L),
                    str(tmp_path / "g_")], env=env, check=True, capture_output=True)
    return {kind: read_graph_file(tmp_path / f"g_{kind}") for kind in ("MERGRAPH", "HNSW", "NSG")}


def expected_rows(data, hnsw_rows, nsg_rows, M):
    """Each point's union of its two rows, ranked by squared L2 and pruned: a candidate is kept
    unless an already kept one is strictly closer to it than the point is."""
    x = data.astype(np.float64)
    out = np.full((len(data), 2 * M), -1, np.int32)
    for i in range(len(data)):
        cand = sorted((set(hnsw_rows[i].tolist()) | set(nsg_rows[i, :M].tolist())) - {-1})
        d = ((x[cand] - x[i]) ** 2).sum(1)
        order = sorted(range(len(cand)), key=lambda j: (d[j], -cand[j]))  # ties: larger id first
        if len(cand) < M:
            kept = order  # fewer candidates than M: all kept
        else:
            kept = []
            for j in order:
                if len(kept) == M:
                    break
                between = [((x[cand[k]] - x[cand[j]]) ** 2).sum() for k in kept]
                if all(b >= d[j] and b > 0 for b in between):  # copies of a kept one are occluded too
                    kept.append(j)
        kept.sort(key=lambda j: (d[j], cand[j]))  # popped nearest first, smaller id first
        out[i, :len(kept)] = [cand[j] for j in kept]
    return out


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_rows_are_the_pruned_union_of_both_parts(tmp_path, metric):
    # Small integer coordinates: every squared distance is exact in float32, so the
    # comparisons here and in the module agree, ties included.
    rng = np.random.default_rng(8)
    data = rng.integers(0, 6, (400, 6)).astype(np.float32)
    M = 8
    g = one_thread_builds(tmp_path, data, metric, M, 40)
    merged = g["MERGRAPH"]
    assert merged["rows"].shape == (400, 2 * M)
    assert merged["upper"] is None
    expected = expected_rows(data, g["HNSW"]["rows"], g["NSG"]["rows"], M)
    # After the pruned rows, the only extra ids are links to nodes the pruned rows leave
    # unreachable, each added at most once, and then every node is reachable.
    kept = expected >= 0
    np.testing.assert_array_equal(merged["rows"][kept], expected[kept])
    extra = merged["rows"][~kept & (merged["rows"] >= 0)]
    unreachable = np.flatnonzero(~walk_reachable(expected, merged["eps"]))
    assert np.isin(extra, unreachable).all() and len(np.unique(extra)) == len(extra)
    assert walk_reachable(merged["rows"], merged["eps"]).all()
    hnsw_ep, nsg_eps = g["HNSW"]["upper"]["ep"], g["NSG"]["eps"].tolist()
    assert merged["eps"].tolist() == nsg_eps + ([hnsw_ep] if hnsw_ep not in nsg_eps else [])


def test_output_lines_and_row_bounds(capfd, tmp_path):
    n, M = 2000, 12
    data = clustered(n, 10, clusters=25, seed=4)
    graph = m.Index("MERGRAPH", 10, "L2", M, 50).build(data)
    out = capfd.readouterr().out
    path = tmp_path / "merged.bin"
    graph.save(str(path))
    g = read_graph_file(path)
    rows = g["rows"]
    assert rows.shape == (n, 2 * M) and g["upper"] is None
    filled = rows >= 0
    assert filled.sum(1).max() <= M and filled.sum(1).min() >= 1
    assert (filled[:, :-1] >= filled[:, 1:]).all() and (rows < n).all()
    assert not (rows == np.arange(n)[:, None]).any()
    # Both parts print everything they print alone, then the merge announces itself and
    # lists the entry points.
    assert out.index("HNSW building cost") < out.index("NSG building cost") < out.index(
        "!!!Execute getNeighborsByHeuristic!!!\n")
    tail = out[out.index("!!!Execute getNeighborsByHeuristic!!!\n"):]
    match = re.search(r"eps: \n((?:\d+ )+)\n", tail)
    assert match and [int(v) for v in match.group(1).split()] == g["eps"].tolist()
    assert 1 <= len(g["eps"]) <= 2 and len(set(g["eps"].tolist())) == len(g["eps"])


@pytest.mark.parametrize("args,n,pattern", [
    (("MERGRAPH", 4, "L2", 16, 50), 100, "100"),       # NN-descent's sample needs more than 100 points
    (("MERGRAPH", 4, "L2", 16, 300), 200, "L = 300"),  # NSG's pool needs n >= L
    (("MERGRAPH", 4, "L2", 3, 50), 200, "M"),          # HNSW's index M = 3 // 2 is below 2
    (("MERGRAPH", 4, "cosine", 16, 50), 200, "cosine"),
])
def test_limits_of_both_parts_are_refused_before_work(capfd, args, n, pattern):
    data = clustered(n, 4, seed=1)
    with pytest.raises(ValueError, match=pattern):
        m.Index(*args).build(data)
    out = capfd.readouterr().out
    assert "building" not in out and "NNDescent" not in out


def test_mnist_recall(mnist_split):
    base, queries = mnist_split[0][:5000], mnist_split[1]
    truth = m.Utils.calc_gt(base, queries, 10, "L2")
    graph = m.Index("MERGRAPH", base.shape[1], "L2", 16, 60).build(base)
    searcher = m.Searcher(graph, base, "L2", 0)
    searcher.set_ef(40)
    assert recall_at_k(searcher.batch_search(queries, 10), truth) >= 0.98
