"""Fast approximate nearest-neighbour search over proximity graphs (native module)."""
from typing import Any, Callable, List, Optional, Tuple, overload

import numpy as np
import numpy.typing as npt

ArrayLike = Any  # anything NumPy converts to a float32 array: (n, d) vectors or one (d,) vector

class Graph:
    """A proximity graph: fixed-width int32 adjacency rows, entry points, optional upper levels."""
    @overload
    def __init__(self) -> None:
        """An empty graph."""
    @overload
    def __init__(self, filename: str) -> None:
        """Loads a graph file."""
    def save(self, filename: str) -> None:
        """Writes the graph file (atomically replacing an existing file); OSError on failure."""
    def load(self, filename: str) -> None:
        """Replaces the graph with a file's content; OSError/ValueError leave it unchanged."""

class Index:
    """Graph builder chosen by name: "KNN", "NSG", "HNSW" or "MERGRAPH". MERGRAPH prunes its merged
    rows by squared L2 distance even for "IP", which ranks like the inner product only for
    normalised vectors."""
    def __init__(self, index_type: str, dim: int, metric: str, M: int = 32, L: int = 300) -> None: ...
    def build(self, data: ArrayLike, progress: Optional[Callable[[int, int], object]] = None) -> Graph:
        """Builds the graph over an (n, dim) array. progress(done, total) is called now and then
        during each phase; Ctrl-C stops the build with KeyboardInterrupt."""

class Utils:
    @staticmethod
    def calc_gt(data_load: ArrayLike, query: ArrayLike, top_k: int, metric: str) -> npt.NDArray[np.uint32]:
        """Exact top_k nearest base ids per query, shape (nq, top_k), nearest first."""

PQ4_MAX_SUBSPACES: int  # the most sub-spaces a level-4 Searcher's `subspaces` may ask for
PQ4_MAX_SUBSPACE_WIDTH: int  # the widest a level-4 sub-space may be

class Searcher:
    """Graph search over a quantized copy of the base vectors; call set_ef before searching."""
    def __init__(self, graph: Graph, data: ArrayLike, metric: str, level: int, *, entry_points: int = 0,
                 subspaces: int = 0) -> None:
        """Copies the graph and encodes data ((n, d) float32) at quantizer level (0 = float32).
        entry_points: 0 walks from the graph's own entry points; a positive count (graphs without
        upper levels only, else ValueError; capped at the node count) adds the node nearest to each
        of that many k-means centroids of data, so that walks start inside every cluster.
        subspaces: level 4 only (else ValueError); 0 chooses the codes' sub-spaces from the data, a
        positive count (at most 256 and d, at least d / 32) codes each neighbour in that many 4-bit
        sub-spaces cut to equal shares of the data's variance."""
    def set_ef(self, ef: int) -> None:
        """Candidate-pool size of later searches (at least 1); k and rerank_k may not exceed it."""
    def optimize(self, num_threads: int = 0) -> None:
        """Times the prefetch settings on sample queries and keeps the fastest; results do not change."""
    def set_prefetch(self, po: int, pl: int) -> None:
        """Sets what optimize() tunes, without timing: codes fetched po neighbour slots ahead (1-64),
        pl cache lines each (1-28); results do not change. Level 4 ignores it."""
    @property
    def prefetch(self) -> Tuple[int, int]:
        """(po, pl) in force; (0, 0) at level 4, which fetches whole blocks."""
    def search(self, query: ArrayLike, k: int) -> npt.NDArray[np.int32]:
        """The k nearest ids of one query, shape (k,); -1 where fewer than k nodes were reached."""
    def batch_search(self, query: ArrayLike, k: int, num_threads: int = 0) -> npt.NDArray[np.int32]:
        """The k nearest ids of every query row, flat query-major, shape (nq * k,)."""
    def search_rerank(self, query: ArrayLike, data_load: ArrayLike, k: int, rerank_k: int) -> npt.NDArray[np.int32]:
        """search, then the best k of the first max(k, rerank_k) candidates by exact distance, shape (k,)."""
    def batch_search_rerank(self, query: ArrayLike, data_load: ArrayLike, k: int, rerank_k: int,
                            num_threads: int = 0) -> npt.NDArray[np.int32]:
        """search_rerank for every query row, shape (nq, k)."""
    def trace_search_rerank(self, query: ArrayLike, data_load: ArrayLike, k: int,
                            rerank_k: int) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
        """(ids, trace): search_rerank and the walk's (parent, node) rows, shape (n, 2)."""
    def trace_batch_search_rerank(self, query: ArrayLike, data_load: ArrayLike, k: int, rerank_k: int,
                                  num_threads: int = 0) -> Tuple[npt.NDArray[np.int32], List[npt.NDArray[np.int32]]]:
        """(ids, traces): batch_search_rerank and one (n, 2) trace array per query."""
    def search_knn(self, query: ArrayLike, data_load: ArrayLike, k: int, rerank_k: int,
                   num_threads: int = 0, allow: Optional[ArrayLike] = None) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]:
        """(distances, ids), both (nq, k): batch_search_rerank with exact distances (squared L2 or
        negated inner product; +inf where ids hold -1). num_threads applies to this call only. allow:
        one uint8/bool per graph node; only nodes with a non-zero entry enter the results."""
    def search_ranked(self, query: ArrayLike, k: int, num_threads: int = 0,
                      allow: Optional[ArrayLike] = None) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]:
        """search_knn for level 4 without data_load: its walk ranks its candidates exactly from its
        own copy of the data, and those distances come out with the ids (ValueError at levels 0-3)."""

def omp_num_threads() -> int:
    """The OpenMP thread count that calls without num_threads use on this thread."""

def set_omp_num_threads(n: int) -> None:
    """Sets the OpenMP thread count that later calls without num_threads use on this thread."""
