"""Checking and converting what users pass to `GraphIndex`: every problem is reported with a clear
exception before any work, and arrays are converted once to C-contiguous float32."""
from __future__ import annotations

import operator
from typing import Any, Optional

import numpy as np

# The core addresses base vectors with 32-bit signed offsets.
MAX_VALUES = 2**31 - 1
_CHECK_BLOCK = 1 << 20  # values checked for NaN/inf at a time, to bound the temporary mask


def as_int(value: Any, name: str, low: int = 1, high: int = 2**31 - 1) -> int:
    """``value`` as a Python int in [low, high]; TypeError for non-integers (bool included)."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}") from None
    if not low <= v <= high:
        raise ValueError(f"{name} must be between {low} and {high}, got {v}")
    return v


def as_threads(threads: Any) -> Optional[int]:
    return None if threads is None else as_int(threads, "threads", 1, 4096)


def _as_array(x: Any, what: str) -> np.ndarray:
    if isinstance(x, np.ndarray):
        return x
    try:
        return np.asarray(x)
    except (ValueError, TypeError) as e:  # ragged nested lists and the like
        raise ValueError(f"{what} must be a rectangular array of numbers: {e}") from None


def as_vectors(x: Any, dim: int, what: str, *, allow_1d: bool, copy: bool) -> np.ndarray:
    """``x`` as an (n, dim) C-contiguous float32 array with finite values and n >= 1.

    Accepts float16/32/64, signed and unsigned integers, lists and non-contiguous arrays; a 1-D
    array of length ``dim`` is one vector when ``allow_1d``. ``copy`` forces a private copy even when
    ``x`` is already C-contiguous float32 (still a single conversion)."""
    a = _as_array(x, what)
    if a.dtype.kind not in "fiu":
        raise TypeError(f"{what} must hold real numbers (float or integer), got dtype {a.dtype}")
    if a.ndim == 1 and allow_1d:
        a = a.reshape(1, -1)
    if a.ndim != 2:
        shape = "(n, dim) or (dim,)" if allow_1d else "(n, dim)"
        raise ValueError(f"{what} must be a {shape} array, got {a.ndim} dimension(s) with shape {a.shape}")
    if a.shape[0] == 0:
        raise ValueError(f"{what} is empty (shape {a.shape})")
    if a.shape[1] != dim:
        raise ValueError(f"{what} have dimension {a.shape[1]}, the index has dimension {dim}")
    if a.size > MAX_VALUES:
        raise ValueError(f"{what} hold {a.size} values; at most {MAX_VALUES} are supported")
    with np.errstate(over="ignore"):  # values beyond float32 become infinity, reported just below
        out = np.array(a, dtype=np.float32, order="C", copy=True) if copy else np.ascontiguousarray(a, dtype=np.float32)
    check_finite(out, what)
    return out


def check_finite(a: np.ndarray, what: str) -> None:
    """ValueError naming the first row holding NaN or infinity (values too large for float32
    become infinity on conversion and are caught here too)."""
    rows = max(1, _CHECK_BLOCK // max(1, a.shape[1]))
    for s in range(0, a.shape[0], rows):
        block = np.isfinite(a[s:s + rows])
        if block.all():  # the common case: one reduction over the whole block
            continue
        finite = block.all(axis=1)
        bad = s + int(np.argmin(finite))
        raise ValueError(f"{what} row {bad} holds NaN or infinity (or a value too large for float32)")


def as_id_array(ids: Any, what: str = "ids") -> np.ndarray:
    """A 1-D array of integers that fit in int64 (a scalar counts as one id), unconverted."""
    a = _as_array(ids, what)
    if a.ndim == 0:
        a = a.reshape(1)
    if a.ndim != 1:
        raise ValueError(f"{what} must be a 1-D array, got shape {a.shape}")
    if a.size and a.dtype.kind not in "iu":
        raise TypeError(f"{what} must be integers, got dtype {a.dtype}")
    if a.dtype.kind == "u" and a.size and int(a.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"{what} must fit in int64; the largest given id does not")
    return a


def as_filter(allow: Any, n: int) -> np.ndarray:
    """An allow-list as given: a boolean mask of n entries, or a 1-D array of integer ids that fit
    in int64 (possibly empty)."""
    a = np.asarray(allow)
    if a.ndim != 1:
        raise ValueError(f"filter must be a 1-D array of ids or a boolean mask, got shape {a.shape}")
    if a.dtype == np.bool_:
        if len(a) != n:
            raise ValueError(f"a boolean filter needs one entry per stored vector ({n}), got {len(a)}")
        return a
    if a.size and a.dtype.kind not in "iu":
        raise TypeError(f"filter must hold integer ids or booleans, got dtype {a.dtype}")
    if a.dtype.kind == "u" and a.size and int(a.max()) > np.iinfo(np.int64).max:
        raise ValueError("filter holds an id larger than any int64 id")
    return a


def as_ids(ids: Any, n: int) -> np.ndarray:
    """User ids as an int64 array of length n: integers, unique, none equal to -1 (which marks a
    missing result)."""
    a = _as_array(ids, "ids")
    if a.ndim != 1:
        raise ValueError(f"ids must be a 1-D array, got shape {a.shape}")
    a = as_id_array(a)
    if len(a) != n:
        raise ValueError(f"ids has {len(a)} entries for {n} vectors")
    out = np.array(a, dtype=np.int64, copy=True)
    if np.any(out == -1):
        raise ValueError(f"id -1 (row {int(np.argmax(out == -1))}) is reserved: it marks a missing result")
    s = np.sort(out)
    dup = s[1:] == s[:-1]
    if dup.any():
        raise ValueError(f"ids must be unique; {int(s[1:][dup][0])} appears more than once")
    return out


def normalise_rows(a: np.ndarray, what: str) -> np.ndarray:
    """Rows scaled to unit length (for the cosine metric); zero rows have no direction and are
    refused. Returns a new array."""
    norms = np.sqrt(np.einsum("ij,ij->i", a, a, dtype=np.float64))
    zero = norms == 0
    if zero.any():
        raise ValueError(f"{what} row {int(np.argmax(zero))} is a zero vector, which has no cosine similarity")
    return a * (1.0 / norms).astype(np.float32)[:, None]
