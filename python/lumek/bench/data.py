"""The benchmark's data: base vectors, queries and their exact nearest neighbours.

Sources: the shipped MNIST images, synthetic clustered data, one file (an ann-benchmarks HDF5 file, or a vector file whose
last rows become the queries), or separate base, query and optional truth files. When no truth
comes with the data it is computed exactly with ``Utils.calc_gt`` and cached beside the base file.
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .. import datasets
from .. import io as lio

HDF5_SUFFIXES = (".hdf5", ".h5")
# Metric names the benchmark takes, and what lumek searches with: angular data is normalised and
# searched by L2, which ranks unit vectors as the cosine does.
METRICS = {"L2": "L2", "IP": "IP", "angular": "L2"}
FROM_HDF5 = {"euclidean": "L2", "dot": "IP", "angular": "angular"}


@dataclass
class Dataset:
    name: str
    base: np.ndarray        # (n, d) float32, C-contiguous
    queries: np.ndarray     # (nq, d) float32, C-contiguous
    metric: str             # L2, IP or angular
    truth: np.ndarray | None = None   # (nq, >= k) ids, nearest first
    truth_source: str = ""
    cache: Path | None = None         # where computed truth is kept
    inputs: list = field(default_factory=list)  # files the truth depends on

    @property
    def search_metric(self) -> str:
        return METRICS[self.metric]

    def describe(self) -> dict:
        return {"name": self.name, "base_rows": int(self.base.shape[0]), "dim": int(self.base.shape[1]),
                "queries": int(self.queries.shape[0]), "metric": self.metric,
                "search_metric": self.search_metric, "truth": self.truth_source}


def _floats(a) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float32)


def _normalised(a: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(a, axis=1, keepdims=True)
    return a / np.where(norms > 0, norms, 1).astype(np.float32)


def load(dataset=None, data=None, base=None, query=None, truth=None, nq=1000, limit=None, metric=None) -> Dataset:
    """The benchmark's data set; raises ValueError for combinations that cannot be measured."""
    if sum(x is not None for x in (dataset, data, base)) != 1:
        raise ValueError("give exactly one of --dataset, a data file, or --base with --query")
    if (base is None) != (query is None):
        raise ValueError("--base and --query go together")
    if truth is not None and base is None:
        raise ValueError("--truth goes with --base and --query")
    if metric is not None and metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(METRICS)}, got {metric!r}")
    if limit is not None and limit < 1:
        raise ValueError(f"--limit must be at least 1, got {limit}")

    if dataset is not None:
        ds = _named(dataset, nq, limit, metric)
    elif data is not None:
        ds = _one_file(Path(data), nq, limit, metric)
    else:
        ds = _files(Path(base), Path(query), truth, limit, metric)
    if ds.metric == "angular":
        ds.base, ds.queries = _normalised(ds.base), _normalised(ds.queries)
    ds.base, ds.queries = _floats(ds.base), _floats(ds.queries)
    if ds.base.shape[1] != ds.queries.shape[1]:
        raise ValueError(f"base rows have dimension {ds.base.shape[1]}, queries {ds.queries.shape[1]}")
    if ds.truth is not None and ds.truth.shape[0] != ds.queries.shape[0]:
        raise ValueError(f"the truth has {ds.truth.shape[0]} rows for {ds.queries.shape[0]} queries")
    return ds


def clustered(n: int, dim: int, seed: int, centres: int = 100) -> np.ndarray:
    """``n`` float32 vectors around ``centres`` Gaussian cluster centres (the same centres for
    every seed), a stand-in for embedding data with structure."""
    return datasets.clustered(n, dim, clusters=centres, seed=seed, spread=3.0, centres_seed=99)


def _named(dataset: str, nq: int, limit, metric) -> Dataset:
    """``mnist``: the shipped MNIST test images, 9,000 base and 1,000 queries. ``clustered`` or
    ``clustered:NxD``: N base vectors (100,000) of dimension D (128) from 100 Gaussian clusters,
    and ``nq`` queries drawn from the same clusters."""
    if dataset == "mnist":
        from ..datasets import mnist_split

        b, q = mnist_split(9000)
        return Dataset("MNIST", b[:limit], q, metric or "L2")
    m = re.fullmatch(r"clustered(?::(\d+)x(\d+))?", dataset)
    if m is None:
        raise ValueError(f"unknown data set {dataset!r}; known: mnist, clustered, clustered:NxD")
    n, dim = (int(m[1]), int(m[2])) if m[1] else (100_000, 128)
    n = min(n, limit) if limit else n
    if n < 1 or dim < 1 or nq < 1:
        raise ValueError(f"{dataset}: the base, the dimension and --nq must be at least 1")
    return Dataset(f"clustered {n}x{dim}", clustered(n, dim, seed=1), clustered(nq, dim, seed=2), metric or "L2")


