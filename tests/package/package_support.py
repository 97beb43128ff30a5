"""Exact references for the package tests."""
import numpy as np


def brute_force(base, queries, k, metric):
    """(scores, rows) of the exact top k in float64: scores in the index's convention (squared L2
    ascending, inner product / cosine similarity descending)."""
    b, q = base.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        b = b / np.linalg.norm(b, axis=1, keepdims=True)
        q = q / np.linalg.norm(q, axis=1, keepdims=True)
    if metric == "l2":
        score = (q * q).sum(1)[:, None] - 2.0 * (q @ b.T) + (b * b).sum(1)[None, :]
        np.maximum(score, 0.0, out=score)
        rows = np.argsort(score, axis=1, kind="stable")[:, :k]
    else:
        score = q @ b.T
        rows = np.argsort(-score, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(score, rows, 1), rows


def recall(found, truth):
    return float(np.mean([len(set(f[f >= 0].tolist()) & set(t.tolist())) / truth.shape[1]
                          for f, t in zip(found, truth)]))
