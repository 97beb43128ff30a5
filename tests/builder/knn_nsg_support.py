"""Data and graph-file checks shared by the KNN, NN-descent and NSG tests."""
import re

import numpy as np

from lumek.datasets import read_graph_file

RECALL_LINE = re.compile(r"^NNDescent iter: \[(\d+)/(\d+)\], recall: (\d+\.\d{6})$")
COST_LINE = re.compile(r"^NNDescent cost: \d+\.\d{2}s$")


def saved_graph(graph, tmp_path):
    """The graph as written to its file: {"eps", "rows", "upper"}."""
    path = tmp_path / "graph.bin"
    graph.save(str(path))
    return read_graph_file(path)


def recall_lines(out):
    """(iteration, iterations, recall) of every NN-descent recall line in `out`."""
    return [(int(a), int(b), float(r)) for a, b, r in
            (m.groups() for m in map(RECALL_LINE.match, out.splitlines()) if m)]


def pairwise(data, metric):
    """Full distance matrix in float64 (smaller is nearer for both metrics)."""
    x = data.astype(np.float64)
    if metric == "IP":
        return -(x @ x.T)
    sq = (x * x).sum(1)
    return np.maximum(sq[:, None] + sq[None, :] - 2 * (x @ x.T), 0)


def exact_neighbours(data, k, metric):
    """Ids of the k nearest other points of every point, nearest first."""
    d = pairwise(data, metric)
    np.fill_diagonal(d, np.inf)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def reachable(rows, root):
    """Boolean mask of the nodes reachable from root by following rows (-1 skipped)."""
    seen = np.zeros(len(rows), bool)
    seen[root] = True
    stack = [root]
    while stack:
        nxt = rows[stack.pop()]
        for v in nxt[nxt >= 0]:
            if not seen[v]:
                seen[v] = True
                stack.append(v)
    return seen


def walk_reachable(rows, roots):
    """Nodes a walk from roots reaches, reading each row up to its first -1."""
    seen = np.zeros(len(rows), bool)
    stack = list(roots)
    seen[stack] = True
    while stack:
        for v in rows[stack.pop()]:
            if v < 0:
                break
            if not seen[v]:
                seen[v] = True
                stack.append(v)
    return seen
