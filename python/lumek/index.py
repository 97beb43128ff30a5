"""`GraphIndex`: a graph index over float vectors with user ids, filtered search and persistence."""
from __future__ import annotations

import os
import threading
import warnings
from pathlib import Path
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _native, _progress, _store
from ._inputs import as_filter, as_id_array, as_ids, as_int, as_threads, as_vectors, normalise_rows
from ._version import __version__

METRICS = ("l2", "ip", "cosine")
GRAPHS = ("HNSW", "NSG", "KNN", "MERGRAPH")
# Graphs without upper levels: their walks start at entry points, which entry_points adds to.
FLAT_GRAPHS = ("NSG", "KNN", "MERGRAPH")
CODES = {"fp32": 0, "sq8": 1, "sq4": 2, "sq8s": 3, "pq4fs": 4}
# Codes whose searcher is built once from the whole graph: an index with them does not change
# after its build.
STATIC_CODES = ("pq4fs",)
# What the "pq4fs" codes' sub-spaces may number: at most this many, each at most this wide.
MAX_SUBSPACES = _native.PQ4_MAX_SUBSPACES
MAX_SUBSPACE_WIDTH = _native.PQ4_MAX_SUBSPACE_WIDTH
# Code levels whose searcher re-ranks its whole pool by exact distance itself.
SELF_RERANKING_CODES = ("pq4fs",)
DEFAULT_EF = 64
# remove() compacts the index by itself once more than this share of its rows is marked removed.
DEFAULT_COMPACT_SHARE = 0.25
# add() warns when more than this share of a batch's values fell outside the trained code ranges.
DRIFT_WARN_SHARE = 0.01

# A filtered search walks the graph with the allow-list applied to the results only (the walk still
# passes through disallowed nodes), or scans the allowed rows exactly. It scans when
# - the walk would meet too few allowed rows: its recall holds while the ef-wide candidate pool is
#   expected to hold FILTER_WALK_MIN_ALLOWED_IN_POOL allowed rows (allowed fraction x ef). Measured
#   on the MNIST split (HNSW, SQ8, random allow-lists, recall@10 against the exact top 10 among the
#   allowed rows): the walk keeps >= 0.95 x the unfiltered recall down to fraction x ef = 6.4
#   (ef 32: 20%, ef 64: 9%, ef 128: 5%) and falls below it just under (ef 64 at 8%: 0.94, at 5%:
#   0.86); k 50 at ef 128 holds to 5% as well. 8 leaves a margin.
# - or the scan is the cheaper path: up to SCAN_ROWS_PER_CANDIDATE allowed rows per candidate
#   (ef). Measured there with one thread: the filtered walk costs 7.3 us per candidate, the scan
#   0.19 us per allowed row (784-d float32), so the scan wins up to about 39 rows per candidate.
# bench/bench_package.py prints both measurements; rerun it when the walk or the scan changes.
FILTER_WALK_MIN_ALLOWED_IN_POOL = 8
SCAN_ROWS_PER_CANDIDATE = 32

_NATIVE_METRIC = {"l2": "L2", "ip": "IP", "cosine": "IP"}

FloatArray = npt.NDArray[np.float32]
IdArray = npt.NDArray[np.int64]
PathLike = Union[str, "os.PathLike[str]"]


