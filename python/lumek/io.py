"""Standard vector files: ``.fvecs`` / ``.ivecs`` / ``.bvecs``, ``.fbin`` / ``.u8bin`` / ``.i8bin`` /
``.ibin``, ``.npy`` and the ann-benchmarks HDF5 layout.

Readers take a row range (``start``, ``count``) and map the file rather than load it, so a slice of a
very large file reads only the bytes of its own rows. By default they return an ordinary in-memory
array of the requested rows; with ``mmap=True`` they return a read-only view onto the file instead,
which reads nothing until it is used. A file whose size or fields do not fit its format raises
:class:`MalformedFileError` (a ValueError) naming the file and the byte offset of the fault.

Writers build the new file beside the target and move it into place only when it is complete, so a
failed write never destroys an existing file.

HDF5 needs the optional ``h5py`` package.
"""
from __future__ import annotations

import operator
import os
import secrets
from contextlib import contextmanager
from pathlib import Path

import numpy as np

__all__ = [
    "MalformedFileError",
    "VECS_TYPES",
    "BIN_TYPES",
    "read_vecs",
    "read_bin",
    "read_npy",
    "read_vectors",
    "read_hdf5",
    "write_vecs",
    "write_bin",
    "write_npy",
    "write_vectors",
    "write_hdf5",
]

# Element type of each format, by file suffix (all little-endian).
VECS_TYPES = {".fvecs": np.dtype("<f4"), ".ivecs": np.dtype("<i4"), ".bvecs": np.dtype("u1")}
BIN_TYPES = {".fbin": np.dtype("<f4"), ".u8bin": np.dtype("u1"), ".i8bin": np.dtype("i1"),
             ".ibin": np.dtype("<i4")}

# Up to this many rows, a memory-mapped .vecs read checks the dimension field of every row in the
# range; beyond it only the first and the last (checking all would read every page of the range).
_FULL_HEADER_CHECK_ROWS = 1 << 20
# Rows per block when writing, so that converting a large array never doubles its memory.
_WRITE_BLOCK_ROWS = 1 << 16


class MalformedFileError(ValueError):
    """A vector file whose size or fields do not fit its format. ``path`` is the file, ``offset``
    the byte offset of the fault (None when the format has no meaningful offset, as in HDF5)."""

    def __init__(self, path, offset, problem: str):
        self.path = os.fspath(path)
        self.offset = offset
        where = f" at byte {offset}" if offset is not None else ""
        super().__init__(f"{self.path}{where}: {problem}")


# ----------------------------------------------------------------------------------------- helpers

def _suffix_type(path, table: dict, what: str) -> np.dtype:
    suffix = Path(os.fspath(path)).suffix.lower()
    if suffix not in table:
        raise ValueError(f"{os.fspath(path)}: {what} handles {', '.join(table)} files, not {suffix or 'no suffix'!r}")
    return table[suffix]


def _row_range(path, n: int, start, count) -> tuple[int, int]:
    """(start, stop) of the requested rows of a file of ``n`` rows, or an exception saying why not."""
    start = operator.index(start)
    if start < 0:
        raise ValueError(f"start must be at least 0, got {start}")
    if count is None:
        count = max(n - start, 0)
    else:
        count = operator.index(count)
        if count < 0:
            raise ValueError(f"count must be at least 0, got {count}")
    if start + count > n or start > n:
        raise IndexError(f"{os.fspath(path)}: rows {start} to {start + count} (exclusive) requested, "
                         f"the file holds {n} rows")
    return start, start + count


def _take(view: np.ndarray, mmap: bool) -> np.ndarray:
    """The rows of a mapped view: the view itself, or an in-memory copy in native byte order."""
    if mmap:
        return view
    return np.array(view, dtype=view.dtype.newbyteorder("="), order="C")


def _ends_inside(path, size: int, data_start: int, n: int, row_bytes: int, promise: str):
    """The error for a file that stops before the last of its ``n`` rows."""
    whole = (size - data_start) // row_bytes
    offset = data_start + whole * row_bytes
    if offset == size:
        problem = f"{promise}, but the file ends after row {whole} ({size} bytes)"
    else:
        problem = (f"{promise}, but the file ends {size - offset} bytes into row {whole} "
                   f"(a row takes {row_bytes} bytes): truncated last row")
    return MalformedFileError(path, offset, problem)


