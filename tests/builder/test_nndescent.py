"""NN-descent as seen through the KNN builder: its progress lines and the quality of its lists."""
import numpy as np

import lumek_cpp_module as m
from knn_nsg_support import COST_LINE, pairwise, recall_lines, saved_graph
from lumek.datasets import clustered, load_mnist


def row_recall(rows, data, metric):
    """Fraction of row entries within each point's exact 64th-nearest distance (ties count)."""
    d = pairwise(data, metric)
    np.fill_diagonal(d, np.inf)
    kth = np.partition(d, 63, axis=1)[:, 63]
    got = np.take_along_axis(d, rows, axis=1)
    return float((got <= kth[:, None] * (1 + 1e-6)).mean())


def test_recall_lines_then_cost_line(capfd, tmp_path):
    x = clustered(3000, 16, clusters=30, seed=1)
    graph = m.Index("KNN", 16, "L2").build(x)
    out = capfd.readouterr().out.splitlines()
    lines = recall_lines("\n".join(out))
    assert [(t, total) for t, total, _ in lines] == [(t, 10) for t in range(1, 11)]
    last = max(i for i, line in enumerate(out) if line.startswith("NNDescent iter"))
    assert COST_LINE.match(out[last + 1])
    # Each printed value averages 100 sample points of 64 truth ids each.
    for _, _, r in lines:
        assert abs(r * 6400 - round(r * 6400)) < 0.05
    printed = lines[-1][2]
    assert printed > 0.95
    # The printed sample recall agrees with the recall of the whole extracted graph.
    rows = saved_graph(graph, tmp_path)["rows"]
    assert abs(row_recall(rows, x, "L2") - printed) < 0.03


def test_mnist_recall(capfd, tmp_path):
    base = np.ascontiguousarray(load_mnist()[:3000])
    graph = m.Index("KNN", 784, "L2").build(base)
    assert recall_lines(capfd.readouterr().out)[-1][2] >= 0.95
    assert row_recall(saved_graph(graph, tmp_path)["rows"], base, "L2") >= 0.95