class GraphIndex:
    """Approximate nearest-neighbour index over a proximity graph.

    ``GraphIndex(dim, metric="l2", graph="HNSW", codes="sq8", M=32, L=300, threads=None,
    compact_share=0.25, entry_points=None, subspaces=None)``

    - ``metric``: ``"l2"`` (squared Euclidean distance), ``"ip"`` (inner product) or ``"cosine"``
      (cosine similarity: vectors and queries are scaled to unit length on the way in, zero vectors
      are refused, and the inner product of the unit vectors is searched).
    - ``graph``: the graph builder, ``"HNSW"``, ``"NSG"``, ``"KNN"`` (NN-descent) or ``"MERGRAPH"``
      (HNSW and NSG merged; it prunes by Euclidean distance, which ranks like the inner product only
      for unit vectors, so prefer it with ``"l2"`` or ``"cosine"``).
    - ``codes``: how the walk compares vectors: ``"fp32"``, ``"sq8"`` (8-bit), ``"sq4"`` (4-bit),
      ``"sq8s"`` (symmetric 8-bit) or ``"pq4fs"`` (fast scan: 4-bit product codes of every
      neighbour stored inside each node's adjacency block and scored 16 at a time; the index is
      then static: it is built by one ``add`` and refuses later changes). Returned distances are
      always exact, computed from the stored float32 vectors.
    - ``M``, ``L``: the builder's degree and candidate-list size.
    - ``threads``: default thread count of later calls (None = the OpenMP default).
    - ``compact_share``: ``remove`` compacts by itself once more than this share of the rows is
      marked removed (1.0: only an explicit ``compact()`` does).
    - ``entry_points``: for the flat graphs (``"NSG"``, ``"KNN"``, ``"MERGRAPH"``; ValueError for
      ``"HNSW"``, whose upper levels already lead each walk to the query's region), a number of
      extra starting nodes: the vectors nearest to that many k-means centroids of the data, chosen
      from the vectors present when the index is built or loaded (capped at their count). Every
      search, and every insertion's search, then starts from all of them. It helps on data of many
      tight clusters, which a flat graph joins by few edges that a walk from one start may never
      find (NSG over 100,000 vectors in 256 clusters, ef 64: recall@10 0.29 without, 0.95 with 256
      entry points, 0.999 with 320). Ask for somewhat more than there are clusters; each costs one
      distance per query. None or 0 (default): only the graph's own entry points.
    - ``subspaces``: ``"pq4fs"`` codes only (ValueError for others): each neighbour's code takes
      that many 4-bit sub-spaces (half a byte each; at most 256, one per dimension, and at least
      dim / 32), consecutive dimensions cut to hold equal shares of the data's variance. Fewer
      make smaller node blocks and coarser estimates: where the walk waits on memory (blocks far
      larger than the cache, rows of many neighbours) that can pay. On GPT-2's token vectors on
      100 main axes (NSG M32), 64 instead of the 100 chosen gave 1.2x the queries per second at
      recall@10 0.95 and 0.99; on 100,000 tightly clustered rows fewer sub-spaces were slower.
      None or 0 (default): chosen from the data.

    The index lives: after the first ``add`` builds it, later ``add`` calls insert, ``remove``
    takes ids out of the results at once and ``compact`` reclaims their rows. Searches may run
    from other threads meanwhile; each sees an item either fully inserted or not at all.

    Results follow the usual convention: ``search`` returns ``(distances, ids)``, both (nq, k),
    nearest first. The distance column is the squared L2 distance for ``"l2"`` (ascending; missing
    results +inf) and the inner product or cosine similarity for ``"ip"`` and ``"cosine"``
    (descending, larger is nearer; missing results -inf). Missing ids are -1.

    One ``GraphIndex`` may be searched from several Python threads; the calls take turns on the
    underlying searcher (until the first change, after which they run side by side), each
    spreading its own queries over ``threads``.
    """

    def __init__(self, dim: int, metric: str = "l2", graph: str = "HNSW", codes: str = "sq8",
                 M: int = 32, L: int = 300, threads: Optional[int] = None,
                 compact_share: float = DEFAULT_COMPACT_SHARE, entry_points: Optional[int] = None,
                 subspaces: Optional[int] = None) -> None:
        self._dim = as_int(dim, "dim")
        self._metric = _choice(metric, METRICS, "metric", str.lower)
        self._graph_type = _choice(graph, GRAPHS, "graph", str.upper)
        self._codes = _choice(codes, tuple(CODES), "codes", str.lower)
        self._params = {"M": as_int(M, "M"), "L": as_int(L, "L")}
        self._threads = as_threads(threads)
        number = isinstance(compact_share, (int, float)) and not isinstance(compact_share, bool)
        share = float(compact_share) if number else None
        if share is None or not 0.0 < share <= 1.0:
            raise ValueError(f"compact_share must be a number in (0, 1], got {compact_share!r}")
        self._compact_share = share
        self._entry_points = _entry_point_count(entry_points, self._graph_type)
        self._subspaces = _subspace_count(subspaces, self._codes, self._dim)
        self._graph: Optional[_native.Graph] = None
        self._searcher: Optional[_native.Searcher] = None
        self._vectors: Optional[np.ndarray] = None
        self._ids: Optional[IdArray] = None
        self._ids_are_rows = True  # ids == arange(n): no mapping needed
        self._id_table: Optional[IdArray] = None  # the ids followed by -1, for mapping rows (-1 included)
        self._id_order: Optional[np.ndarray] = None  # argsort of the ids, made on first filter by id
        self._lock = threading.Lock()
        # After the first change the index is a native living index, and the fields above (graph,
        # searcher, vectors, ids) are dropped: it holds the graph, vectors and ids itself.
        self._living: Optional[_native.LivingIndex] = None

    # ----------------------------------------------------------------------------- properties

    @property
    def dim(self) -> int:
        """Vector dimension."""
        return self._dim

    @property
    def metric(self) -> str:
        """``"l2"``, ``"ip"`` or ``"cosine"``."""
        return self._metric

    @property
    def graph(self) -> str:
        """Graph builder name."""
        return self._graph_type

    @property
    def codes(self) -> str:
        """Code level of the walk."""
        return self._codes

    @property
    def params(self) -> Dict[str, int]:
        """Builder parameters (``M``, ``L``)."""
        return dict(self._params)

    @property
    def ids(self) -> IdArray:
        """The user ids in row order (read-only view; empty before ``add``). After a change, a
        copy listing the live items in the index's current row order."""
        ids, living = self._ids, self._living  # in this order: a change sets _living, then clears _ids
        if living is not None:
            return living.live_items(False)
        if ids is None:
            return np.empty(0, dtype=np.int64)
        view = ids.view()
        view.flags.writeable = False
        return view

    @property
    def vectors(self) -> FloatArray:
        """The stored float32 vectors in row order (unit length for ``"cosine"``; read-only view).
        After a change, a copy of the live items' vectors in the order of ``ids``."""
        vectors, living = self._vectors, self._living
        if living is not None:
            return living.live_items()[1]
        if vectors is None:
            return np.empty((0, self._dim), dtype=np.float32)
        view = vectors.view()
        view.flags.writeable = False
        return view

    @property
    def is_built(self) -> bool:
        return self._searcher is not None or self._living is not None

    @property
    def compact_share(self) -> float:
        """Share of removed rows above which ``remove`` compacts by itself."""
        return self._compact_share

    @property
    def entry_points(self) -> int:
        """Extra k-means entry points of the walk (0: off)."""
        return self._entry_points

    @property
    def subspaces(self) -> int:
        """Sub-spaces of the ``"pq4fs"`` codes asked for (0: chosen from the data)."""
        return self._subspaces

    @property
    def removed(self) -> int:
        """Rows marked removed and not yet compacted away."""
        return 0 if self._living is None else self._living.size - len(self._living)

    @property
    def clamped_share(self) -> float:
        """Share of the values of vectors added after the build that lay outside the code ranges
        trained at the build (and were clamped to them). A few percent suggest that the data has
        drifted: build a new index (or ``load(path, codes=...)`` a saved one) to retrain the codes.
        Always 0 for ``"fp32"`` codes."""
        if self._living is None or self._living.encoded_values == 0:
            return 0.0
        return self._living.clamped_values / self._living.encoded_values

    @property
    def memory_bytes(self) -> int:
        """Bytes the index holds in memory: the graph, the searcher's codes (with ``"pq4fs"``, the
        node blocks that hold every neighbour's code) and exact copies, the stored vectors and the
        ids; memory-mapped vectors are not counted (their pages belong to the file), nor are the
        per-thread buffers of searches. After a change, the living index's own count. 0 before
        ``add``."""
        living = self._living
        if living is not None:
            return int(living.memory_bytes)
        graph, searcher, vectors, ids = self._graph, self._searcher, self._vectors, self._ids
        if searcher is None or graph is None:
            return 0
        arrays = (vectors, ids, self._id_table, self._id_order)
        held = sum(a.nbytes for a in arrays if a is not None and not _store.file_backed(a))
        return int(graph.memory_bytes + searcher.memory_bytes + held)

    def __len__(self) -> int:
        ids, living = self._ids, self._living
        if living is not None:
            return len(living)
        return 0 if ids is None else len(ids)

    def __repr__(self) -> str:
        state = f"{len(self)} vectors" if self.is_built else "empty"
        extra = f", entry_points={self._entry_points}" if self._entry_points else ""
        extra += f", subspaces={self._subspaces}" if self._subspaces else ""
        return (f"GraphIndex(dim={self._dim}, metric={self._metric!r}, graph={self._graph_type!r}, "
                f"codes={self._codes!r}, M={self._params['M']}, L={self._params['L']}{extra}; {state})")

    # ----------------------------------------------------------------------------- building

    def add(self, vectors: npt.ArrayLike, ids: Optional[npt.ArrayLike] = None, *,
            threads: Optional[int] = None, progress: bool = False) -> None:
        """Adds ``vectors`` ((n, dim); float16/32/64 or integer arrays and nested lists are
        converted once to float32). The first call builds the graph and the searcher; later calls
        insert into the built index.

        ``ids``: one unique int64 id per vector (-1 is reserved for "not found"), none already in
        the index; default 0..n-1 for the first call and the n ids after the largest id ever
        added for later ones. ``threads`` applies to this call only. ``progress=True`` shows how
        far the call has come, phase by phase (NN-descent iterations, pruning, insertion,
        depending on the graph): a tqdm bar when tqdm is installed, plain lines on standard error
        otherwise.

        Insertion: each new vector finds its neighbours with the index's own search at the build
        width ``L``, keeps a diverse set of them by the rule the builders use, and is linked back
        from them (a full row is pruned by the same rule); HNSW places it in upper levels as its
        builder would. Searches from other threads may run meanwhile; they see each new vector
        either fully inserted or not at all. With ``"sq8"``, ``"sq4"`` or ``"sq8s"`` codes the new
        vectors are encoded with the ranges trained at the build, values outside them clamped:
        ``clamped_share`` tells how many were, and a RuntimeWarning is issued when more than 1% of
        a batch's values were (the data has drifted; build anew to retrain).

        Ctrl-C stops the call with KeyboardInterrupt and leaves the index as it was: empty, ready
        for another ``add`` after a first call, else without this call's vectors."""
        threads = self._call_threads(threads)
        cosine = self._metric == "cosine"
        data = as_vectors(vectors, self._dim, "vectors", allow_1d=False, copy=not cosine)
        if cosine:
            data = normalise_rows(data, "vectors")
        if self.is_built:
            self._insert(data, ids, threads, progress)
            return
        user_ids = np.arange(len(data), dtype=np.int64) if ids is None else as_ids(ids, len(data))

        native_metric = _NATIVE_METRIC[self._metric]
        with _progress.phase("build graph", progress) as update:
            graph = _native.build_graph(self._graph_type, self._dim, native_metric, self._params["M"],
                                        self._params["L"], data, threads, update)
        with _progress.phase("build searcher", progress):
            searcher = _native.make_searcher(graph, data, native_metric, CODES[self._codes], self._entry_points,
                                             self._subspaces)
        self._install(graph, searcher, data, user_ids)

    def _insert(self, data: np.ndarray, ids: Optional[npt.ArrayLike], threads: Optional[int],
                progress: bool) -> None:
        living = self._make_living()
        if ids is None:
            start = living.next_label
            user_ids = np.arange(start, start + len(data), dtype=np.int64)
        else:
            user_ids = as_ids(ids, len(data))
        with _progress.phase("insert", progress) as update:
            clamped = living.add(data, user_ids, 0 if threads is None else threads, update)
        share = clamped / data.size
        if share > DRIFT_WARN_SHARE:
            warnings.warn(f"{share:.1%} of the added values lay outside the ranges the {self._codes} codes were "
                          f"trained on and were clamped: the data has drifted; build a new index to retrain "
                          f"the codes (clamped_share tells the share over all additions)", RuntimeWarning,
                          stacklevel=3)

    def remove(self, ids: npt.ArrayLike) -> None:
        """Takes the items with these user ids out of the index: from the moment the call returns
        no search returns them. Their rows stay in the graph, marked, so that walks still pass
        through them, until ``compact`` reclaims them; ``remove`` compacts by itself once more
        than ``compact_share`` of the rows is marked. Raises ValueError, changing nothing, for an
        id the index does not hold or one given twice."""
        if not self.is_built:
            raise ValueError("the index is empty: nothing to remove")
        a = as_id_array(ids)
        living = self._make_living()
        living.remove(np.ascontiguousarray(a, dtype=np.int64))
        if living.size - len(living) > self._compact_share * living.size:
            living.compact()

    def compact(self) -> None:
        """Reclaims the rows of removed items: every row that pointed at one is repaired from the
        removed node's own neighbours (keeping a diverse set by the builders' rule), the live rows
        are packed so that memory shrinks to them and later insertions reuse the freed slots, and
        any live item the entry points no longer reach is linked back in. Searches and changes
        from other threads wait while it runs."""
        if self._living is not None:
            self._living.compact()

    def _make_living(self) -> Any:
        """The native living index, made from the built graph, vectors and ids on first use."""
        if self._codes in STATIC_CODES:
            raise ValueError(f"an index with {self._codes!r} codes is static: it is built by one add() and does not "
                             f"change afterwards; build a new index with all the vectors, or load(path, codes='sq8') "
                             f"a saved one to change it")
        with self._lock:
            if self._living is None:
                assert self._graph is not None and self._vectors is not None and self._ids is not None
                self._living = _native.make_living(self._graph, np.ascontiguousarray(self._vectors), self._ids,
                                                   _NATIVE_METRIC[self._metric], CODES[self._codes],
                                                   self._params["L"], self._entry_points)
                self._graph = self._searcher = self._vectors = self._ids = None
                self._id_table = self._id_order = None
            return self._living

    def _install(self, graph: Any, searcher: Any, data: np.ndarray, ids: IdArray) -> None:
        self._graph, self._searcher, self._vectors, self._ids = graph, searcher, data, ids
        self._ids_are_rows = bool(np.array_equal(ids, np.arange(len(ids))))
        self._id_table = None if self._ids_are_rows else np.append(ids, np.int64(-1))
        self._id_order = None

    # ----------------------------------------------------------------------------- searching

    def search(self, queries: npt.ArrayLike, k: int, ef: Optional[int] = None,
               rerank: Optional[int] = None, threads: Optional[int] = None,
               filter: Optional[npt.ArrayLike] = None, expand: Optional[int] = None) -> Tuple[FloatArray, IdArray]:
        """The ``k`` nearest stored vectors of every query: ``(distances, ids)``, float32 and int64
        arrays of shape (nq, k), nearest first, ids in the user's id space.

        ``queries``: (nq, dim) or one (dim,) vector, converted like ``add``'s input.
        ``ef``: candidate-list size of the walk (default max(64, k)); larger is slower and more
        accurate. ``rerank``: how many of the walk's candidates are re-ranked by exact distance
        (k <= rerank <= ef, default ef; no effect with ``"pq4fs"`` codes, whose walk ranks all its
        candidates exactly itself). ``threads``: for this call only.
        ``expand``: ``"pq4fs"`` codes only (ValueError for others): the walk expands only the best
        ``expand`` of its ``ef`` candidates (1 <= expand <= ef; default all) and still ranks all of
        them exactly. Where the codes split the data into several cells (clustered data), each walk
        starts from every vector of the query's cell, and a small expand with a larger ef reaches a
        given recall sooner.
        ``filter``: an allow-list, either an array of user ids or a boolean mask over the rows (in
        the order of ``ids``: the order vectors were added, until items are removed); only allowed
        vectors are returned. When few rows are allowed
        they are searched exactly instead of by the walk.

        Where fewer than ``k`` vectors are found, ids are -1 and distances the metric's worst
        (+inf for ``"l2"``, -inf for ``"ip"`` and ``"cosine"``)."""
        if not self.is_built:
            raise ValueError("the index is empty: call add() before search()")
        if self._living is None:
            # Until the first change, searches take turns on the searcher (set_ef changes it), and
            # the first change waits for them before it replaces the searcher.
            with self._lock:
                if self._living is None:
                    return self._search_built(queries, k, ef, rerank, threads, filter, expand)
        return self._search_living(queries, k, ef, rerank, threads, filter, expand)

    def _search_built(self, queries: npt.ArrayLike, k: int, ef: Optional[int], rerank: Optional[int],
                      threads: Optional[int], filter: Optional[npt.ArrayLike],
                      expand: Optional[int] = None) -> Tuple[FloatArray, IdArray]:
        assert self._searcher is not None and self._vectors is not None and self._ids is not None
        n = len(self._ids)
        k = as_int(k, "k", 1, n)
        ef = max(DEFAULT_EF, k) if ef is None else as_int(ef, "ef", k)
        rerank = ef if rerank is None else as_int(rerank, "rerank", k, ef)
        expand = expand_count(expand, self._codes, ef)
        threads = self._call_threads(threads)
        q = as_vectors(queries, self._dim, "queries", allow_1d=True, copy=False)
        allow = None if filter is None else self._allow_mask(filter)
        if self._metric == "cosine":
            q = normalise_rows(q, "queries")

        if allow is None:
            dist, rows = self._walk(q, k, ef, rerank, threads, expand=expand)
        else:
            allowed = int(np.count_nonzero(allow))
            if allowed == 0:
                dist = np.full((len(q), k), np.inf, dtype=np.float32)
                rows = np.full((len(q), k), -1, dtype=np.int32)
            elif scan_filter(allowed, n, ef):
                dist, rows = _native.exact_knn(q, self._vectors, np.flatnonzero(allow), k,
                                               _NATIVE_METRIC[self._metric], threads)
            else:
                dist, rows = self._walk(q, k, ef, rerank, threads, allow, expand)
        return self._user_results(dist, rows)

    def _walk(self, q: np.ndarray, k: int, ef: int, rerank: int, threads: Optional[int],
              allow: Optional[np.ndarray] = None, expand: int = 0) -> Tuple[np.ndarray, np.ndarray]:
        if self._codes in SELF_RERANKING_CODES:
            # Its walk ends in an exact ranking: the distances come with the ids, and re-ranking
            # more candidates could not change the best k.
            return _native.search_ranked(self._searcher, q, k, ef, threads, allow, expand)
        return _native.search_knn(self._searcher, q, self._vectors, k, ef, rerank, threads, allow)

    def _search_living(self, queries: npt.ArrayLike, k: int, ef: Optional[int], rerank: Optional[int],
                       threads: Optional[int], filter: Optional[npt.ArrayLike],
                       expand: Optional[int] = None) -> Tuple[FloatArray, IdArray]:
        living = self._living
        n = len(living)
        if n == 0:
            raise ValueError("every item of the index has been removed: nothing to search")
        k = as_int(k, "k", 1, n)
        ef = max(DEFAULT_EF, k) if ef is None else as_int(ef, "ef", k)
        rerank = ef if rerank is None else as_int(rerank, "rerank", k, ef)
        expand_count(expand, self._codes, ef)  # refused: a changing index has no such codes
        threads = self._call_threads(threads)
        q = as_vectors(queries, self._dim, "queries", allow_1d=True, copy=False)
        allowed = None
        if filter is not None:
            live_ids = living.live_items(False)
            allowed = _allowed_ids(filter, live_ids)
        if self._metric == "cosine":
            q = normalise_rows(q, "queries")
        if allowed is not None and len(allowed) == 0:
            dist = np.full((len(q), k), np.inf, dtype=np.float32)
            ids = np.full((len(q), k), -1, dtype=np.int64)
        elif allowed is not None and scan_filter(len(allowed), n, ef):
            part = living.vectors_of(allowed)
            dist, rows = _native.exact_knn(q, part, np.arange(len(allowed)), k, _NATIVE_METRIC[self._metric],
                                           threads)
            ids = np.take(np.append(allowed, np.int64(-1)), rows)
        else:
            dist, ids = living.search(q, k, ef, rerank, 0 if threads is None else threads, allowed)
        if self._metric != "l2":
            np.negative(dist, out=dist)
        return dist, ids

    def _user_results(self, dist: np.ndarray, rows: np.ndarray) -> Tuple[FloatArray, IdArray]:
        """The engine's (distances, rows) in the user's conventions; ``dist`` is changed in place."""
        if self._metric != "l2":
            np.negative(dist, out=dist)  # the engine ranks by the negated inner product
        if self._ids_are_rows:
            return dist, rows.astype(np.int64)
        # One gather: row -1 picks the sentinel -1 at the end of the id table.
        assert self._id_table is not None
        return dist, np.take(self._id_table, rows)

    def _allow_mask(self, allow: npt.ArrayLike) -> np.ndarray:
        """uint8 mask over the rows from a boolean row mask or an array of user ids."""
        assert self._ids is not None
        n = len(self._ids)
        a = as_filter(allow, n)
        if a.dtype == np.bool_:
            return np.ascontiguousarray(a).view(np.uint8)
        mask = np.zeros(n, dtype=np.uint8)
        if a.size == 0:
            return mask
        mask[self._rows_of(a)] = 1
        return mask

    def _rows_of(self, user_ids: np.ndarray) -> np.ndarray:
        """Rows of the given user ids; ValueError naming an id the index does not hold."""
        assert self._ids is not None
        n = len(self._ids)
        if user_ids.dtype.kind == "u" and int(user_ids.max()) > np.iinfo(np.int64).max:
            raise ValueError("filter holds an id larger than any int64 id")
        wanted = user_ids.astype(np.int64, copy=False)
        if self._ids_are_rows:
            bad = (wanted < 0) | (wanted >= n)
            if bad.any():
                raise ValueError(f"filter holds id {int(wanted[bad][0])}, which is not in the index")
            return wanted
        if self._id_order is None:
            self._id_order = np.argsort(self._ids, kind="stable")
        sorted_ids = self._ids[self._id_order]
        pos = np.minimum(np.searchsorted(sorted_ids, wanted), n - 1)
        bad = sorted_ids[pos] != wanted
        if bad.any():
            raise ValueError(f"filter holds id {int(wanted[bad][0])}, which is not in the index")
        return self._id_order[pos]

    def _call_threads(self, threads: Any) -> Optional[int]:
        return self._threads if threads is None else as_threads(threads)

    # ----------------------------------------------------------------------------- persistence

    def save(self, path: PathLike) -> None:
        """Saves the index as a directory at ``path`` (manifest, graph file, vectors, ids).

        Atomic: the directory is written beside ``path`` and renamed into place, so an existing
        index at ``path`` is replaced only by a complete one; a path holding anything other than a
        saved index (or an empty directory) is refused."""
        deleted: Optional[np.ndarray] = None
        with self._lock:
            living, graph, vectors, ids = self._living, self._graph, self._vectors, self._ids
        if living is not None:
            graph, vectors, ids, deleted = living.snapshot()
            if not deleted.any():
                deleted = None
        elif graph is None or vectors is None or ids is None:
            raise ValueError("the index is empty: nothing to save")

        def write_parts(tmp: Path) -> None:
            _native.save_graph(graph, str(tmp / _store.GRAPH))
            np.save(tmp / _store.VECTORS, vectors, allow_pickle=False)
            np.save(tmp / _store.IDS, ids, allow_pickle=False)
            if deleted is not None:
                np.save(tmp / _store.DELETED, deleted, allow_pickle=False)

        # Format 1 unless rows are marked removed, so that older readers load what they can read.
        manifest = {"format": 1 if deleted is None else 2, "lumek_version": __version__, "dim": self._dim,
                    "metric": self._metric, "graph": self._graph_type, "codes": self._codes,
                    "params": dict(self._params), "count": len(ids)}
        if self._entry_points:
            manifest["entry_points"] = self._entry_points
        if self._subspaces:
            manifest["subspaces"] = self._subspaces
        _store.write_dir(path, manifest, write_parts)

    @classmethod
    def load(cls, path: PathLike, mmap: bool = True, threads: Optional[int] = None,
             codes: Optional[str] = None, entry_points: Optional[int] = None,
             subspaces: Optional[int] = None) -> "GraphIndex":
        """Loads an index saved with ``save``. With ``mmap=True`` the float vectors stay on disk,
        memory-mapped read-only; the graph and the searcher's codes are loaded into memory.
        ``codes``: the code level of the walk, default the one saved (the graph and the vectors do
        not depend on it, so one saved index can be searched at every level). ``entry_points``
        likewise, default the saved setting (0 for an index saved without one). ``subspaces``
        likewise for ``"pq4fs"`` codes; opened at another level, the saved setting is left aside.

        Raises OSError when the directory or one of its parts is missing, ValueError when the
        manifest is from a newer format or corrupt, or a part is truncated or does not match it."""
        if codes is not None:
            codes = _choice(codes, tuple(CODES), "codes", str.lower)
        if entry_points is not None:
            entry_points = as_int(entry_points, "entry_points", 0)
        if subspaces is not None:
            subspaces = as_int(subspaces, "subspaces", 0)
        root = Path(os.fspath(path))
        man = _store.read_manifest(root)
        try:
            index = cls(man["dim"], man["metric"], man["graph"], man["codes"], threads=threads,
                        entry_points=man.get("entry_points", 0), **{k: man["params"][k] for k in ("M", "L")})
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"{root / _store.MANIFEST} describes no valid index: {e}") from None
        if codes is not None:
            index._codes = codes
        if entry_points is not None:
            index._entry_points = _entry_point_count(entry_points, index.graph)
        saved = man.get("subspaces", 0)
        if subspaces is not None:
            index._subspaces = _subspace_count(subspaces, index.codes, index.dim)
        else:
            try:
                index._subspaces = _subspace_count(saved, "pq4fs", index.dim) if index.codes == "pq4fs" else 0
            except (TypeError, ValueError) as e:
                raise ValueError(f"{root / _store.MANIFEST} describes no valid index: {e}") from None
        count = man["count"]
        if count < 1:
            raise ValueError(f"{root / _store.MANIFEST}: count must be positive, got {count}")
        vectors = _store.load_array(root / _store.VECTORS, mmap, np.dtype(np.float32), (count, index.dim))
        ids = np.array(_store.load_array(root / _store.IDS, False, np.dtype(np.int64), (count,)))
        deleted = np.zeros(count, dtype=bool)
        if man["format"] >= 2:
            deleted = _store.load_array(root / _store.DELETED, False, np.dtype(np.uint8), (count,)) != 0
            if deleted.all():
                raise ValueError(f"{root / _store.DELETED}: every row is marked removed")
        live_ids = ids[~deleted]
        if np.any(live_ids == -1) or len(np.unique(live_ids)) != len(live_ids):
            raise ValueError(f"{root / _store.IDS} is corrupt: ids are not unique or hold -1")
        nodes = _store.graph_node_count(root / _store.GRAPH)
        if nodes != count:
            raise ValueError(f"{root / _store.GRAPH} holds {nodes} nodes; the manifest says {count} vectors")
        graph = _native.load_graph(str(root / _store.GRAPH))
        native_metric = _NATIVE_METRIC[index.metric]
        if not deleted.any():
            searcher = _native.make_searcher(graph, vectors, native_metric, CODES[index.codes],
                                             index.entry_points, index.subspaces)
            index._install(graph, searcher, vectors, ids)
            return index
        # Removed rows keep their place in the graph under stand-in ids (their own may have been
        # given to a newer row) and are marked removed again.
        standins = np.iinfo(np.int64).min + np.arange(int(deleted.sum()), dtype=np.int64)
        if np.isin(standins, live_ids).any():
            raise ValueError(f"{root / _store.IDS}: ids too close to the smallest int64 to load removed rows")
        ids = ids.copy()
        ids[deleted] = standins
        index._living = _native.make_living(graph, np.ascontiguousarray(vectors), ids, native_metric,
                                            CODES[index.codes], index.params["L"], index.entry_points)
        index._living.remove(standins)
        return index


