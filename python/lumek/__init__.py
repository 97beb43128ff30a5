"""Python conveniences around the native module ``lumek_cpp_module``.

The engine itself lives in the extension module (``Graph``, ``Index``, ``Searcher``, ``Utils``);
this package adds the dataset loaders and recall measurement used by the demo, the tests and the
benchmarks.
"""
from .datasets import load_mnist, mnist_split, write_graph_file, read_graph_file
from .evaluate import recall_at_k

__all__ = ["load_mnist", "mnist_split", "write_graph_file", "read_graph_file", "recall_at_k"]
