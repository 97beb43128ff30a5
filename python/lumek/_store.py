"""The on-disk layout of a saved `GraphIndex`: one directory holding

- ``manifest.json``: format version, lumek version, dim, metric, graph type, code level, build
  parameters and the vector count (written last);
- ``graph.lkg``: the graph in the native graph file format;
- ``vectors.npy``: the float32 (count, dim) vectors the index searches (memory-mapped on load);
- ``ids.npy``: the int64 (count,) user ids;
- ``deleted.npy`` (format 2 only): uint8 (count,), non-zero for rows marked removed and not yet
  compacted away; a format-1 directory has no removed rows.

A save writes a fresh directory beside the target and renames it into place, so a failed save
leaves an existing index untouched.
"""
from __future__ import annotations

import json
import mmap
import os
import shutil
import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, Union

import numpy as np

FORMAT_VERSION = 2  # the newest format this package reads; it writes 1 unless rows are marked removed
MANIFEST = "manifest.json"
GRAPH = "graph.lkg"
VECTORS = "vectors.npy"
IDS = "ids.npy"
DELETED = "deleted.npy"
PARTS = (GRAPH, VECTORS, IDS)

PathLike = Union[str, "os.PathLike[str]"]

_FIELDS: Dict[str, type] = {"format": int, "lumek_version": str, "dim": int, "metric": str,
                            "graph": str, "codes": str, "params": dict, "count": int}


def _fsync_path(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_dir(path: PathLike, manifest: Dict[str, Any], write_parts: Callable[[Path], None]) -> None:
    """Writes an index directory at ``path`` atomically: ``write_parts(tmp)`` fills a temporary
    directory beside it, the manifest is added, everything is flushed to disk, and the directory
    is renamed into place. An existing index directory (or an empty directory) at ``path`` is
    replaced; any other existing file or directory is refused."""
    target = Path(os.fspath(path)).absolute()
    parent = target.parent
    if not parent.is_dir():
        raise FileNotFoundError(f"cannot save index to {target}: directory {parent} does not exist")
    if target.exists() or target.is_symlink():
        replaceable = target.is_dir() and not target.is_symlink() and (
            (target / MANIFEST).is_file() or not any(target.iterdir()))
        if not replaceable:
            raise FileExistsError(f"cannot save index to {target}: it exists and is not a saved index "
                                  f"(no {MANIFEST}); remove it or choose another path")
    tmp = Path(tempfile.mkdtemp(prefix=f".{target.name}.tmp-", dir=parent))
    try:
        write_parts(tmp)
        with open(tmp / MANIFEST, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1, sort_keys=True)
            f.write("\n")
        for part in tmp.iterdir():
            _fsync_path(part)
        _fsync_path(tmp)
        if target.exists():
            old = Path(tempfile.mkdtemp(prefix=f".{target.name}.old-", dir=parent))
            os.rename(target, old / "index")
            try:
                os.rename(tmp, target)
            except BaseException:
                os.rename(old / "index", target)
                raise
            _fsync_path(parent)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(tmp, target)
            _fsync_path(parent)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


def read_manifest(path: PathLike) -> Dict[str, Any]:
    """The checked manifest of the index directory ``path``; OSError when it or a part is missing,
    ValueError when it is unreadable, incomplete or from a newer format."""
    root = Path(os.fspath(path))
    if not root.is_dir():
        raise FileNotFoundError(f"no saved index at {root}: not a directory")
    mpath = root / MANIFEST
    if not mpath.is_file():
        raise FileNotFoundError(f"{root} is not a saved index: {MANIFEST} is missing")
    try:
        manifest = json.loads(mpath.read_text(encoding="utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        raise ValueError(f"{mpath} is not valid JSON (truncated or corrupt): {e}") from None
    if not isinstance(manifest, dict):
        raise ValueError(f"{mpath} does not hold a JSON object")
    fmt = manifest.get("format")
    if not isinstance(fmt, int) or isinstance(fmt, bool) or fmt < 1:
        raise ValueError(f"{mpath}: 'format' must be a positive integer, got {fmt!r}")
    if fmt > FORMAT_VERSION:
        raise ValueError(f"{root} was saved in index format {fmt} by lumek "
                         f"{manifest.get('lumek_version', '?')}; this lumek reads format {FORMAT_VERSION} "
                         f"and older: upgrade lumek to load it")
    for key, typ in _FIELDS.items():
        value = manifest.get(key)
        if not isinstance(value, typ) or isinstance(value, bool):
            raise ValueError(f"{mpath}: field '{key}' is missing or not a {typ.__name__} (got {value!r})")
    for part in PARTS + ((DELETED,) if fmt >= 2 else ()):
        if not (root / part).is_file():
            raise FileNotFoundError(f"{root}: part {part} of the saved index is missing")
    return manifest


def load_array(path: Path, mmap: bool, dtype: np.dtype, shape: tuple) -> np.ndarray:
    """An .npy part, memory-mapped read-only or read, checked for dtype, shape and layout."""
    try:
        a = np.load(path, mmap_mode="r" if mmap else None, allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise ValueError(f"{path} is truncated or corrupt: {e}") from None
    if a.dtype != dtype or a.shape != shape or not a.flags.c_contiguous:
        raise ValueError(f"{path} holds a {a.dtype} array of shape {a.shape}; the manifest expects "
                         f"{np.dtype(dtype)} of shape {shape}")
    return a


def file_backed(a: np.ndarray) -> bool:
    """Whether the array's memory is a mapped file (its pages belong to the file, not the process)."""
    while a is not None:
        if isinstance(a, mmap.mmap):
            return True
        a = getattr(a, "base", None)
    return False


def graph_node_count(path: Path) -> int:
    """The node count N from a graph file's header (entry-point count, entry points, N, K)."""
    with open(path, "rb") as f:
        head = f.read(4)
        if len(head) < 4:
            raise ValueError(f"{path} is truncated: no graph header")
        neps = int(np.frombuffer(head, "<i4")[0])
        if neps < 0:
            raise ValueError(f"{path} is corrupt: negative entry-point count {neps}")
        f.seek(4 + 4 * neps)
        n = f.read(4)
        if len(n) < 4:
            raise ValueError(f"{path} is truncated: no node count")
        return int(np.frombuffer(n, "<i4")[0])