@contextmanager
def _replacing(path):
    """Yields the name of a new file in the target's folder; once the block succeeds it replaces
    ``path``, on failure it is removed and ``path`` is left as it was."""
    path = Path(os.fspath(path))
    # Created with open(.., "xb") rather than mkstemp, so it gets the usual permissions.
    tmp = path.parent / f".{path.name}.{secrets.token_hex(6)}.part"
    open(tmp, "xb").close()
    try:
        yield tmp
        with open(tmp, "rb+") as f:
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _as_rows(array, dtype: np.dtype, path) -> np.ndarray:
    """A 2-D array of the writer's element type. Integer formats take only values they hold
    exactly; float32 formats take any real numbers (rounded to float32)."""
    a = np.asarray(array)
    if a.ndim != 2:
        raise ValueError(f"{os.fspath(path)}: expected a 2-D array of rows, got shape {a.shape}")
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{os.fspath(path)}: expected a real numeric array, got dtype {a.dtype}")
    if a.dtype == dtype:
        return a
    if dtype.kind == "f":
        return a
    if a.dtype.kind == "f" and not np.isfinite(a).all():
        raise ValueError(f"{os.fspath(path)}: {dtype.name} files hold integers; the array has NaN or infinite values")
    if a.size:
        info = np.iinfo(dtype)
        lo, hi = a.min(), a.max()
        if lo < info.min or hi > info.max:
            raise ValueError(f"{os.fspath(path)}: values {lo}..{hi} do not fit {dtype.name} ({info.min}..{info.max})")
        if a.dtype.kind == "f" and not np.array_equal(np.round(a), a):
            raise ValueError(f"{os.fspath(path)}: {dtype.name} files hold integers; the array has fractional values")
    return a


def _write_blocks(f, a: np.ndarray, dtype: np.dtype, convert=None) -> None:
    for s in range(0, a.shape[0], _WRITE_BLOCK_ROWS):
        block = np.ascontiguousarray(a[s:s + _WRITE_BLOCK_ROWS], dtype=dtype)
        f.write((convert(block) if convert else block).tobytes())


# ------------------------------------------------------------------------ .fvecs / .ivecs / .bvecs

def _vecs_layout(path, dtype: np.dtype):
    """(structured row type, row count) of a .vecs file whose size is a whole number of rows."""
    size = os.path.getsize(path)
    if size == 0:
        return None, 0
    if size < 4:
        raise MalformedFileError(path, 0, f"the file holds {size} bytes, too few for the 4-byte dimension field")
    dim = int(np.fromfile(path, dtype="<i4", count=1)[0])
    if dim <= 0:
        raise MalformedFileError(path, 0, f"the dimension field holds {dim}; a row needs a positive dimension")
    row_bytes = 4 + dim * dtype.itemsize
    rowtype = np.dtype([("dim", "<i4"), ("vec", dtype, (dim,))])
    n, rest = divmod(size, row_bytes)
    if n == 0:
        raise MalformedFileError(path, 0, f"a row of dimension {dim} takes {row_bytes} bytes, the file holds "
                                          f"{size}: truncated first row")
    if rest:
        # Whole rows come first; find the first one whose dimension differs (all rows before it
        # had the first row's dimension, so its offset is exact), else the tail is a cut row.
        headers = np.memmap(path, dtype=rowtype, mode="r", shape=(n,))["dim"]
        scan = min(n, _FULL_HEADER_CHECK_ROWS)
        bad = np.flatnonzero(headers[:scan] != dim)
        if bad.size:
            i = int(bad[0])
            raise MalformedFileError(path, i * row_bytes, f"row {i} has dimension {int(headers[i])}, "
                                                          f"row 0 has {dim}")
        if scan == n:
            raise MalformedFileError(path, n * row_bytes, f"the last {rest} bytes are an incomplete row of "
                                                          f"dimension {dim} ({row_bytes} bytes): truncated last row")
        raise MalformedFileError(path, n * row_bytes, f"{size} bytes are not a whole number of {row_bytes}-byte "
                                                      f"rows of dimension {dim}: the last row is truncated or a row "
                                                      f"after row {scan} changes the dimension")
    return rowtype, n


