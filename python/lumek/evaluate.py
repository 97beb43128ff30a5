"""Recall measurement."""
from __future__ import annotations

import numpy as np


def recall_at_k(found: np.ndarray, truth: np.ndarray, k: int = 10) -> float:
    """Mean fraction of the true top-k ids present among the first k found ids, per query.

    ``found`` is (nq, >=k) or flat (nq*k,) ids (-1 = no result); ``truth`` is (nq, >=k).
    """
    truth = np.asarray(truth)[:, :k]
    found = np.asarray(found).reshape(truth.shape[0], -1)[:, :k]
    hits = sum(len(np.intersect1d(f[f >= 0], t)) for f, t in zip(found, truth))
    return hits / float(truth.shape[0] * k)
