"""What the benchmark builds and searches: lumek's graphs at each code level, and optional
black-box peers (faiss-cpu, usearch, scann) when they are installed.

Every index is built in a child process of its own, so that its build time and peak memory are
its alone; the child saves the index to a file that the benchmark process then opens for searching.
Each engine therefore has two small functions: ``build(recipe, base, metric)``, run in the child,
which builds and returns a function that saves the index; and ``open(recipe, path, base, metric,
level)``, run in the benchmark process, which returns ``search(queries, k, ef, threads) -> (nq, k)
ids``. lumek's pair is ``_build_lumek`` / ``open_lumek``, which go through the package's
``lumek.GraphIndex`` like any user: one saved index, opened at each code level.
"""
from __future__ import annotations

import math
import multiprocessing
import os
import sys
import time
from contextlib import contextmanager

import numpy as np

from .._procstat import peak_rss

GRAPH_TYPES = ("KNN", "NSG", "HNSW", "MERGRAPH")
LEVELS = {"FP32": 0, "SQ8": 1, "SQ4": 2, "SQ8S": 3, "PQ4FS": 4}
# Index(M, L) that build good graphs on MNIST-sized data in seconds.
DEFAULT_PARAMS = {"KNN": (32, 200), "NSG": (32, 200), "HNSW": (32, 200), "MERGRAPH": (32, 200)}

PEERS = {
    # name: (module to import, pip package, build recipes)
    "faiss": ("faiss", "faiss-cpu", [
        {"engine": "faiss", "label": "faiss HNSW16", "factory": "HNSW16", "efConstruction": 200},
        {"engine": "faiss", "label": "faiss HNSW16-SQ8", "factory": "HNSW16_SQ8", "efConstruction": 200},
        {"engine": "faiss", "label": "faiss HNSW32", "factory": "HNSW32", "efConstruction": 200},
        {"engine": "faiss", "label": "faiss NSG32", "factory": "NSG32"},
    ]),
    "usearch": ("usearch.index", "usearch", [
        {"engine": "usearch", "label": "usearch M16 f32", "dtype": "f32", "connectivity": 16, "expansion_add": 200},
        {"engine": "usearch", "label": "usearch M16 f16", "dtype": "f16", "connectivity": 16, "expansion_add": 200},
    ]),
    # A partition tree whose searched leaves are scored with 4-bit anisotropic codes, re-ranking
    # the best `reorder` candidates exactly, or (reorder 0) scored exactly.
    "scann": ("scann", "scann", [
        {"engine": "scann", "label": "scann AH2 reorder 100", "reorder": 100},
        {"engine": "scann", "label": "scann AH2 reorder 30", "reorder": 30},
        {"engine": "scann", "label": "scann exact leaves", "reorder": 0},
    ]),
}


def cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def lumek_recipes(graphs, params=None, entry_points=0) -> list[dict]:
    """One build recipe per graph type and (M, L) pair (``params`` maps a type to a list of pairs,
    default ``DEFAULT_PARAMS``); the graphs without upper levels get ``entry_points``."""
    from lumek.index import FLAT_GRAPHS

    out = []
    for g in graphs:
        for m, l in (params or {}).get(g, [DEFAULT_PARAMS[g]]):
            recipe = {"engine": "lumek", "label": f"lumek {g} M{m} L{l}", "graph": g, "M": m, "L": l}
            if entry_points and g in FLAT_GRAPHS:
                recipe["entry_points"] = entry_points
                recipe["label"] += f" EP{entry_points}"
            out.append(recipe)
    return out


def missing_peer(name: str) -> str | None:
    """None when the peer can be imported, else a message saying how to install it."""
    module, package, _ = PEERS[name]
    try:
        __import__(module)
    except ImportError:
        return (f"peer '{name}' is not installed: pip install {package} (a benchmark baseline only, never a "
                f"dependency of lumek)")
    return None


# ------------------------------------------------------------------------------------------ lumek

def _build_lumek(recipe, base, metric):
    from lumek import GraphIndex

    # The build also makes the searcher (SQ8 codes, the package's default); open_lumek makes its own
    # at each level from the saved graph and vectors.
    index = GraphIndex(base.shape[1], metric.lower(), recipe["graph"], "sq8", M=recipe["M"], L=recipe["L"],
                       entry_points=recipe.get("entry_points"))
    index.add(base)
    return index.save