def read_vecs(path, start: int = 0, count: int | None = None, *, mmap: bool = False) -> np.ndarray:
    """Rows ``start`` .. ``start + count`` of an ``.fvecs`` (float32), ``.ivecs`` (int32) or
    ``.bvecs`` (uint8) file, where every row is an int32 dimension followed by the row's values.

    Returns a (count, dim) array; an empty file gives shape (0, 0). With ``mmap=True`` the result
    is a read-only strided view onto the file."""
    dtype = _suffix_type(path, VECS_TYPES, "read_vecs")
    rowtype, n = _vecs_layout(path, dtype)
    start, stop = _row_range(path, n, start, count)
    if rowtype is None:
        return np.empty((0, 0), dtype=dtype.newbyteorder("="))
    rows = np.memmap(path, dtype=rowtype, mode="r", shape=(n,))[start:stop]
    if stop > start:
        dim = rowtype["vec"].shape[0]
        headers = rows["dim"]
        if mmap and stop - start > _FULL_HEADER_CHECK_ROWS:
            checked = np.array([0, stop - start - 1])
            bad = checked[headers[checked] != dim]
        else:
            bad = np.flatnonzero(headers != dim)
        if bad.size:
            i = int(bad[0])
            raise MalformedFileError(path, (start + i) * rowtype.itemsize,
                                     f"row {start + i} has dimension {int(headers[i])}, row 0 has {dim}")
    return _take(rows["vec"], mmap)


def write_vecs(path, array) -> None:
    """Writes a 2-D array as ``.fvecs``, ``.ivecs`` or ``.bvecs`` (chosen by the suffix)."""
    dtype = _suffix_type(path, VECS_TYPES, "write_vecs")
    a = _as_rows(array, dtype, path)
    n, dim = a.shape
    if n and not 0 < dim < 2**31:
        raise ValueError(f"{os.fspath(path)}: a .vecs row needs a dimension between 1 and 2**31 - 1, got {dim}")
    rowtype = np.dtype([("dim", "<i4"), ("vec", dtype, (dim,))])

    def with_headers(block):
        rec = np.empty(block.shape[0], dtype=rowtype)
        rec["dim"] = dim
        rec["vec"] = block
        return rec

    with _replacing(path) as tmp, open(tmp, "wb") as f:
        _write_blocks(f, a, dtype, with_headers)


# ------------------------------------------------------------------- .fbin / .u8bin / .i8bin / .ibin

def read_bin(path, start: int = 0, count: int | None = None, *, mmap: bool = False) -> np.ndarray:
    """Rows ``start`` .. ``start + count`` of an ``.fbin`` (float32), ``.u8bin`` (uint8), ``.i8bin``
    (int8) or ``.ibin`` (int32) file: a uint32 row count and a uint32 dimension, then the rows.

    Returns a (count, dim) array; with ``mmap=True`` a read-only view onto the file."""
    dtype = _suffix_type(path, BIN_TYPES, "read_bin")
    size = os.path.getsize(path)
    if size < 8:
        raise MalformedFileError(path, 0, f"the file holds {size} bytes, too few for the 8-byte header "
                                          "(row count, dimension)")
    n, dim = (int(x) for x in np.fromfile(path, dtype="<u4", count=2))
    if dim == 0 and n > 0:
        raise MalformedFileError(path, 4, f"the header promises {n} rows of dimension 0")
    row_bytes = dim * dtype.itemsize
    expected = 8 + n * row_bytes
    promise = f"the header promises {n} rows of dimension {dim} ({expected} bytes)"
    if size < expected:
        raise _ends_inside(path, size, 8, n, row_bytes, promise)
    if size > expected:
        raise MalformedFileError(path, expected, f"{promise}, but {size - expected} more bytes follow the last row")
    start, stop = _row_range(path, n, start, count)
    if n == 0 or dim == 0:
        return np.empty((stop - start, dim), dtype=dtype.newbyteorder("="))
    rows = np.memmap(path, dtype=dtype, mode="r", offset=8, shape=(n, dim))
    return _take(rows[start:stop], mmap)


