"""The one place where the package calls the native module.

Everything `GraphIndex` needs from ``lumek_cpp_module`` goes through the functions below, so that a
change in what the native module offers is a change in this file only. Inputs arrive already
checked and converted (C-contiguous float32, native metric names "L2"/"IP"); outputs use the native
conventions: row numbers 0..n-1 (-1 = no result) and distances where smaller is nearer ("L2":
squared L2, "IP": negated inner product, +inf in unfilled slots).

Three native pieces are used when the module has them and replaced by stand-ins otherwise:

- ``Searcher.search_knn`` (walk, exact re-rank, exact distances, per-call thread count,
  allow-mask). Stand-in: ``batch_search_rerank`` for the ids, exact distances for the final k in
  NumPy, and the allow-mask applied by searching with a candidate list widened to ``ef / p`` (p =
  allowed fraction) and dropping the disallowed ids. The stand-in passes a thread count through
  ``num_threads``, which stays the process's OpenMP default afterwards.
- ``omp_num_threads`` / ``set_omp_num_threads``: a thread count for one build or exact search,
  restored afterwards. Stand-in: the count is not applied (builds and exact searches run with the
  process default).
- ``Index.build(data, progress=...)``: progress callback (and interruption). Stand-in: no callback.
"""
from __future__ import annotations

import contextlib
import math
from typing import Callable, Iterator, Optional, Tuple

import numpy as np

import lumek_cpp_module as _m

Graph = _m.Graph
Searcher = _m.Searcher

HAS_SEARCH_KNN: bool = hasattr(_m.Searcher, "search_knn")
HAS_OMP_CONTROL: bool = hasattr(_m, "omp_num_threads") and hasattr(_m, "set_omp_num_threads")
HAS_BUILD_PROGRESS: bool = "progress" in (getattr(_m.Index.build, "__doc__", None) or "")

#: Whether ``threads=`` on a search leaves the process's OpenMP default as it was.
THREADS_PER_CALL: bool = HAS_SEARCH_KNN and HAS_OMP_CONTROL

ProgressFn = Callable[[int, int], None]


@contextlib.contextmanager
def omp_threads(threads: Optional[int]) -> Iterator[None]:
    """Runs the body with ``threads`` OpenMP threads (None = the process default), then restores
    the default the body found. Without native support the count is not applied."""
    if threads is None or not HAS_OMP_CONTROL:
        yield
        return
    before = _m.omp_num_threads()
    _m.set_omp_num_threads(threads)
    try:
        yield
    finally:
        _m.set_omp_num_threads(before)


def build_graph(graph_type: str, dim: int, metric: str, M: int, L: int, data: np.ndarray,
                threads: Optional[int] = None, progress: Optional[ProgressFn] = None) -> "_m.Graph":
    """Builds a graph of ``graph_type`` over ``data`` ((n, dim) float32, C-contiguous)."""
    builder = _m.Index(graph_type, dim, metric, M=M, L=L)
    with omp_threads(threads):
        if progress is not None and HAS_BUILD_PROGRESS:
            return builder.build(data, progress=progress)
        return builder.build(data)


def make_searcher(graph: "_m.Graph", data: np.ndarray, metric: str, level: int) -> "_m.Searcher":
    """A searcher over ``graph`` whose codes are ``data`` encoded at quantizer ``level``."""
    return _m.Searcher(graph, data, metric, level)


def load_graph(path: str) -> "_m.Graph":
    return _m.Graph(path)


def save_graph(graph: "_m.Graph", path: str) -> None:
    graph.save(path)


