"""`ShardedIndex`: one `GraphIndex` per row range, built in parallel Ray tasks and searched through
Ray actors that keep each shard's searcher resident.

The rows are split into contiguous ranges (shards). ``ShardedIndex.build`` runs one Ray task per
shard: the task reads its own rows (from a file range, or from Ray's object store for an in-memory
array), builds a `GraphIndex` over them with global ids, and saves it under ``storage``, a directory
every node of the cluster can reach. A manifest there records the shards, their row ranges and ids,
the build parameters and each shard's build figures. ``ShardedIndex.open`` starts one actor per shard
replica; each loads its shard memory-mapped. A search sends every query batch once to each shard and
merges the per-shard top-k by their exact distances.

Ray restarts a dead shard actor (which reloads its shard from ``storage``) and retries the calls it
had in flight; a shard none of whose replicas can answer raises `ShardUnavailableError` naming it,
never a partial answer.

Ray is an optional dependency (``pip install lumek[ray]``), imported only when this module is used.
"""
from __future__ import annotations

import json
import os
import secrets
import shutil
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._procstat import peak_rss
from ._inputs import as_filter, as_ids, as_int, as_threads, as_vectors
from ._version import __version__
from .index import DEFAULT_EF, GraphIndex, expand_count
from .io import _replacing, read_vectors

__all__ = ["ShardedIndex", "ShardUnavailableError", "MANIFEST", "read_manifest"]

MANIFEST = "sharded-index.json"
FORMAT_VERSION = 1
# Queries sent to the shards in one message; bounds the driver's and the actors' per-call memory.
DEFAULT_BATCH = 4096
DEFAULT_RESTARTS = 3

# How a shard's load failure is raised on the driver (the actor reports it by name).
_LOAD_ERRORS = {e.__name__: e for e in (FileNotFoundError, NotADirectoryError, PermissionError, OSError)}

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[np.ndarray, Sequence[PathLike], PathLike]


class ShardUnavailableError(RuntimeError):
    """A shard that none of its replicas can serve (its actors died for good, or it cannot be loaded
    from storage). ``shard`` is its number, ``path`` its directory."""

    def __init__(self, shard: int, path: str, reason: str):
        self.shard, self.path, self.reason = shard, path, reason
        super().__init__(f"shard {shard} ({path}) is unavailable: {reason}")

    def __reduce__(self):  # raised inside actors too: travels back to the driver by pickle
        return type(self), (self.shard, self.path, self.reason)


def _ray():
    try:
        import ray
        ray.remote  # noqa: B018 - a stray "ray" directory on sys.path imports as an empty namespace
    except (ImportError, AttributeError):
        raise ImportError("lumek.distributed needs the optional package ray: pip install 'lumek[ray]' "
                          "(or pip install ray)") from None
    return ray


# --------------------------------------------------------------------------------- the source

def _plan_source(source: Any) -> Tuple[int, int, Optional[List[Tuple[str, int]]], Optional[np.ndarray]]:
    """(rows, dim, files, array): ``files`` is a list of (path, row count) when the workers read the
    rows from files, ``array`` the array to send through the object store otherwise."""
    if isinstance(source, (str, os.PathLike)):
        source = [source]
    if isinstance(source, (list, tuple)):
        if not source:
            raise ValueError("source is an empty list of files")
        files, dim = [], None
        for p in source:
            if not isinstance(p, (str, os.PathLike)):
                raise TypeError(f"a source list must hold file paths, got {type(p).__name__}")
            path = os.path.abspath(os.fspath(p))
            shape = read_vectors(path, mmap=True).shape  # header and layout only
            if shape[0] and dim is not None and shape[1] != dim:
                raise ValueError(f"{path} holds vectors of dimension {shape[1]}, {files[0][0]} of dimension {dim}")
            if shape[0]:
                dim = shape[1]
                files.append((path, shape[0]))
        if not files:
            raise ValueError("the source files hold no vectors")
        return sum(n for _, n in files), int(dim), files, None
    if isinstance(source, np.memmap) and source.filename and source.ndim == 2:
        whole = _whole_file(source)
        if whole is not None:
            return source.shape[0], source.shape[1], [(whole, source.shape[0])], None
    if not isinstance(source, np.ndarray):
        raise TypeError(f"source must be a NumPy array, a memory-map or a list of vector files, "
                        f"got {type(source).__name__}")
    if source.ndim != 2 or source.shape[0] == 0 or source.shape[1] == 0:
        raise ValueError(f"source must be a non-empty (n, dim) array, got shape {source.shape}")
    if source.dtype.kind not in "fiu":
        raise TypeError(f"source must hold real numbers (float or integer), got dtype {source.dtype}")
    return source.shape[0], source.shape[1], None, source