def _allowed_ids(allow: npt.ArrayLike, live_ids: IdArray) -> IdArray:
    """The allowed user ids of a living index from a boolean mask over its live rows (in the
    order of ``ids``) or an array of user ids; ValueError naming an id it does not hold."""
    a = as_filter(allow, len(live_ids))
    if a.dtype == np.bool_:
        return live_ids[a]
    if a.size == 0:
        return np.empty(0, dtype=np.int64)
    wanted = np.unique(a.astype(np.int64, copy=False))
    held = np.isin(wanted, live_ids)
    if not held.all():
        raise ValueError(f"filter holds id {int(wanted[~held][0])}, which is not in the index")
    return wanted


def scan_filter(allowed: int, n: int, ef: int) -> bool:
    """Whether a search at ``ef`` with ``allowed`` of ``n`` rows allowed scans them exactly."""
    return allowed <= SCAN_ROWS_PER_CANDIDATE * ef or allowed * ef < FILTER_WALK_MIN_ALLOWED_IN_POOL * n


def expand_count(expand: Optional[int], codes: str, ef: int) -> int:
    """A search's ``expand`` as the native count (0: every candidate); ValueError for codes whose
    walk does not rank its whole pool itself, or for a count outside 1 .. ef."""
    if expand is None:
        return 0
    if codes not in SELF_RERANKING_CODES:
        raise ValueError(f"expand is for {', '.join(repr(c) for c in SELF_RERANKING_CODES)} codes, whose walk "
                         f"ranks its whole pool exactly; this index has {codes!r} codes")
    return as_int(expand, "expand", 1, ef)


