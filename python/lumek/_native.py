"""The one place where the package calls the native module.

Everything `GraphIndex` needs from ``lumek_cpp_module`` goes through the functions below, so that a
change in what the native module offers is a change in this file only. Inputs arrive already
checked and converted (C-contiguous float32, native metric names "L2"/"IP"); outputs use the native
conventions: row numbers 0..n-1 (-1 = no result) and distances where smaller is nearer ("L2":
squared L2, "IP": negated inner product, +inf in unfilled slots).

Thread counts: ``search_knn`` takes one for the call alone; builds and exact scans run under
``omp_threads``, which restores the calling thread's OpenMP default afterwards. Long native calls
stop with KeyboardInterrupt on Ctrl-C.
"""
from __future__ import annotations

import contextlib
from typing import Callable, Iterator, Optional, Tuple

import numpy as np

import lumek_cpp_module as _m

Graph = _m.Graph
Searcher = _m.Searcher
LivingIndex = _m.LivingIndex
# The level-4 codes' limits on a Searcher's `subspaces`.
PQ4_MAX_SUBSPACES: int = _m.PQ4_MAX_SUBSPACES
PQ4_MAX_SUBSPACE_WIDTH: int = _m.PQ4_MAX_SUBSPACE_WIDTH

ProgressFn = Callable[[int, int], None]


@contextlib.contextmanager
def omp_threads(threads: Optional[int]) -> Iterator[None]:
    """Runs the body with ``threads`` OpenMP threads (None = the default), then restores the default
    the body found, also when it raises."""
    if threads is None:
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
    """Builds a graph of ``graph_type`` over ``data`` ((n, dim) float32, C-contiguous).
    ``progress(done, total)`` is called now and then per build phase; what it raises stops the
    build and comes out of here."""
    builder = _m.Index(graph_type, dim, metric, M=M, L=L)
    with omp_threads(threads):
        return builder.build(data, progress=progress)


# (po, pl) of the package's searchers: each neighbour's code is fetched 8 slots before it is
# scored, 2 cache lines of it (the hardware streams the rest of a longer code). Timed over levels
# 0-3 on MNIST and on 100k clustered 128-d vectors, it was never clearly slower than the
# module's default (1, 1) and up to a quarter faster on data larger than the cache; optimize()
# times the choice per machine, but takes seconds and its choice moves with the noise.
SEARCH_PREFETCH = (8, 2)


def make_searcher(graph: "_m.Graph", data: np.ndarray, metric: str, level: int,
                  entry_points: int = 0, subspaces: int = 0) -> "_m.Searcher":
    """A searcher over ``graph`` whose codes are ``data`` encoded at quantizer ``level``; with
    ``entry_points`` > 0 (flat graphs only) its walks also start from that many nodes spread over
    ``data`` by k-means; ``subspaces`` > 0 (level 4 only) sets its codes' sub-space count. Its
    prefetching is set to `SEARCH_PREFETCH`."""
    searcher = _m.Searcher(graph, data, metric, level, entry_points=entry_points, subspaces=subspaces)
    searcher.set_prefetch(*SEARCH_PREFETCH)
    return searcher


def load_graph(path: str) -> "_m.Graph":
    return _m.Graph(path)


def save_graph(graph: "_m.Graph", path: str) -> None:
    graph.save(path)


def search_knn(searcher: "_m.Searcher", queries: np.ndarray, data: np.ndarray, k: int, ef: int,
               rerank: int, threads: Optional[int] = None,
               allow: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Graph walk with candidate list ``ef``, exact re-ranking of the first ``rerank`` candidates
    against ``data``, and the best ``k``: (distances float32 (nq, k), rows int32 (nq, k)).

    ``allow``: optional uint8 mask over the rows (nonzero = may be returned); the walk still passes
    through the others. The caller holds the searcher for the duration (``set_ef`` changes it)."""
    searcher.set_ef(ef)
    return searcher.search_knn(queries, data, k, rerank, num_threads=0 if threads is None else threads,
                               allow=allow)


def search_ranked(searcher: "_m.Searcher", queries: np.ndarray, k: int, ef: int, threads: Optional[int] = None,
                  allow: Optional[np.ndarray] = None, expand: int = 0) -> Tuple[np.ndarray, np.ndarray]:
    """`search_knn` for a searcher whose walk ranks its candidates exactly itself (level 4): the
    best ``k`` with the distances the walk ranked them by, without reading the vectors again. The
    walk expands the best ``expand`` candidates of its pool (0: all)."""
    searcher.set_ef(ef)
    searcher.set_expand(expand)
    return searcher.search_ranked(queries, k, num_threads=0 if threads is None else threads, allow=allow)


def make_living(graph: "_m.Graph", data: np.ndarray, ids: np.ndarray, metric: str, level: int,
                L: int, entry_points: int = 0) -> "_m.LivingIndex":
    """An index that takes insertions and removals, over a built ``graph`` of ``data`` whose row i
    has id ``ids[i]``; its codes are trained on ``data`` at quantizer ``level``, and its walks
    start from ``entry_points`` more nodes as for `make_searcher`. Its results are ids (-1 = none)
    and exact distances in the native convention."""
    return _m.LivingIndex(graph, data, ids, metric, level, L, entry_points=entry_points)


def exact_knn(queries: np.ndarray, data: np.ndarray, subset: np.ndarray, k: int, metric: str,
              threads: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Brute-force best ``k`` among the base rows ``subset`` (sorted int array): (distances float32
    (nq, k), rows int32 (nq, k)), nearest first; slots beyond ``len(subset)`` hold -1 and +inf."""
    nq = queries.shape[0]
    rows = np.full((nq, k), -1, dtype=np.int32)
    dist = np.full((nq, k), np.inf, dtype=np.float32)
    found = min(k, len(subset))
    if found == 0:
        return dist, rows
    part = np.ascontiguousarray(np.asarray(data)[subset])
    with omp_threads(threads):
        local = _m.Utils.calc_gt(part, queries, found, metric)  # (nq, found), nearest first
    local = local.astype(np.intp, copy=False)
    # The distances of the found rows, computed directly (no norm expansion, so near-duplicates
    # come out exact), a few hundred gathered rows at a time so they stay in cache; then each row
    # ordered by them (stable, so ties keep the scan's order).
    step = max(1, 256 // found)
    for s in range(0, nq, step):
        e = min(nq, s + step)
        gathered = part[local[s:e]]  # (e - s, found, dim), a fresh array
        if metric == "L2":
            np.subtract(gathered, queries[s:e, None, :], out=gathered)
            dist[s:e, :found] = np.einsum("ijk,ijk->ij", gathered, gathered)
        else:
            dist[s:e, :found] = -np.matmul(gathered, queries[s:e, :, None])[:, :, 0]
    order = np.argsort(dist[:, :found], axis=1, kind="stable")
    dist[:, :found] = np.take_along_axis(dist[:, :found], order, 1)
    rows[:, :found] = np.take(subset, np.take_along_axis(local, order, 1))
    return dist, rows
