"""save / load: round trips, memory mapping, a fresh process, damaged or foreign directories, and
atomic replacement."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import lumek
from lumek import GraphIndex, _native

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def saved(build_small, small_data, tmp_path_factory):
    """An HNSW/SQ8 index with user ids, saved once; returns (index, path)."""
    ids = np.arange(600, dtype=np.int64) * 5 - 1234
    index = build_small("l2", "HNSW", "sq8", ids)
    path = tmp_path_factory.mktemp("saved") / "idx"
    index.save(path)
    return index, path


@pytest.mark.parametrize("mmap", [True, False])
@pytest.mark.parametrize("metric,codes", [("l2", "fp32"), ("cosine", "sq8"), ("ip", "sq4"), ("l2", "sq8s")])
def test_round_trip_same_results(build_small, small_data, tmp_path, metric, codes, mmap):
    index = build_small(metric, "NSG", codes)
    index.save(tmp_path / "idx")
    loaded = GraphIndex.load(tmp_path / "idx", mmap=mmap)
    assert isinstance(loaded._vectors, np.memmap) is mmap
    assert (loaded.dim, loaded.metric, loaded.graph, loaded.codes, loaded.params, len(loaded)) == \
        (index.dim, index.metric, index.graph, index.codes, index.params, len(index))
    q = small_data[1]
    for kwargs in ({}, {"filter": np.arange(0, 600, 4)}):
        d0, i0 = index.search(q, 10, **kwargs)
        d1, i1 = loaded.search(q, 10, **kwargs)
        assert np.array_equal(i0, i1) and np.array_equal(d0, d1)


def test_manifest_content(saved):
    index, path = saved
    man = json.loads((path / "manifest.json").read_text())
    assert man == {"format": 1, "lumek_version": lumek.__version__, "dim": 16, "metric": "l2",
                   "graph": "HNSW", "codes": "sq8", "params": {"M": 16, "L": 64}, "count": 600}
    assert sorted(p.name for p in path.iterdir()) == ["graph.lkg", "ids.npy", "manifest.json", "vectors.npy"]
    assert np.array_equal(np.load(path / "ids.npy"), index.ids)


def test_fresh_process_loads_memory_mapped_and_matches(saved, small_data, tmp_path):
    index, path = saved
    queries = small_data[1]
    np.save(tmp_path / "q.npy", queries)
    script = ("import sys, numpy as np, lumek\n"
              "ix = lumek.GraphIndex.load(sys.argv[1])\n"
              "assert isinstance(ix._vectors, np.memmap)\n"
              "d, i = ix.search(np.load(sys.argv[2]), 10)\n"
              "np.savez(sys.argv[3], d=d, i=i)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", script, str(path), str(tmp_path / "q.npy"), str(tmp_path / "out.npz")],
                   check=True, env=env, capture_output=True, timeout=120)
    out = np.load(tmp_path / "out.npz")
    d, i = index.search(queries, 10)
    assert np.array_equal(out["i"], i) and np.array_equal(out["d"], d)


def _copy(src, dst):
    dst.mkdir()
    for p in src.iterdir():
        (dst / p.name).write_bytes(p.read_bytes())
    return dst


def _edit_manifest(**changes):
    def run(path):
        man = json.loads((path / "manifest.json").read_text())
        for k, v in changes.items():
            if v is None:
                man.pop(k)
            else:
                man[k] = v
        (path / "manifest.json").write_text(json.dumps(man))
    return run


def _truncate(name, keep):
    def run(path):
        data = (path / name).read_bytes()
        (path / name).write_bytes(data[:keep if keep >= 0 else len(data) + keep])
    return run


def _remove(name):
    return lambda path: (path / name).unlink()


def _swap_vectors(path):
    np.save(path / "vectors.npy", np.zeros((599, 16), np.float32))


def _float_ids(path):
    np.save(path / "ids.npy", np.arange(600, dtype=np.float64))


def _duplicate_ids(path):
    np.save(path / "ids.npy", np.zeros(600, dtype=np.int64))


def _other_graph(path):
    other = GraphIndex(16, "l2", "HNSW", "fp32", M=16, L=64)
    other.add(np.random.default_rng(0).standard_normal((300, 16)))
    other.save(path.parent / "other")
    (path / "graph.lkg").write_bytes((path.parent / "other" / "graph.lkg").read_bytes())


DAMAGE = [
    ("newer format", _edit_manifest(format=3), ValueError, "format 3 .* upgrade lumek"),
    ("format missing", _edit_manifest(format=None), ValueError, "'format' must be a positive integer"),
    ("format text", _edit_manifest(format="1"), ValueError, "'format' must be a positive integer"),
    ("dim missing", _edit_manifest(dim=None), ValueError, "field 'dim' is missing"),
    ("count text", _edit_manifest(count="600"), ValueError, "field 'count'"),
    ("unknown metric", _edit_manifest(metric="hamming"), ValueError, "describes no valid index.*hamming"),
    ("params empty", _edit_manifest(params={}), ValueError, "describes no valid index"),
    ("entry points on HNSW", _edit_manifest(entry_points=8), ValueError, "describes no valid index.*flat graphs"),
    ("entry points negative", _edit_manifest(entry_points=-1), ValueError, "describes no valid index.*entry_points"),
    ("entry points text", _edit_manifest(entry_points="8"), ValueError, "describes no valid index.*entry_points"),
    ("count mismatch", _edit_manifest(count=601), ValueError, "manifest expects"),
    ("dim mismatch", _edit_manifest(dim=17), ValueError, "manifest expects"),
    ("manifest truncated", _truncate("manifest.json", 20), ValueError, "not valid JSON"),
    ("manifest not object", lambda p: (p / "manifest.json").write_text("[1]"), ValueError, "JSON object"),
    ("manifest missing", _remove("manifest.json"), FileNotFoundError, "manifest.json is missing"),
    ("graph missing", _remove("graph.lkg"), FileNotFoundError, "graph.lkg .* missing"),
    ("vectors missing", _remove("vectors.npy"), FileNotFoundError, "vectors.npy .* missing"),
    ("ids missing", _remove("ids.npy"), FileNotFoundError, "ids.npy .* missing"),
    ("vectors truncated", _truncate("vectors.npy", -100), ValueError, "vectors.npy is truncated"),
    ("vectors header cut", _truncate("vectors.npy", 30), ValueError, "vectors.npy is truncated"),
    ("ids truncated", _truncate("ids.npy", -8), ValueError, "ids.npy is truncated"),
    ("graph truncated", _truncate("graph.lkg", -40), ValueError, "truncated|malformed"),
    ("graph empty", _truncate("graph.lkg", 0), ValueError, "truncated"),
    ("vectors other shape", _swap_vectors, ValueError, r"shape \(599, 16\)"),
    ("ids float", _float_ids, ValueError, "float64"),
    ("ids duplicate", _duplicate_ids, ValueError, "not unique"),
    ("graph of another index", _other_graph, ValueError, "300 nodes; the manifest says 600"),
]


@pytest.mark.parametrize("mmap", [True, False])
@pytest.mark.parametrize("damage,exc,message", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_index_refused(saved, tmp_path, damage, exc, message, mmap):
    path = _copy(saved[1], tmp_path / "idx")
    damage(path)
    with pytest.raises(exc, match=message):
        GraphIndex.load(path, mmap=mmap)


def test_load_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError, match="no saved index"):
        GraphIndex.load(tmp_path / "nothing")


def test_save_replaces_existing_index(build_small, saved, small_data, tmp_path):
    path = _copy(saved[1], tmp_path / "idx")
    other = build_small("cosine", "KNN", "fp32")
    other.save(path)
    loaded = GraphIndex.load(path)
    assert loaded.metric == "cosine" and loaded.graph == "KNN"
    assert np.array_equal(loaded.search(small_data[1], 5)[1], other.search(small_data[1], 5)[1])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["idx"]  # no temporary left behind


def test_save_into_empty_directory(saved, tmp_path):
    (tmp_path / "idx").mkdir()
    saved[0].save(tmp_path / "idx")
    assert len(GraphIndex.load(tmp_path / "idx")) == 600


@pytest.mark.parametrize("kind", ["file", "foreign dir"])
def test_save_refuses_to_replace_other_things(saved, tmp_path, kind):
    target = tmp_path / "target"
    if kind == "file":
        target.write_text("precious")
    else:
        target.mkdir()
        (target / "notes.txt").write_text("precious")
    with pytest.raises(FileExistsError, match="not a saved index"):
        saved[0].save(target)
    assert (target.read_text() if kind == "file" else (target / "notes.txt").read_text()) == "precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["target"]


def test_failed_save_keeps_existing_index(saved, small_data, tmp_path, monkeypatch):
    path = _copy(saved[1], tmp_path / "idx")
    before = {p.name: p.read_bytes() for p in path.iterdir()}

    def broken(graph, target):
        Path(target).write_bytes(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(_native, "save_graph", broken)
    other = GraphIndex(16, "l2", "HNSW", "fp32", M=16, L=64)
    other.add(small_data[0][:300])
    with pytest.raises(OSError, match="disk full"):
        other.save(path)
    assert {p.name: p.read_bytes() for p in path.iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["idx"]


def test_save_to_missing_parent(saved, tmp_path):
    with pytest.raises(FileNotFoundError, match="does not exist"):
        saved[0].save(tmp_path / "no" / "idx")


def test_saving_a_loaded_memory_mapped_index_over_itself(saved, small_data, tmp_path):
    path = _copy(saved[1], tmp_path / "idx")
    loaded = GraphIndex.load(path)
    want = loaded.search(small_data[1], 10)
    loaded.save(path)
    again = GraphIndex.load(path)
    got = again.search(small_data[1], 10)
    assert np.array_equal(want[1], got[1]) and np.array_equal(want[1], loaded.search(small_data[1], 10)[1])


@pytest.mark.parametrize("codes,level", [("fp32", 0), ("SQ4", 2), ("sq8s", 3)])
def test_load_at_another_code_level(saved, small_data, codes, level):
    """One saved index searched at another code level: the walk uses those codes, on the saved graph."""
    import lumek_cpp_module as m

    index, path = saved
    loaded = GraphIndex.load(path, codes=codes)
    assert loaded.codes == codes.lower() and GraphIndex.load(path).codes == "sq8"
    q = small_data[1]
    searcher = m.Searcher(m.Graph(str(path / "graph.lkg")), loaded.vectors, "L2", level)
    searcher.set_ef(32)
    want_d, want_rows = searcher.search_knn(q, loaded.vectors, 10, 32)
    got_d, got_ids = loaded.search(q, 10, ef=32)
    assert np.array_equal(got_ids, index.ids[want_rows]) and np.array_equal(got_d, want_d)


def test_load_refuses_unknown_codes_before_reading(tmp_path):
    with pytest.raises(ValueError, match="unknown codes 'sq3'"):
        GraphIndex.load(tmp_path / "nothing", codes="sq3")


@pytest.mark.parametrize("codes", ["sq8", "pq4fs"])
def test_memory_bytes_leaves_out_only_the_mapped_vectors(small_data, tmp_path, codes):
    base, queries = small_data
    index = GraphIndex(base.shape[1], "l2", "NSG", codes, M=16, L=64)
    assert index.memory_bytes == 0
    index.add(base, np.arange(len(base), dtype=np.int64) * 3)
    built = index.memory_bytes
    # Its own copy of the vectors and the ids, then the graph and the searcher's codes.
    assert built > base.nbytes + 8 * len(base) + index._graph.memory_bytes
    index.save(tmp_path / "idx")
    assert GraphIndex.load(tmp_path / "idx", mmap=False).memory_bytes == built
    mapped = GraphIndex.load(tmp_path / "idx")
    assert mapped.memory_bytes == built - base.nbytes
    mapped.search(queries, 5, filter=np.arange(0, 3 * len(base), 6))  # maps user ids to rows
    assert mapped.memory_bytes > built - base.nbytes
    if codes == "sq8":  # a change turns it into a living index, which counts itself
        mapped.add(base[:5] + 1)
        assert mapped.memory_bytes == mapped._living.memory_bytes > base.nbytes + 5 * base[0].nbytes
