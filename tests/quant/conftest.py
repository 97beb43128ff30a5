import numpy as np
import pytest

import lumek_cpp_module as m
from lumek.datasets import write_graph_file
from lumek.graphs import symmetrised_knn_rows


@pytest.fixture(scope="session")
def graph_of(tmp_path_factory):
    """graph_of(base) -> Graph: the symmetrised exact 16-NN graph of base, entry point 0."""
    made = []

    def make(base, eps=(0,)):
        path = tmp_path_factory.mktemp("graphs") / f"g{len(made)}.graph"
        write_graph_file(path, symmetrised_knn_rows(base, 16, 48), eps=eps)
        made.append(path)
        return m.Graph(str(path))

    return make


@pytest.fixture(scope="session")
def mnist_small(mnist_split, graph_of):
    """3,000 MNIST base images with their exact 16-NN graph, and 200 queries."""
    base, queries = mnist_split
    base = np.ascontiguousarray(base[:3000])
    queries = np.ascontiguousarray(queries[:200])
    return base, queries, graph_of(base)