def _whole_file(a: np.memmap) -> Optional[str]:
    """The path of the vector file that ``a`` maps as a whole (so the workers can map their own
    rows of it), or None when ``a`` is a part or another view of its file."""
    path = os.path.abspath(a.filename)
    try:
        view = read_vectors(path, mmap=True)
    except (ValueError, OSError):
        return None
    if view.shape != a.shape or view.dtype != a.dtype or not a.flags.c_contiguous or not view.flags.c_contiguous:
        return None
    return path if int(getattr(view, "offset", -1)) == int(a.offset) else None


def _shard_ranges(n: int, num_shards: int) -> List[Tuple[int, int]]:
    bounds = [n * i // num_shards for i in range(num_shards + 1)]
    return list(zip(bounds[:-1], bounds[1:]))


def _file_pieces(files: List[Tuple[str, int]], start: int, stop: int) -> List[Tuple[str, int, int]]:
    """(path, first row, row count) of every file part that rows start..stop cover."""
    pieces, offset = [], 0
    for path, n in files:
        lo, hi = max(start, offset), min(stop, offset + n)
        if lo < hi:
            pieces.append((path, lo - offset, hi - lo))
        offset += n
    return pieces


# --------------------------------------------------------------------------------- build task

def _build_shard(shard: int, rows: Tuple[int, int], data: Optional[np.ndarray],
                 pieces: Optional[List[Tuple[str, int, int]]], ids: Optional[np.ndarray],
                 params: Dict[str, Any], out: str, threads: Optional[int]) -> Dict[str, Any]:
    """Builds and saves one shard (runs in a Ray worker); returns its build figures."""
    t0 = time.perf_counter()
    _resetpeak_rss()
    try:
        if data is None:
            assert pieces is not None
            parts = [read_vectors(p, s, c) for p, s, c in pieces]
            data = parts[0] if len(parts) == 1 else np.concatenate(parts)
            del parts
        if ids is None:
            ids = np.arange(rows[0], rows[1], dtype=np.int64)
        index = GraphIndex(params["dim"], params["metric"], params["graph"], params["codes"],
                           M=params["M"], L=params["L"], threads=threads,
                           entry_points=params.get("entry_points") or None, subspaces=params.get("subspaces") or None)
        index.add(data, ids)
        del data
        index.save(out)
    except (ValueError, TypeError, OSError) as e:
        raise type(e)(f"shard {shard} (rows {rows[0]} to {rows[1]}): {e}") from None
    return {"seconds": time.perf_counter() - t0,
            "peak_rss_bytes": peak_rss(), "node": _node_ip()}


def _resetpeak_rss() -> None:
    """Starts a new peak-memory measurement in this (reused) worker process, where Linux allows."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass




def _rss() -> int:
    """Resident bytes of this process now (0 where /proc is missing)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return 0


def _node_ip() -> str:
    try:
        return _ray().util.get_node_ip_address()
    except Exception:  # figures only; never fail a build over them
        return "?"


# --------------------------------------------------------------------------------- shard actor

class _ShardSearcher:
    """One replica of one shard: loads the shard memory-mapped and answers batched searches. A
    restarted actor runs this constructor again and so reloads from storage."""

    def __init__(self, shard: int, path: str, threads: Optional[int]) -> None:
        self._shard, self._path, self._threads = shard, path, threads
        self._index: Optional[GraphIndex] = None
        self._error: Optional[BaseException] = None
        self._load()

    def _load(self) -> None:
        try:
            self._index = GraphIndex.load(self._path, mmap=True, threads=self._threads)
            self._error = None
        except (ValueError, OSError) as e:
            self._index, self._error = None, e

    def ready(self) -> Dict[str, Any]:
        """Load state: {"count", "pid", "rss_bytes", "memory_bytes"} or {"error": (type name,
        message), "pid"}."""
        if self._index is None:
            self._load()
        if self._index is None:
            e = self._error
            return {"error": (type(e).__name__, str(e)), "pid": os.getpid()}
        return {"count": len(self._index), "pid": os.getpid(), "rss_bytes": _rss(),
                "memory_bytes": self._index.memory_bytes}

    def search(self, queries: np.ndarray, k: int, ef: int, rerank: Optional[int],
               filt: Optional[np.ndarray], rows: Tuple[int, int], expand: Optional[int] = None
               ) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]:
        """(distances, ids, known): the shard's top-k, and for a filter of ids which of them this
        shard holds (None otherwise)."""
        if self._index is None:
            self._load()
        index = self._index
        if index is None:
            raise ShardUnavailableError(self._shard, self._path, f"cannot load it: {self._error}")
        known = None
        if filt is not None:
            if filt.dtype == np.bool_:
                filt = filt[rows[0]:rows[1]]
            else:
                known = np.isin(filt, index.ids)
                filt = filt[known]
        dist, ids = index.search(queries, k, ef=ef, rerank=rerank, filter=filt, expand=expand)
        return dist, ids, known


