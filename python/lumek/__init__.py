"""lumek: approximate nearest-neighbour search over proximity graphs.

``GraphIndex`` is the index most code needs: build it over an array, search it with
``(distances, ids) = index.search(queries, k)``, filter by allowed ids, add and remove items while
it is searched, save and load it.
The engine itself lives in the extension module ``lumek_cpp_module`` (``Graph``, ``Index``,
``Searcher``, ``Utils``, and ``LivingIndex`` beside them); this package also holds the dataset loaders and recall measurement used by
the demo, the tests and the benchmarks.
"""
from ._version import __version__
from .datasets import load_mnist, mnist_split, write_graph_file, read_graph_file
from .evaluate import recall_at_k
from .index import GraphIndex

__all__ = ["GraphIndex", "load_mnist", "mnist_split", "write_graph_file", "read_graph_file", "recall_at_k",
           "__version__"]