def _limit_tag(limit):
    return f"-first{limit}" if limit else ""


def _one_file(path: Path, nq: int, limit, metric) -> Dataset:
    if path.suffix.lower() in HDF5_SUFFIXES:
        f = lio.read_hdf5(path, 0, limit)
        file_metric = FROM_HDF5[f["metric"]]
        ds = Dataset(path.name, f["train"], f["test"], metric or file_metric, inputs=[path])
        if f["neighbors"] is not None and limit is None and ds.metric == file_metric:
            ds.truth, ds.truth_source = f["neighbors"], f"{path.name}: neighbors"
        ds.cache = path.with_name(f"{path.name}{_limit_tag(limit)}.test.{ds.metric}.gt.ibin")
        return ds
    total = lio.read_vectors(path, mmap=True).shape[0]
    if not 0 < nq < total:
        raise ValueError(f"{path} holds {total} rows; --nq {nq} of them cannot be the queries")
    n_base = total - nq if limit is None else min(limit, total - nq)
    ds = Dataset(f"{path.name} (last {nq} rows as queries)", lio.read_vectors(path, 0, n_base),
                 lio.read_vectors(path, total - nq), metric or "L2", inputs=[path])
    ds.cache = path.with_name(f"{path.name}{_limit_tag(limit)}.last{nq}.{ds.metric}.gt.ibin")
    return ds


def _files(base: Path, query: Path, truth, limit, metric) -> Dataset:
    if truth is not None and limit is not None:
        raise ValueError("--truth lists neighbours in the whole base set; it cannot be used with --limit")
    ds = Dataset(f"{base.name} / {query.name}", lio.read_vectors(base, 0, limit), lio.read_vectors(query),
                 metric or "L2", inputs=[base, query])
    if truth is not None:
        ds.truth, ds.truth_source = lio.read_vectors(truth), Path(truth).name
    ds.cache = base.with_name(f"{base.name}{_limit_tag(limit)}.{query.name}.{ds.metric}.gt.ibin")
    return ds


def ensure_truth(ds: Dataset, k: int, log=print) -> None:
    """Sets ``ds.truth`` to at least ``k`` exact neighbours per query: from the data, from the
    cache beside it when that is newer than the inputs, or computed (and then cached)."""
    if k > ds.base.shape[0]:
        raise ValueError(f"k = {k} exceeds the {ds.base.shape[0]} base rows")
    if ds.truth is not None:
        if ds.truth.shape[1] < k:
            raise ValueError(f"the truth ({ds.truth_source}) has {ds.truth.shape[1]} neighbours per query, k is {k}")
        return
    cached = _read_cache(ds, k)
    if cached is not None:
        ds.truth, ds.truth_source = cached, f"cached {ds.cache.name}"
        return
    import lumek_cpp_module as native

    log(f"computing exact top-{k} for {ds.queries.shape[0]} queries ({ds.search_metric}) ...")
    ds.truth = native.Utils.calc_gt(ds.base, ds.queries, k, ds.search_metric).astype(np.int32)
    ds.truth_source = "computed (Utils.calc_gt)"
    if ds.cache is not None:
        try:
            lio.write_bin(ds.cache, ds.truth)
            ds.truth_source += f", cached as {ds.cache.name}"
        except OSError as exc:
            log(f"(could not cache the truth beside the data: {exc})")


def _read_cache(ds: Dataset, k: int):
    if ds.cache is None or not ds.cache.exists():
        return None
    newest_input = max(os.path.getmtime(p) for p in ds.inputs)
    if os.path.getmtime(ds.cache) < newest_input:
        return None
    try:
        t = lio.read_bin(ds.cache)
    except ValueError:
        return None
    if t.shape[0] != ds.queries.shape[0] or t.shape[1] < k:
        return None
    return t