# --------------------------------------------------------------------------------- manifest

def read_manifest(storage: PathLike) -> Dict[str, Any]:
    """The checked manifest of the sharded index at ``storage`` (needs no Ray)."""
    storage = Path(os.fspath(storage))
    path = storage / MANIFEST
    if not storage.is_dir():
        raise FileNotFoundError(f"no sharded index at {storage}: not a directory")
    if not path.is_file():
        raise FileNotFoundError(f"{storage} is not a sharded index: {MANIFEST} is missing")
    try:
        man = json.loads(path.read_text(encoding="utf-8"))
        fmt = man["format"]
        if fmt > FORMAT_VERSION:
            raise ValueError(f"{storage} was written in sharded format {fmt} by lumek "
                             f"{man.get('lumek_version', '?')}; this lumek reads format {FORMAT_VERSION}: upgrade lumek")
        for key in ("dim", "metric", "graph", "codes", "params", "count", "shards"):
            man[key]  # noqa: B018 - presence check
        for s in man["shards"]:
            s["path"], s["rows"], s["count"]  # noqa: B018
    except (ValueError, KeyError, TypeError) as e:
        if isinstance(e, ValueError) and "upgrade lumek" in str(e):
            raise
        raise ValueError(f"{path} is truncated or corrupt: {e!r}") from None
    return man


def _write_manifest(storage: Path, man: Dict[str, Any]) -> None:
    with _replacing(storage / MANIFEST) as tmp:
        tmp.write_text(json.dumps(man, indent=1, sort_keys=True) + "\n", encoding="utf-8")


# --------------------------------------------------------------------------------- the index

