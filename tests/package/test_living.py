"""A living GraphIndex: insertion into a built index, removal, compaction, persistence of the
changes, and searches running while it changes."""
import json
import threading
import warnings
from collections import deque

import numpy as np
import pytest

import lumek
from lumek import GraphIndex

from package_support import brute_force, recall

DIM = 16
SMALL = {"M": 16, "L": 64}
MNIST_EF = 64


def _reachable_rows(path):
    """Rows of a saved index's graph that a walk from its entry points reaches by base rows."""
    g = lumek.read_graph_file(path / "graph.lkg")
    rows = g["rows"]
    entries = [g["upper"]["ep"]] if g["upper"] is not None else list(g["eps"])
    seen = np.zeros(len(rows), dtype=bool)
    todo = deque(entries)
    seen[entries] = True
    while todo:
        u = todo.popleft()
        for v in rows[u]:
            if v == -1:
                break
            if not seen[v]:
                seen[v] = True
                todo.append(v)
    return seen


def _live_truth(vectors, ids, queries, k, metric="l2"):
    return ids[brute_force(vectors, queries, k, metric)[1]]


# ------------------------------------------------------------------------------ MNIST recall


@pytest.fixture(scope="module")
def grown(mnist_split):
    """HNSW + SQ8 index built over two thirds of the MNIST split's base set, then the last third
    inserted (50% more). The removal test below changes it, so it runs after the insertion test."""
    base, _ = mnist_split
    index = GraphIndex(base.shape[1], "l2", "HNSW", "sq8")
    index.add(base[:6000])
    index.add(base[6000:])
    return index


def test_mnist_recall_after_inserting_half_again_matches_a_fresh_build(grown, mnist_index, mnist_split):
    base, queries = mnist_split
    truth = brute_force(base, queries, 10, "l2")[1]
    assert len(grown) == len(base) and np.array_equal(np.sort(grown.ids), np.arange(len(base)))
    fresh = recall(mnist_index.search(queries, 10, ef=MNIST_EF)[1], truth)
    living = recall(grown.search(queries, 10, ef=MNIST_EF)[1], truth)
    assert living >= fresh - 0.01, (living, fresh)


def test_mnist_recall_after_removing_30_percent_and_compacting(grown, mnist_split, tmp_path):
    base, queries = mnist_split
    rng = np.random.default_rng(11)
    gone = rng.choice(len(base), size=len(base) * 3 // 10, replace=False)
    grown.remove(gone)  # more than compact_share: compacts by itself
    grown.compact()
    assert grown.removed == 0 and len(grown) == len(base) - len(gone)
    keep = np.setdiff1d(np.arange(len(base)), gone)
    assert np.array_equal(np.sort(grown.ids), keep)

    truth = keep[brute_force(base[keep], queries, 10, "l2")[1]]
    fresh_index = GraphIndex(base.shape[1], "l2", "HNSW", "sq8")
    fresh_index.add(base[keep], keep)
    fresh = recall(fresh_index.search(queries, 10, ef=MNIST_EF)[1], truth)
    d, ids = grown.search(queries, 10, ef=MNIST_EF)
    assert recall(ids, truth) >= fresh - 0.01, (recall(ids, truth), fresh)
    assert not np.isin(grown.search(queries, 100, ef=128)[1], gone).any()

    grown.save(tmp_path / "idx")
    assert _reachable_rows(tmp_path / "idx").all()


# ------------------------------------------------------------------------------ every graph type


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    centres = rng.standard_normal((20, DIM)) * 4
    base = (centres[rng.integers(0, 20, 1500)] + rng.standard_normal((1500, DIM))).astype(np.float32)
    queries = (centres[rng.integers(0, 20, 60)] + rng.standard_normal((60, DIM))).astype(np.float32)
    return base, queries


@pytest.mark.parametrize("graph,codes,metric", [("HNSW", "sq8", "l2"), ("NSG", "fp32", "l2"),
                                                ("KNN", "sq4", "ip"), ("MERGRAPH", "sq8s", "cosine"),
                                                ("HNSW", "fp32", "ip")])
def test_insert_remove_compact_every_graph(data, tmp_path, graph, codes, metric):
    base, queries = data
    ids = np.arange(len(base), dtype=np.int64) * 7 + 3  # ids unlike rows
    index = GraphIndex(DIM, metric, graph, codes, **SMALL, compact_share=1.0)
    index.add(base[:1000], ids[:1000])
    index.add(base[1000:], ids[1000:])
    assert len(index) == 1500
    truth = _live_truth(base, ids, queries, 10, metric)
    assert recall(index.search(queries, 10)[1], truth) >= 0.9

    gone = ids[::3]
    index.remove(gone)
    assert index.removed == len(gone) and len(index) == 1000
    live = ~np.isin(ids, gone)
    d, found = index.search(queries, 50)
    assert not np.isin(found, gone).any()
    assert recall(found[:, :10], _live_truth(base[live], ids[live], queries, 10, metric)) >= 0.9

    index.compact()
    assert index.removed == 0 and len(index) == 1000
    assert np.array_equal(np.sort(index.ids), np.sort(ids[live]))
    d, found = index.search(queries, 10)
    assert not np.isin(found, gone).any()
    assert recall(found, _live_truth(base[live], ids[live], queries, 10, metric)) >= 0.9
    # Distances stay exact: each one recomputed from the vector of the id it came with.
    vec = dict(zip(index.ids.tolist(), index.vectors))
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True) if metric == "cosine" else queries
    for row in range(3):
        for dist, i in zip(d[row], found[row]):
            want = np.sum((q[row] - vec[i]) ** 2) if metric == "l2" else np.dot(q[row], vec[i])
            assert dist == pytest.approx(want, rel=1e-4, abs=1e-4)
    index.save(tmp_path / "idx")
    assert _reachable_rows(tmp_path / "idx").all()


