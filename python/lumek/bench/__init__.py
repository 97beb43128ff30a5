"""``lumek-bench``: recall@k against queries per second for lumek's graph types and code levels,
with optional black-box peers, on a standard vector file or the shipped MNIST set.

Run ``lumek-bench --help`` (or ``python -m lumek.bench --help``)."""
from .cli import main

__all__ = ["main"]