class ShardedIndex:
    """A `GraphIndex` split into row-range shards over a Ray cluster.

    Make one with ``ShardedIndex.build(source, num_shards, storage, ...)`` or reopen a built one with
    ``ShardedIndex.open(storage)``; search it like a `GraphIndex` (same result conventions, global
    ids); ``close()`` (or a ``with`` block) releases its actors. Connect to the cluster first with
    ``ray.init()`` (a local instance) or ``ray.init(address=...)``; without it Ray starts a local
    instance on first use.
    """

    def __init__(self, storage: Path, manifest: Dict[str, Any], actors: List[List[Any]],
                 batch_size: int) -> None:
        self._storage = storage
        self._man = manifest
        self._actors: Optional[List[List[Any]]] = actors
        self._batch = batch_size
        self._turn = 0  # rotates the replica that gets the next batch
        self._memory: List[int] = []  # each replica's GraphIndex.memory_bytes, shard by shard

    # ----------------------------------------------------------------------------- properties

    @property
    def storage(self) -> Path:
        return self._storage

    @property
    def dim(self) -> int:
        return int(self._man["dim"])

    @property
    def metric(self) -> str:
        return str(self._man["metric"])

    @property
    def num_shards(self) -> int:
        return len(self._man["shards"])

    @property
    def replicas(self) -> int:
        return 0 if self._actors is None else len(self._actors[0])

    @property
    def shards(self) -> List[Dict[str, Any]]:
        """One record per shard: path, rows [start, stop), count, ids, build figures."""
        return json.loads(json.dumps(self._man["shards"]))

    @property
    def manifest(self) -> Dict[str, Any]:
        return json.loads(json.dumps(self._man))

    @property
    def memory_bytes(self) -> int:
        """Bytes the replicas' indexes hold in memory together, by their own count when opened
        (GraphIndex.memory_bytes of each: graph and codes; the vectors stay memory-mapped). A
        replica that Ray restarts reloads the same shard."""
        return sum(self._memory)

    def actors(self, shard: int) -> List[Any]:
        """The actor handles of one shard's replicas (for monitoring and fault drills)."""
        return list(self._live()[as_int(shard, "shard", 0, self.num_shards - 1)])

    def __len__(self) -> int:
        return int(self._man["count"])

    def __repr__(self) -> str:
        m = self._man
        state = f"{self.replicas} replica(s) open" if self._actors is not None else "closed"
        return (f"ShardedIndex({m['count']} vectors of dim {m['dim']} in {self.num_shards} shards at "
                f"{str(self._storage)!r}, metric={m['metric']!r}, graph={m['graph']!r}, codes={m['codes']!r}; {state})")

    # ----------------------------------------------------------------------------- building

    @classmethod
    def build(cls, source: Source, num_shards: int, storage: PathLike, *, graph: str = "HNSW",
              codes: str = "sq8", metric: str = "l2", M: int = 32, L: int = 300,
              ids: Optional[npt.ArrayLike] = None, threads: Optional[int] = None, cpus_per_shard: int = 1,
              replicas: int = 1, open: bool = True, entry_points: Optional[int] = None,
              subspaces: Optional[int] = None, **open_options: Any) -> "ShardedIndex":
        """Builds ``num_shards`` shards over the rows of ``source``, one Ray task each, saves them
        under ``storage`` and returns the index opened (``open=False``: returns None after the build).

        ``source``: an (n, dim) NumPy array (each shard's rows go through Ray's object store, a few
        shards at a time), a memory-map of a whole vector file, or a list of vector files (.fvecs,
        .ivecs, .bvecs, .fbin, .u8bin, .i8bin, .ibin, .npy) whose rows are concatenated in order;
        from files every task reads only its own row range, and the paths must be reachable from
        every node. ``ids``: one unique int64 id per row (default: the row number).
        ``graph``, ``codes``, ``metric``, ``M``, ``L``, ``entry_points``, ``subspaces``: as for
        `GraphIndex` (each shard's searcher gets its own entry points and its own codes). Each task reserves
        ``cpus_per_shard`` Ray CPUs and builds with that many threads (or ``threads``).

        ``storage`` is created if needed; a directory holding anything but a sharded index is
        refused. An index already there is replaced only once the new one is complete."""
        ray = _ray()
        num_shards = as_int(num_shards, "num_shards")
        cpus = as_int(cpus_per_shard, "cpus_per_shard")
        threads = cpus if threads is None else as_threads(threads)
        n, dim, files, array = _plan_source(source)
        # Checks the choices before any work (the sub-space count against the dimension).
        probe = GraphIndex(dim, metric, graph, codes, M=M, L=L, entry_points=entry_points, subspaces=subspaces)
        entry_points, subspaces = probe.entry_points, probe.subspaces
        if num_shards > n:
            raise ValueError(f"num_shards ({num_shards}) exceeds the number of vectors ({n})")
        user_ids = None if ids is None else as_ids(ids, n)
        storage = Path(os.path.abspath(os.fspath(storage)))
        old = _prepare_storage(storage)

        params = {"dim": dim, "metric": metric.lower(), "graph": graph.upper(), "codes": codes.lower(),
                  "M": int(M), "L": int(L), "entry_points": entry_points, "subspaces": subspaces}
        build_dir = f"build-{secrets.token_hex(4)}"
        (storage / build_dir).mkdir()
        task = ray.remote(num_cpus=cpus, max_retries=1)(_build_shard)
        ranges = _shard_ranges(n, num_shards)
        # In-memory sources enter the object store only a few shards ahead of the free workers.
        ahead = max(1, int(ray.cluster_resources().get("CPU", 1) // cpus)) if array is not None else num_shards
        pending: Dict[Any, int] = {}
        stats: Dict[int, Dict[str, Any]] = {}
        t0 = time.perf_counter()
        try:
            for i, (s, e) in enumerate(ranges):
                while len(pending) >= ahead:
                    _collect(ray, pending, stats, ranges, wait_all=False)
                data = None if array is None else ray.put(np.ascontiguousarray(array[s:e]))
                pieces = None if files is None else _file_pieces(files, s, e)
                shard_ids = None if user_ids is None else user_ids[s:e]
                out = str(storage / build_dir / f"shard-{i:04d}")
                pending[task.remote(i, (s, e), data, pieces, shard_ids, params, out, threads)] = i
                del data
            while pending:
                _collect(ray, pending, stats, ranges, wait_all=True)
        except BaseException:
            for ref in pending:
                ray.cancel(ref, force=True)
            shutil.rmtree(storage / build_dir, ignore_errors=True)
            raise
        wall = time.perf_counter() - t0

        shards = []
        for i, (s, e) in enumerate(ranges):
            id_info: Dict[str, Any] = ({"first": s, "last": e - 1, "kind": "row numbers"} if user_ids is None else
                                       {"min": int(user_ids[s:e].min()), "max": int(user_ids[s:e].max()), "kind": "user"})
            shards.append({"path": f"{build_dir}/shard-{i:04d}", "rows": [s, e], "count": e - s, "ids": id_info,
                           "build": stats[i]})
        man = {"format": FORMAT_VERSION, "lumek_version": __version__, "count": n, "dim": dim,
               "metric": params["metric"], "graph": params["graph"], "codes": params["codes"],
               "params": {"M": params["M"], "L": params["L"]}, "shards": shards,
               "build": {"wall_seconds": wall, "cpus_per_shard": cpus, "threads": threads}}
        _write_manifest(storage, man)
        for d in old:
            shutil.rmtree(storage / d, ignore_errors=True)
        return cls.open(storage, replicas=replicas, **open_options) if open else None  # type: ignore[return-value]

    # ----------------------------------------------------------------------------- opening

    @classmethod
    def open(cls, storage: PathLike, replicas: int = 1, *, threads: Optional[int] = None,
             num_cpus: Optional[float] = None, max_restarts: int = DEFAULT_RESTARTS,
             batch_size: int = DEFAULT_BATCH) -> "ShardedIndex":
        """Opens the sharded index at ``storage``: one Ray actor per shard replica, spread over the
        cluster's nodes, each holding its shard memory-mapped.

        ``threads``: search threads inside each actor (default 1: the shards already run in
        parallel). ``num_cpus``: Ray CPUs each actor reserves (default Ray's: none while it runs).
        ``max_restarts``: how often Ray restarts a dead actor (and retries its calls).
        ``batch_size``: queries per message to the shards.

        Raises FileNotFoundError naming the shard when a shard's directory or files are missing,
        ValueError when a shard is corrupt."""
        ray = _ray()
        replicas = as_int(replicas, "replicas")
        threads = 1 if threads is None else as_threads(threads)
        max_restarts = as_int(max_restarts, "max_restarts", 0)
        batch_size = as_int(batch_size, "batch_size")
        storage = Path(os.path.abspath(os.fspath(storage)))
        man = read_manifest(storage)
        for i, s in enumerate(man["shards"]):
            path = storage / s["path"]
            if not path.is_dir():
                raise FileNotFoundError(f"shard {i} of {storage} is missing: no directory {path}")

        options: Dict[str, Any] = {"max_restarts": max_restarts, "max_task_retries": max_restarts,
                                   "scheduling_strategy": "SPREAD"}
        if num_cpus is not None:
            options["num_cpus"] = num_cpus
        actor_class = ray.remote(_ShardSearcher).options(**options)
        actors = [[actor_class.remote(i, str(storage / s["path"]), threads) for _ in range(replicas)]
                  for i, s in enumerate(man["shards"])]
        index = cls(storage, man, actors, batch_size)
        try:
            states = ray.get([a.ready.remote() for reps in actors for a in reps])
            for j, st in enumerate(states):
                i = j // replicas
                path = storage / man["shards"][i]["path"]
                if "error" in st:
                    kind, msg = st["error"]
                    raise _LOAD_ERRORS.get(kind, ValueError)(f"shard {i} of {storage} cannot be loaded: {msg}")
                if st["count"] != man["shards"][i]["count"]:
                    raise ValueError(f"shard {i} of {storage} ({path}) holds {st['count']} vectors; "
                                     f"the manifest says {man['shards'][i]['count']}")
            index._memory = [int(st["memory_bytes"]) for st in states]
        except BaseException:
            index.close()
            raise
        return index

    # ----------------------------------------------------------------------------- searching

    def search(self, queries: npt.ArrayLike, k: int, ef: Optional[int] = None,
               filter: Optional[npt.ArrayLike] = None, rerank: Optional[int] = None,
               expand: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
        """The ``k`` nearest vectors over all shards: ``(distances, ids)`` as `GraphIndex.search`
        returns them (float32 and int64, (nq, k), nearest first, global ids; -1 and the metric's
        worst distance where fewer than ``k`` are found).

        Each batch of queries is sent once to every shard, which answers with its own top-k at
        ``ef`` (default max(64, k)); the answers are merged by their exact distances.
        ``filter``: an allow-list of ids, or a boolean mask over all rows in build order.
        ``expand``: for ``"pq4fs"`` codes, as for `GraphIndex.search`, in every shard.
        Raises `ShardUnavailableError` when a shard cannot answer."""
        ray = _ray()
        actors = self._live()
        n = len(self)
        k = as_int(k, "k", 1, n)
        ef = max(DEFAULT_EF, k) if ef is None else as_int(ef, "ef", k)
        rerank = None if rerank is None else as_int(rerank, "rerank", k, ef)
        expand = expand_count(expand, self._man["codes"], ef) or None
        q = as_vectors(queries, self.dim, "queries", allow_1d=True, copy=False)
        filt_ref, filt_ids = self._put_filter(ray, filter)

        shards = self._man["shards"]
        batches = []
        for b in range(0, len(q), self._batch):
            qref = ray.put(q[b:b + self._batch])
            self._turn += 1
            calls = []
            for i, s in enumerate(shards):
                args = (qref, min(k, s["count"]), ef, None if rerank is None else min(rerank, ef),
                        filt_ref, tuple(s["rows"]), expand)
                r = self._turn % len(actors[i])
                calls.append((args, r, actors[i][r].search.remote(*args)))
            batches.append(calls)

        dists, ids = [], []
        known = None
        for calls in batches:
            parts = [self._result(ray, i, args, r, ref) for i, (args, r, ref) in enumerate(calls)]
            d, i_ = _merge(parts, k, self.metric)
            dists.append(d)
            ids.append(i_)
            if filt_ids is not None and known is None:
                known = np.logical_or.reduce([p[2] for p in parts])
        if known is not None and not known.all():
            raise ValueError(f"filter holds id {int(filt_ids[np.argmin(known)])}, which is not in the index")
        return np.concatenate(dists), np.concatenate(ids)

    def _put_filter(self, ray: Any, filter: Any) -> Tuple[Any, Optional[np.ndarray]]:
        if filter is None:
            return None, None
        a = as_filter(filter, len(self))
        if a.dtype == np.bool_:
            return ray.put(a), None
        a = np.unique(a.astype(np.int64))
        return ray.put(a), a

    def _result(self, ray: Any, shard: int, args: tuple, first: int, ref: Any) -> tuple:
        """One shard's answer; on a replica that is gone, the same call on the shard's other replicas
        (Ray itself has already restarted and retried it as often as allowed)."""
        reps = self._live()[shard]
        path = str(self._storage / self._man["shards"][shard]["path"])
        errors = []
        order = [first] + [r for r in range(len(reps)) if r != first]
        for attempt, r in enumerate(order):
            try:
                return ray.get(ref if attempt == 0 else reps[r].search.remote(*args))
            except ShardUnavailableError as e:  # the replica runs but cannot load the shard
                errors.append(f"replica {r}: {getattr(e, 'cause', e).reason}")
            except ray.exceptions.RayActorError as e:
                errors.append(f"replica {r}: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}")
        raise ShardUnavailableError(shard, path, "no replica could answer (" + "; ".join(errors) + ")")

    def _live(self) -> List[List[Any]]:
        if self._actors is None:
            raise ValueError("this ShardedIndex is closed")
        return self._actors

    # ----------------------------------------------------------------------------- closing

    def close(self) -> None:
        """Releases the shard actors (the files under ``storage`` stay). Idempotent."""
        actors, self._actors = self._actors, None
        if not actors:
            return
        ray = _ray()
        for reps in actors:
            for a in reps:
                try:
                    ray.kill(a, no_restart=True)
                except Exception:  # already gone
                    pass

    def __enter__(self) -> "ShardedIndex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _collect(ray: Any, pending: Dict[Any, int], stats: Dict[int, Dict[str, Any]],
             ranges: List[Tuple[int, int]], wait_all: bool) -> None:
    done, _ = ray.wait(list(pending), num_returns=len(pending) if wait_all else 1)
    for ref in done:
        i = pending.pop(ref)
        try:
            stats[i] = ray.get(ref)
        except ray.exceptions.RayTaskError as e:
            cause = e.cause
            if isinstance(cause, (ValueError, TypeError, OSError, MemoryError)):
                raise cause from None
            raise RuntimeError(f"building shard {i} (rows {ranges[i][0]} to {ranges[i][1]}) failed: {e}") from None
        except ray.exceptions.RayError as e:
            raise RuntimeError(f"building shard {i} (rows {ranges[i][0]} to {ranges[i][1]}) failed: "
                               f"{type(e).__name__}: {e}") from None


def _prepare_storage(storage: Path) -> List[str]:
    """Creates ``storage`` or checks that it holds a sharded index (or nothing); returns the build
    directories of the index there, to remove once a new one is complete."""
    if storage.exists() and not storage.is_dir():
        raise FileExistsError(f"cannot build a sharded index at {storage}: it is a file")
    storage.mkdir(parents=True, exist_ok=True)
    if (storage / MANIFEST).is_file():
        try:
            old = read_manifest(storage)
            return sorted({s["path"].split("/")[0] for s in old["shards"]})
        except ValueError:
            return []
    if any(storage.iterdir()):
        raise FileExistsError(f"cannot build a sharded index at {storage}: it holds other files "
                              f"(no {MANIFEST}); empty it or choose another directory")
    return []


def _merge(parts: List[tuple], k: int, metric: str) -> Tuple[np.ndarray, np.ndarray]:
    """Best ``k`` of the shards' answers by distance (ascending for l2, descending similarity
    otherwise); ties keep shard order."""
    dist = np.concatenate([p[0] for p in parts], axis=1)
    ids = np.concatenate([p[1] for p in parts], axis=1)
    key = dist if metric == "l2" else np.negative(dist)
    order = np.argsort(key, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(dist, order, 1), np.take_along_axis(ids, order, 1)