def test_default_ids_continue_after_the_largest(data):
    base, _ = data
    index = GraphIndex(DIM, "l2", "HNSW", "fp32", **SMALL)
    index.add(base[:500], np.arange(500) + 1000)
    index.add(base[500:510])
    assert np.array_equal(np.sort(index.ids)[-10:], np.arange(1500, 1510))


def test_removed_id_may_come_back_with_a_new_vector(data, tmp_path):
    base, _ = data
    index = GraphIndex(DIM, "l2", "NSG", "sq8", **SMALL, compact_share=1.0)
    index.add(base[:800])
    index.remove([7])
    index.add(base[900:901], ids=[7])
    _, found = index.search(base[900], 1)
    assert found[0, 0] == 7
    index.save(tmp_path / "idx")  # rows 7 (removed) and 800 (live) hold id 7 both
    loaded = GraphIndex.load(tmp_path / "idx")
    assert loaded.search(base[900], 1)[1][0, 0] == 7 and len(loaded) == 800


# ------------------------------------------------------------------------------ persistence


@pytest.mark.parametrize("graph", ["HNSW", "NSG"])
def test_save_load_round_trip_after_changes(data, tmp_path, graph):
    base, queries = data
    index = GraphIndex(DIM, "l2", graph, "sq8", **SMALL, compact_share=1.0)
    index.add(base[:1000])
    index.add(base[1000:1200])
    index.remove(np.arange(0, 1200, 10))
    before = index.search(queries, 10)
    index.save(tmp_path / "idx")
    man = json.loads((tmp_path / "idx" / "manifest.json").read_text())
    assert man["format"] == 2 and man["count"] == 1200
    assert np.load(tmp_path / "idx" / "deleted.npy").sum() == 120

    loaded = GraphIndex.load(tmp_path / "idx")
    assert len(loaded) == len(index) and loaded.removed == 120
    after = loaded.search(queries, 10)
    assert np.array_equal(before[1], after[1]) and np.array_equal(before[0], after[0])
    # The loaded index goes on changing; a compacted save is format 1 again.
    loaded.add(base[1200:1300])
    loaded.compact()
    loaded.save(tmp_path / "again")
    assert json.loads((tmp_path / "again" / "manifest.json").read_text())["format"] == 1
    again = GraphIndex.load(tmp_path / "again")
    assert len(again) == 1180 and np.array_equal(again.search(queries, 10)[1], loaded.search(queries, 10)[1])


def test_format_2_needs_its_deletion_marks(data, tmp_path):
    base, _ = data
    index = GraphIndex(DIM, "l2", "HNSW", "fp32", **SMALL, compact_share=1.0)
    index.add(base[:300])
    index.remove([1, 2])
    index.save(tmp_path / "idx")
    (tmp_path / "idx" / "deleted.npy").unlink()
    with pytest.raises(OSError, match="deleted.npy"):
        GraphIndex.load(tmp_path / "idx")


# ------------------------------------------------------------------------------ bad input


@pytest.fixture
def small_living(data):
    base, _ = data
    index = GraphIndex(DIM, "l2", "HNSW", "sq8", **SMALL)
    index.add(base[:400])
    index.add(base[400:450])
    return index


BAD = [
    ("add", lambda b: (b[:2], [5, 900]), ValueError, "id 5 is already in the index"),
    ("add", lambda b: (b[:2], [900, 900]), ValueError, "unique"),
    ("add", lambda b: (b[:2], [900, -1]), ValueError, "reserved"),
    ("add", lambda b: (b[:2, :8],), ValueError, "dimension|dim"),
    ("add", lambda b: (np.full((2, DIM), np.nan),), ValueError, "NaN"),
    ("add", lambda b: (b[:2], [1.5, 2.5]), TypeError, "integers"),
    ("remove", lambda b: ([3, 4000],), ValueError, "id 4000 is not in the index"),
    ("remove", lambda b: ([3, 3],), ValueError, "repeated"),
    ("remove", lambda b: ([[1, 2]],), ValueError, "1-D"),
    ("remove", lambda b: ([0.5],), TypeError, "integers"),
]