def exact_distances(queries: np.ndarray, data: np.ndarray, rows: np.ndarray, metric: str) -> np.ndarray:
    """(nq, k) float32 distances from query i to base row rows[i, j] (smaller is nearer; +inf
    where rows is -1), computed directly (no norm expansion, so near-duplicates come out exact).
    Works on blocks of a few hundred gathered rows so they stay in cache."""
    nq, k = rows.shape
    out = np.empty((nq, k), dtype=np.float32)
    if nq == 0 or k == 0:
        return out
    data = np.asarray(data)
    dim = data.shape[1]
    safe = np.where(rows >= 0, rows, 0)
    step = max(1, 160 // k)
    for s in range(0, nq, step):
        e = min(nq, s + step)
        gathered = data[safe[s:e].ravel()]  # ((e - s) * k, dim), a fresh array
        if metric == "L2":
            g3 = gathered.reshape(e - s, k, dim)
            np.subtract(g3, queries[s:e, None, :], out=g3)
            out[s:e] = np.einsum("ij,ij->i", gathered, gathered).reshape(e - s, k)
        else:
            out[s:e] = -np.matmul(gathered.reshape(e - s, k, dim), queries[s:e, :, None])[:, :, 0]
    out[rows < 0] = np.inf
    return out


def _sorted(dist: np.ndarray, rows: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Orders every row by distance (stable, so equal distances keep the engine's order)."""
    order = np.argsort(dist, axis=1, kind="stable")
    return np.take_along_axis(dist, order, 1), np.take_along_axis(rows, order, 1)


def filtered_walk_candidates(ef: int, allowed: int, n: int) -> int:
    """Length of the candidate list a filtered walk at ``ef`` uses when ``allowed`` of ``n`` rows are
    allowed (the walk's cost grows with it)."""
    if HAS_SEARCH_KNN:
        return ef
    return min(n, max(ef, math.ceil(ef * n / max(allowed, 1))))


def search_knn(searcher: "_m.Searcher", queries: np.ndarray, data: np.ndarray, k: int, ef: int,
               rerank: int, metric: str, threads: Optional[int] = None,
               allow: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Graph walk with candidate list ``ef``, exact re-ranking of the first ``rerank`` candidates
    against ``data``, and the best ``k``: (distances float32 (nq, k), rows int32 (nq, k)).

    ``allow``: optional uint8 mask over the rows (nonzero = may be returned). The caller holds the
    searcher for the duration (``set_ef`` changes it)."""
    nthreads = 0 if threads is None else threads
    if HAS_SEARCH_KNN:
        searcher.set_ef(ef)
        dist, rows = searcher.search_knn(queries, data, k, rerank, num_threads=nthreads, allow=allow)
        return dist, rows

    if allow is None:
        searcher.set_ef(ef)
        rows = searcher.batch_search_rerank(queries, data, k, rerank, num_threads=nthreads)
        return _sorted(exact_distances(queries, data, rows, metric), rows)

    # Stand-in for the allow-mask: a candidate list widened by the allowed fraction, all of it
    # re-ranked, then the disallowed rows dropped.
    wide = filtered_walk_candidates(ef, int(np.count_nonzero(allow)), len(allow))
    searcher.set_ef(wide)
    cand = searcher.batch_search_rerank(queries, data, wide, wide, num_threads=nthreads)
    ok = (cand >= 0) & (allow[np.where(cand >= 0, cand, 0)] != 0)
    order = np.argsort(~ok, axis=1, kind="stable")[:, :k]  # allowed candidates first, in order
    rows = np.take_along_axis(cand, order, 1)
    rows[~np.take_along_axis(ok, order, 1)] = -1
    if rows.shape[1] < k:
        rows = np.pad(rows, ((0, 0), (0, k - rows.shape[1])), constant_values=-1)
    return _sorted(exact_distances(queries, data, rows, metric), rows.astype(np.int32, copy=False))


def exact_knn(queries: np.ndarray, data: np.ndarray, subset: np.ndarray, k: int, metric: str,
              threads: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Brute-force best ``k`` among the base rows ``subset`` (sorted int array): (distances float32
    (nq, k), rows int32 (nq, k)); slots beyond ``len(subset)`` hold -1 and +inf."""
    nq = queries.shape[0]
    rows = np.full((nq, k), -1, dtype=np.int32)
    found = min(k, len(subset))
    if found > 0:
        part = np.ascontiguousarray(np.asarray(data)[subset])
        with omp_threads(threads):
            local = _m.Utils.calc_gt(part, queries, found, metric)
        rows[:, :found] = subset[local.astype(np.int64)]
    return _sorted(exact_distances(queries, data, rows, metric), rows)
