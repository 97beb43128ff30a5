"""Exact k-nearest-neighbour graphs made with NumPy, for tests and benchmarks of the search engine
independent of the graph builders."""
from __future__ import annotations

import numpy as np


def exact_knn(base: np.ndarray, k: int, block: int = 1024) -> np.ndarray:
    """(n, k) int32: the k nearest other vectors of each base vector by squared L2, nearest first."""
    base = np.ascontiguousarray(base, dtype=np.float32)
    n = base.shape[0]
    if not 0 < k < n:
        raise ValueError(f"k must be between 1 and n - 1 = {n - 1}, got {k}")
    sq = np.einsum("ij,ij->i", base, base)
    out = np.empty((n, k), dtype=np.int32)
    for s in range(0, n, block):
        e = min(n, s + block)
        d = sq[s:e, None] - 2.0 * (base[s:e] @ base.T) + sq[None, :]
        d[np.arange(e - s), np.arange(s, e)] = np.inf  # never a node's own neighbour
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(axis=1, kind="stable")
        out[s:e] = np.take_along_axis(part, order, 1)
    return out


def symmetrised_knn_rows(base: np.ndarray, k: int = 16, width: int = 48) -> np.ndarray:
    """(n, width) int32 adjacency rows: each node's exact k nearest neighbours, then the nodes that
    list it among theirs (in increasing id, skipping those already present) while slots remain;
    empty slots are -1. The reverse edges let a walk cross between clusters that a plain kNN
    graph leaves disconnected."""
    if width < k:
        raise ValueError(f"width {width} is smaller than k {k}")
    knn = exact_knn(base, k)
    n = knn.shape[0]
    rows = np.full((n, width), -1, dtype=np.int32)
    rows[:, :k] = knn
    src = np.repeat(np.arange(n, dtype=np.int64), k)
    dst = knn.ravel().astype(np.int64)
    # Reverse edge dst -> src, unless src is already one of dst's nearest neighbours.
    keep = ~np.isin(dst * n + src, src * n + dst)
    src, dst = src[keep], dst[keep]
    order = np.lexsort((src, dst))
    src, dst = src[order], dst[order]
    first = np.searchsorted(dst, dst, side="left")
    rank = np.arange(len(dst)) - first
    room = rank < width - k
    rows[dst[room], k + rank[room]] = src[room]
    return rows