@pytest.mark.parametrize("method,args,error,match", BAD)
def test_bad_input_changes_nothing(small_living, data, method, args, error, match):
    base, queries = data
    before = small_living.search(queries, 5)
    with pytest.raises(error, match=match):
        getattr(small_living, method)(*args(base))
    after = small_living.search(queries, 5)
    assert len(small_living) == 450 and small_living.removed == 0
    assert np.array_equal(before[1], after[1])


def test_remove_everything_then_add_again(data):
    base, queries = data
    index = GraphIndex(DIM, "l2", "NSG", "fp32", **SMALL)
    index.add(base[:300])
    index.remove(np.arange(300))
    assert len(index) == 0
    with pytest.raises(ValueError, match="removed"):
        index.search(queries, 1)
    index.add(base[300:310])
    _, found = index.search(base[305], 1)
    assert found[0, 0] == 305


# ------------------------------------------------------------------------------ codes, filters


def test_drift_is_reported_for_codes_not_for_fp32(data):
    base, _ = data
    for codes, warns in (("sq8", True), ("fp32", False)):
        index = GraphIndex(DIM, "l2", "HNSW", codes, **SMALL)
        index.add(base[:500])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            index.add(base[500:520] * 10.0)
        drift = [w for w in caught if issubclass(w.category, RuntimeWarning)]
        assert bool(drift) is warns and (index.clamped_share > 0.01) is warns
        index.add(base[520:540])  # in range: the share only falls
        assert index.clamped_share < 0.9


def test_filter_on_a_changed_index(data):
    base, queries = data
    index = GraphIndex(DIM, "l2", "HNSW", "fp32", **SMALL, compact_share=1.0)
    index.add(base[:1000])
    index.remove(np.arange(0, 1000, 2))
    with pytest.raises(ValueError, match="filter holds id 0, which is not in the index"):
        index.search(queries, 5, filter=[0, 1])
    allowed = np.arange(1, 1000, 4)
    for filt in (allowed, np.isin(index.ids, allowed), allowed[:20]):  # walk, mask, exact scan
        _, found = index.search(queries, 5, filter=filt)
        assert np.isin(found, allowed).all()
        truth = _live_truth(base[allowed], allowed, queries, 5) if len(filt) != 20 else \
            _live_truth(base[allowed[:20]], allowed[:20], queries, 5)
        assert recall(found, truth) >= 0.9


# ------------------------------------------------------------------------------ concurrency


def test_searches_while_another_thread_inserts_and_removes(data):
    base, queries = data
    index = GraphIndex(DIM, "l2", "HNSW", "sq8", **SMALL, compact_share=1.0)
    index.add(base[:500])
    errors = []

    def change():
        try:
            for s in range(500, 1500, 100):
                index.add(base[s:s + 100], threads=1)
                index.remove(np.arange(s - 500, s - 450))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    writer = threading.Thread(target=change)
    writer.start()
    rounds = 0
    while writer.is_alive() or rounds < 5:
        d, found = index.search(queries, 10, threads=1)
        for row in range(len(queries)):
            ok = found[row] >= 0
            assert len(set(found[row][ok].tolist())) == ok.sum()
            want = np.sum((base[found[row][ok]] - queries[row]) ** 2, axis=1)
            np.testing.assert_allclose(d[row][ok], want, rtol=1e-4, atol=1e-4)
        rounds += 1
    writer.join()
    assert not errors
    assert len(index) == 1000


@pytest.mark.parametrize("share", [0, -0.5, 1.5, "0.3", True, None])
def test_compact_share_must_be_a_share(share):
    with pytest.raises(ValueError, match="compact_share"):
        GraphIndex(DIM, compact_share=share)


def test_remove_compacts_once_the_share_is_passed(data):
    base, _ = data
    index = GraphIndex(DIM, "l2", "NSG", "fp32", **SMALL, compact_share=0.2)
    index.add(base[:500])
    index.remove(np.arange(50))  # 10%: marked only
    assert index.removed == 50 and len(index) == 450
    index.remove(np.arange(50, 120))  # 24% of the rows: compacted
    assert index.removed == 0 and len(index) == 380


def test_fast_scan_index_is_static_and_says_so(data, tmp_path):
    base = data[0][:300]
    index = GraphIndex(base.shape[1], "l2", "HNSW", "pq4fs", M=8, L=32)
    index.add(base)
    _, before = index.search(base[:5], 3)
    for change in (lambda: index.add(base[:2]), lambda: index.remove([0])):
        with pytest.raises(ValueError, match="static"):
            change()
    _, after = index.search(base[:5], 3)
    assert np.array_equal(before, after) and len(index) == 300
    # A saved fast-scan index loads with codes that can change.
    index.save(tmp_path / "fs")
    changed = GraphIndex.load(tmp_path / "fs", codes="sq8")
    changed.remove([0])
    assert len(changed) == 299
