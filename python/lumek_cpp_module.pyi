"""Fast approximate nearest-neighbour search over proximity graphs (native module)."""
from typing import Any, List, Tuple, overload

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
    """Graph builder chosen by name: "KNN", "NSG", "HNSW" or "MERGRAPH"."""
    def __init__(self, index_type: str, dim: int, metric: str, M: int = 32, L: int = 300) -> None: ...
    def build(self, data: ArrayLike) -> Graph:
        """Builds the graph over an (n, dim) array."""

class Utils:
    @staticmethod
    def calc_gt(data_load: ArrayLike, query: ArrayLike, top_k: int, metric: str) -> npt.NDArray[np.uint32]:
        """Exact top_k nearest base ids per query, shape (nq, top_k), nearest first."""