def pq4fs_level(expand: int = 0, subspaces: int = 0) -> str:
    """The level name of PQ4FS with codes of ``subspaces`` sub-spaces (0: chosen from the data),
    searched with walks that expand only their ``expand`` best candidates (0: all)."""
    name = "PQ4FS"
    if subspaces:
        name += f" subspaces {subspaces}"
    if expand:
        name += f" expand {expand}"
    return name


def parse_pq4fs_level(level: str):
    """(expand, subspaces) of a level named by `pq4fs_level` (0 for what it leaves out), or None
    for another level."""
    words = level.split()
    if not words or words[0] != "PQ4FS":
        return None
    settings = dict(zip(words[1::2], map(int, words[2::2])))
    return settings.get("expand", 0), settings.get("subspaces", 0)


def open_lumek(recipe, path, base, metric, level):
    """One lumek configuration: the saved GraphIndex searched at code ``level`` (with the entry
    points its build added), candidates re-ranked by exact distance (the index's default rerank).
    A level named by `pq4fs_level` is PQ4FS with those settings. ``base`` is the saved index's own
    vectors, which it reads memory-mapped."""
    from lumek import GraphIndex

    pq4fs = parse_pq4fs_level(level)
    expand, subspaces = pq4fs if pq4fs is not None else (0, 0)
    with quiet_stdout():
        index = GraphIndex.load(path, codes=level.lower() if pq4fs is None else "pq4fs", subspaces=subspaces or None)

    def search(queries, k, ef, threads):
        return index.search(queries, k, ef=ef, threads=threads, expand=min(expand, ef) if expand else None)[1]

    return search, index.memory_bytes


# ------------------------------------------------------------------------------------------ faiss

def _build_faiss(recipe, base, metric):
    import faiss

    faiss.omp_set_num_threads(cpu_count())
    kind = faiss.METRIC_L2 if metric == "L2" else faiss.METRIC_INNER_PRODUCT
    index = faiss.index_factory(base.shape[1], recipe["factory"], kind)
    if "efConstruction" in recipe:
        index.hnsw.efConstruction = recipe["efConstruction"]
    index.train(base)
    index.add(base)
    return lambda path: faiss.write_index(index, path)


def _open_faiss(recipe, path, base, metric, level):
    import faiss

    index = faiss.read_index(path)

    def search(queries, k, ef, threads):
        faiss.omp_set_num_threads(threads)
        if hasattr(index, "hnsw"):
            index.hnsw.efSearch = ef
        else:
            index.nsg.search_L = ef
        return index.search(queries, k)[1]

    return search, None


# ---------------------------------------------------------------------------------------- usearch

def _build_usearch(recipe, base, metric):
    from usearch.index import Index

    index = Index(ndim=base.shape[1], metric="l2sq" if metric == "L2" else "ip", dtype=recipe["dtype"],
                  connectivity=recipe["connectivity"], expansion_add=recipe["expansion_add"])
    index.add(np.arange(base.shape[0]), base, threads=cpu_count())
    return index.save


def _open_usearch(recipe, path, base, metric, level):
    from usearch.index import Index

    index = Index.restore(path)

    def search(queries, k, ef, threads):
        index.expansion_search = ef
        found = index.search(queries, k, threads=threads)
        ids = np.asarray(found.keys, dtype=np.int64).reshape(len(queries), k)
        counts = np.asarray(found.counts).reshape(-1, 1)
        ids[np.arange(k)[None, :] >= counts] = -1
        return ids

    return search, None


# ------------------------------------------------------------------------------------------ scann