def _subspace_count(value: Any, codes: str, dim: int) -> int:
    """The ``subspaces`` argument as a count (None: 0); ValueError for a positive count with codes
    other than ``"pq4fs"``, or one the codes of ``dim`` dimensions cannot take."""
    count = 0 if value is None else as_int(value, "subspaces", 0)
    if count == 0:
        return 0
    if codes != "pq4fs":
        raise ValueError(f"subspaces sets the sub-spaces of 'pq4fs' codes; this index has {codes!r} codes")
    fewest = -(-dim // MAX_SUBSPACE_WIDTH)
    if not fewest <= count <= min(dim, MAX_SUBSPACES):
        raise ValueError(f"subspaces must be between {fewest} (sub-spaces at most {MAX_SUBSPACE_WIDTH} dimensions "
                         f"wide) and {min(dim, MAX_SUBSPACES)} (at most one per dimension, and at most "
                         f"{MAX_SUBSPACES}) for {dim} dimensions, got {count}")
    return count


def _entry_point_count(value: Any, graph_type: str) -> int:
    """The ``entry_points`` argument as a count (None: 0); ValueError for a positive count on a
    graph with upper levels."""
    count = 0 if value is None else as_int(value, "entry_points", 0)
    if count > 0 and graph_type not in FLAT_GRAPHS:
        raise ValueError(f"entry_points is for the flat graphs ({', '.join(FLAT_GRAPHS)}); {graph_type} "
                         f"walks start from the descent of its upper levels")
    return count


def _choice(value: Any, allowed: Tuple[str, ...], name: str, fold: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, one of {', '.join(allowed)}; got {value!r}")
    v = fold(value)
    if v not in allowed:
        raise ValueError(f"unknown {name} {value!r}; choose one of {', '.join(allowed)}")
    return v