def write_bin(path, array) -> None:
    """Writes a 2-D array as ``.fbin``, ``.u8bin``, ``.i8bin`` or ``.ibin`` (chosen by the suffix)."""
    dtype = _suffix_type(path, BIN_TYPES, "write_bin")
    a = _as_rows(array, dtype, path)
    if max(a.shape) >= 2**32:
        raise ValueError(f"{os.fspath(path)}: shape {a.shape} does not fit the uint32 header")
    with _replacing(path) as tmp, open(tmp, "wb") as f:
        f.write(np.array(a.shape, dtype="<u4").tobytes())
        _write_blocks(f, a, dtype)


# -------------------------------------------------------------------------------------------- .npy

def _npy_header(path):
    """(shape, Fortran order, dtype, offset of the data) of an .npy file."""
    fmt = np.lib.format
    with open(path, "rb") as f:
        try:
            version = fmt.read_magic(f)
            reader = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
            shape, fortran, dtype = reader(f)
        except (ValueError, EOFError) as exc:
            raise MalformedFileError(path, 0, f"not a readable .npy header ({exc})") from None
        return shape, fortran, dtype, f.tell()


def read_npy(path, start: int = 0, count: int | None = None, *, mmap: bool = False) -> np.ndarray:
    """Rows ``start`` .. ``start + count`` of a 2-D array saved as ``.npy``; with ``mmap=True`` a
    read-only view onto the file."""
    shape, fortran, dtype, offset = _npy_header(path)
    if dtype.hasobject:
        raise ValueError(f"{os.fspath(path)}: holds Python objects ({dtype}); only numeric arrays are read")
    if len(shape) != 2:
        raise ValueError(f"{os.fspath(path)}: holds an array of shape {shape}; vectors are read from 2-D arrays")
    n, dim = shape
    size = os.path.getsize(path)
    row_bytes = dim * dtype.itemsize
    expected = offset + n * row_bytes
    promise = f"the header promises {n} rows of dimension {dim} ({expected} bytes)"
    if size < expected:
        if fortran:  # column-major: the cut falls in the last column, not in a row
            raise MalformedFileError(path, size, f"{promise}, but the file ends after {size} bytes")
        raise _ends_inside(path, size, offset, n, row_bytes, promise)
    if size > expected:
        raise MalformedFileError(path, expected, f"{promise}, but {size - expected} more bytes follow the last row")
    start, stop = _row_range(path, n, start, count)
    if n == 0 or dim == 0:
        return np.empty((stop - start, dim), dtype=dtype.newbyteorder("="))
    rows = np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape, order="F" if fortran else "C")
    return _take(rows[start:stop], mmap)


def write_npy(path, array) -> None:
    """Writes a 2-D numeric array as ``.npy``."""
    a = np.asarray(array)
    if a.ndim != 2 or a.dtype.kind not in "biuf":
        raise ValueError(f"{os.fspath(path)}: expected a 2-D real numeric array, got shape {a.shape}, dtype {a.dtype}")
    with _replacing(path) as tmp, open(tmp, "wb") as f:
        np.save(f, a, allow_pickle=False)


# ------------------------------------------------------------------------------ by file suffix

def read_vectors(path, start: int = 0, count: int | None = None, *, mmap: bool = False) -> np.ndarray:
    """Reads any of the row formats above, chosen by the file's suffix."""
    suffix = Path(os.fspath(path)).suffix.lower()
    if suffix in VECS_TYPES:
        return read_vecs(path, start, count, mmap=mmap)
    if suffix in BIN_TYPES:
        return read_bin(path, start, count, mmap=mmap)
    if suffix == ".npy":
        return read_npy(path, start, count, mmap=mmap)
    raise ValueError(f"{os.fspath(path)}: unknown vector file suffix {suffix or '(none)'!r}; known: "
                     f"{', '.join([*VECS_TYPES, *BIN_TYPES, '.npy'])}")


def write_vectors(path, array) -> None:
    """Writes a 2-D array in the row format named by the file's suffix."""
    suffix = Path(os.fspath(path)).suffix.lower()
    if suffix in VECS_TYPES:
        return write_vecs(path, array)
    if suffix in BIN_TYPES:
        return write_bin(path, array)
    if suffix == ".npy":
        return write_npy(path, array)
    raise ValueError(f"{os.fspath(path)}: unknown vector file suffix {suffix or '(none)'!r}")


# ------------------------------------------------------------------------------ ann-benchmarks HDF5