def scann_leaves(n: int) -> int:
    """Leaves of the partition tree for n vectors: about 2 sqrt(n), with at least 20 vectors each."""
    return max(1, min(n // 20, round(2 * math.sqrt(n))))


def scann_leaves_to_search(ef: int, leaves: int) -> int:
    """The search's knob for one ef of the sweep, geometric in ef: one leaf at ef 10 (or below),
    every leaf at ef 128 (or above), leaves^((ln ef - ln 10) / (ln 128 - ln 10)) between, so the
    sweep tries the few-leaf searches that suit clustered data as well as the wide ones."""
    share = (math.log(max(ef, 10)) - math.log(10)) / (math.log(128) - math.log(10))
    return max(1, min(leaves, round(leaves ** min(share, 1.0))))


def _build_scann(recipe, base, metric):
    import scann

    n = base.shape[0]
    builder = scann.scann_ops_pybind.builder(base, 10, "squared_l2" if metric == "L2" else "dot_product")
    builder = builder.tree(num_leaves=scann_leaves(n), num_leaves_to_search=1, training_sample_size=min(n, 250_000))
    if recipe["reorder"]:
        # The anisotropic weighting serves inner products; under L2 the codes are plain ones.
        builder = builder.score_ah(2, anisotropic_quantization_threshold=0.2 if metric == "IP" else float("nan"))
        builder = builder.reorder(recipe["reorder"])
    else:
        builder = builder.score_brute_force()
    builder.set_n_training_threads(cpu_count())
    searcher = builder.build()

    def save(path):
        os.makedirs(path, exist_ok=True)
        searcher.serialize(path)

    return save


def _open_scann(recipe, path, base, metric, level):
    import scann

    searcher = scann.scann_ops_pybind.load_searcher(path)
    leaves = scann_leaves(base.shape[0])

    def search(queries, k, ef, threads):
        knobs = {"final_num_neighbors": k, "leaves_to_search": scann_leaves_to_search(ef, leaves)}
        if recipe["reorder"]:
            knobs["pre_reorder_num_neighbors"] = max(k, recipe["reorder"])
        if threads == 1:
            ids, _ = searcher.search_batched(queries, **knobs)
        else:
            searcher.set_num_threads(threads)
            ids, _ = searcher.search_batched_parallel(queries, **knobs)
        return np.asarray(ids, dtype=np.int64).reshape(len(queries), k)

    return search, None


_BUILD = {"lumek": _build_lumek, "faiss": _build_faiss, "usearch": _build_usearch, "scann": _build_scann}
_OPEN = {"lumek": open_lumek, "faiss": _open_faiss, "usearch": _open_usearch, "scann": _open_scann}


def open_index(recipe, path, base, metric, level=None):
    """The saved index's search function, and the bytes it holds in memory by its own count (lumek's
    memory_bytes: graph, codes and exact copies, memory-mapped vectors apart; None for a peer, which
    does not say)."""
    return _OPEN[recipe["engine"]](recipe, path, base, metric, level)


# ------------------------------------------------------------------------------- child-process build

def current_rss() -> int:
    """Resident set size of this process in bytes (0 where it cannot be read)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return 0


@contextmanager
def quiet_stdout(to=os.devnull):
    """Sends what native code prints on standard output (file descriptor 1) to ``to``."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(to, "ab") as sink:
        os.dup2(sink.fileno(), 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def _child(conn, recipe, base_path, metric, out_path, log_path):
    try:
        with open(log_path, "ab") as log:
            os.dup2(log.fileno(), 1)
            os.dup2(log.fileno(), 2)
        print(f"== {recipe['label']}", flush=True)
        base = np.load(base_path)  # in memory, so that the data is part of the resident size before the build
        before = peak_rss()
        t0 = time.perf_counter()
        save = _BUILD[recipe["engine"]](recipe, base, metric)
        seconds = time.perf_counter() - t0
        peak = peak_rss()
        save(out_path)
        sys.stdout.flush()
        conn.send({"build_seconds": seconds, "peak_rss_bytes": peak, "build_rss_bytes": peak - before})
    except BaseException as exc:  # reported to the benchmark process, which carries on
        conn.send({"error": f"{type(exc).__name__}: {exc}"})
    finally:
        conn.close()


def build_in_child(recipe, base_path, metric, out_path, log_path) -> dict:
    """Builds one index in a fresh process; returns its build seconds and memory, or {"error"}.
    Ctrl-C stops the child before it is passed on."""
    ctx = multiprocessing.get_context("spawn")
    recv, send = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_child, args=(send, recipe, base_path, metric, out_path, log_path), daemon=True)
    proc.start()
    send.close()
    try:
        try:
            result = recv.recv()
        except EOFError:
            result = None
        proc.join()
    except BaseException:
        proc.terminate()
        proc.join()
        raise
    finally:
        recv.close()
    if result is None:
        result = {"error": f"the build process ended with exit code {proc.exitcode} (see {log_path})"}
    return result
