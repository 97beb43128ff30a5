"""Small data and built indexes shared by the package tests."""
import numpy as np
import pytest

from lumek import GraphIndex

DIM, N, NQ = 16, 600, 40
SMALL = {"M": 16, "L": 64}


@pytest.fixture(scope="session")
def small_data():
    """(base, queries): 600 x 16 and 40 x 16 float32 Gaussian vectors."""
    rng = np.random.default_rng(5)
    return (rng.standard_normal((N, DIM)).astype(np.float32),
            rng.standard_normal((NQ, DIM)).astype(np.float32))


@pytest.fixture(scope="session")
def build_small(small_data):
    """Returns a cached index over the small base set for (metric, graph, codes[, ids])."""
    cache = {}

    def get(metric="l2", graph="HNSW", codes="fp32", ids=None):
        key = (metric, graph, codes, None if ids is None else tuple(ids[:3]))
        if key not in cache:
            index = GraphIndex(DIM, metric, graph, codes, **SMALL)
            index.add(small_data[0], ids)
            cache[key] = index
        return cache[key]

    return get


@pytest.fixture(scope="session")
def mnist_index(mnist_split):
    """HNSW + SQ8 index over the MNIST split's base vectors (built once)."""
    base, _ = mnist_split
    index = GraphIndex(base.shape[1], "l2", "HNSW", "sq8")
    index.add(base)
    return index