HDF5_METRICS = ("euclidean", "angular", "dot")


def _h5py():
    try:
        import h5py
    except ImportError:
        raise ImportError("HDF5 files need the optional package h5py: pip install h5py "
                          "(or pip install 'lumek[hdf5]')") from None
    return h5py


def read_hdf5(path, start: int = 0, count: int | None = None) -> dict:
    """Reads an ann-benchmarks HDF5 file: ``{"train", "test", "neighbors", "distances", "metric"}``.

    ``train`` holds the rows ``start`` .. ``start + count`` of the base set (only those are read);
    ``test`` the queries; ``neighbors`` / ``distances`` the true nearest ids and their distances
    per query, or None when the file has none; ``metric`` the file's ``distance`` attribute
    (euclidean, angular or dot)."""
    h5py = _h5py()
    path = os.fspath(path)
    try:
        f = h5py.File(path, "r")
    except OSError as exc:
        if not os.path.exists(path):
            raise
        raise MalformedFileError(path, None, f"not a readable HDF5 file ({exc})") from None
    with f:
        for name in ("train", "test"):
            if name not in f or not isinstance(f[name], h5py.Dataset):
                raise MalformedFileError(path, None, f"no '{name}' dataset")
            if f[name].ndim != 2:
                raise MalformedFileError(path, None, f"'{name}' has shape {f[name].shape}, expected 2-D")
        train, test = f["train"], f["test"]
        if train.shape[1] != test.shape[1]:
            raise MalformedFileError(path, None, f"'train' rows have dimension {train.shape[1]}, "
                                                 f"'test' rows {test.shape[1]}")
        metric = f.attrs.get("distance")
        if isinstance(metric, bytes):
            metric = metric.decode()
        if metric not in HDF5_METRICS:
            raise MalformedFileError(path, None, f"attribute 'distance' is {metric!r}, expected one of "
                                                 f"{', '.join(HDF5_METRICS)}")
        out = {"metric": str(metric)}
        for name in ("neighbors", "distances"):
            if name not in f:
                out[name] = None
                continue
            ds = f[name]
            if ds.ndim != 2 or ds.shape[0] != test.shape[0]:
                raise MalformedFileError(path, None, f"'{name}' has shape {ds.shape}, expected one row per "
                                                     f"query ({test.shape[0]} rows)")
            out[name] = ds[()]
        if out["distances"] is not None and out["neighbors"] is not None \
                and out["distances"].shape != out["neighbors"].shape:
            raise MalformedFileError(path, None, f"'distances' has shape {out['distances'].shape}, "
                                                 f"'neighbors' {out['neighbors'].shape}")
        s, e = _row_range(path, train.shape[0], start, count)
        out["train"] = train[s:e]
        out["test"] = test[()]
    return out


def write_hdf5(path, train, test, neighbors=None, distances=None, metric: str = "euclidean") -> None:
    """Writes the ann-benchmarks layout: datasets ``train``, ``test`` and, when given, ``neighbors``
    and ``distances``, and the attribute ``distance`` = ``metric``."""
    h5py = _h5py()
    if metric not in HDF5_METRICS:
        raise ValueError(f"metric must be one of {', '.join(HDF5_METRICS)}, got {metric!r}")
    arrays = {"train": train, "test": test, "neighbors": neighbors, "distances": distances}
    arrays = {k: np.asarray(v) for k, v in arrays.items() if v is not None}
    for name, a in arrays.items():
        if a.ndim != 2 or a.dtype.kind not in "biuf":
            raise ValueError(f"{name} must be a 2-D real numeric array, got shape {a.shape}, dtype {a.dtype}")
    if arrays["train"].shape[1] != arrays["test"].shape[1]:
        raise ValueError(f"train rows have dimension {arrays['train'].shape[1]}, test rows {arrays['test'].shape[1]}")
    for name in ("neighbors", "distances"):
        if name in arrays and arrays[name].shape[0] != arrays["test"].shape[0]:
            raise ValueError(f"{name} needs one row per query ({arrays['test'].shape[0]}), got {arrays[name].shape}")
    with _replacing(path) as tmp:
        with h5py.File(tmp, "w") as f:
            f.attrs["distance"] = metric
            for name, a in arrays.items():
                f.create_dataset(name, data=a)
