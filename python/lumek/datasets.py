"""Datasets shipped with the package, synthetic data, and the graph file format in NumPy."""
from __future__ import annotations

import gzip
import os
import struct
from pathlib import Path

import numpy as np

_PACKAGE_DATA = Path(__file__).resolve().parent / "data"
MNIST_FILE = "mnist-t10k-images-idx3-ubyte.gz"


def _mnist_path(path: str | os.PathLike | None) -> Path:
    if path is not None:
        return Path(path)
    env = os.environ.get("LUMEK_DATA_DIR")
    base = Path(env) if env else _PACKAGE_DATA
    return base / MNIST_FILE


def load_mnist(path: str | os.PathLike | None = None) -> np.ndarray:
    """The MNIST test images as a (10000, 784) float32 array of pixel values 0..255.

    Reads the IDX file (gzip) shipped inside the package (``lumek/data``) unless ``path`` is given
    or the environment variable ``LUMEK_DATA_DIR`` names another folder holding it.
    """
    p = _mnist_path(path)
    with gzip.open(p, "rb") as f:
        raw = f.read()
    if len(raw) < 16:
        raise ValueError(f"{p}: too short for an IDX header")
    magic, count, rows, cols = struct.unpack(">IIII", raw[:16])
    if magic != 0x00000803:
        raise ValueError(f"{p}: not an IDX3 uint8 file (magic {magic:#x})")
    expected = 16 + count * rows * cols
    if len(raw) != expected:
        raise ValueError(f"{p}: holds {len(raw)} bytes, the header promises {expected}")
    pixels = np.frombuffer(raw, dtype=np.uint8, offset=16).reshape(count, rows * cols)
    return pixels.astype(np.float32)


def mnist_split(n_base: int = 9000, path: str | os.PathLike | None = None) -> tuple[np.ndarray, np.ndarray]:
    """(base, queries): the first ``n_base`` images and the remaining ones."""
    data = load_mnist(path)
    return np.ascontiguousarray(data[:n_base]), np.ascontiguousarray(data[n_base:])


def clustered(n: int, dim: int, clusters: int = 20, seed: int = 0, spread: float = 6.0,
              centres_seed: int | None = None) -> np.ndarray:
    """n float32 points around ``clusters`` random Gaussian centres (seeded); ``spread`` 6 keeps
    the clusters apart, 1.5 lets them overlap. With ``centres_seed`` the centres come from that
    seed alone, so sets drawn with different ``seed`` (base and queries) share their clusters."""
    rng = np.random.default_rng(seed)
    crng = rng if centres_seed is None else np.random.default_rng(centres_seed)
    centres = crng.normal(scale=spread, size=(clusters, dim))
    return (centres[rng.integers(0, clusters, n)] + rng.normal(size=(n, dim))).astype(np.float32)


def write_graph_file(path, rows: np.ndarray, eps=(), upper=None) -> None:
    """Writes a graph file: rows is an (N, K) int array (-1 = empty slot), eps the entry points,
    upper an optional (K, ep, lists) tuple with one int array per node (length levels * K)."""
    rows = np.ascontiguousarray(rows, dtype="<i4")
    eps = np.asarray(eps, dtype="<i4")
    with open(path, "wb") as f:
        f.write(np.int32(len(eps)).astype("<i4").tobytes())
        f.write(eps.tobytes())
        f.write(np.array(rows.shape, dtype="<i4").tobytes())
        f.write(rows.tobytes())
        if upper is not None:
            k, ep, lists = upper
            f.write(np.array([rows.shape[0], k, ep], dtype="<i4").tobytes())
            for lst in lists:
                lst = np.asarray(lst, dtype="<i4")
                f.write(np.int32(len(lst)).astype("<i4").tobytes())
                f.write(lst.tobytes())


def read_graph_file(path) -> dict:
    """Reads a graph file into {"eps", "rows", "upper"}; upper is None or {"K", "ep", "lists"}."""
    buf = np.fromfile(path, dtype="<i4")
    pos = 0
    neps = int(buf[pos]); pos += 1
    eps = buf[pos:pos + neps].copy(); pos += neps
    n, k = int(buf[pos]), int(buf[pos + 1]); pos += 2
    rows = buf[pos:pos + n * k].reshape(n, k).copy(); pos += n * k
    upper = None
    if pos < len(buf):
        un, uk, ep = (int(x) for x in buf[pos:pos + 3]); pos += 3
        lists = []
        for _ in range(un):
            c = int(buf[pos]); pos += 1
            lists.append(buf[pos:pos + c].copy()); pos += c
        upper = {"K": uk, "ep": ep, "lists": lists}
    return {"eps": eps, "rows": rows, "upper": upper}
