"""ShardedIndex on a local Ray instance: merged results against exact per-shard answers, recall
against one index, file sources, actor faults and missing shards."""
import faulthandler
import os
import shutil
import threading
import time
from pathlib import Path

import numpy as np
import pytest

NO_RAY = "the sharded index needs the optional package ray (pip install 'lumek[ray]')"
ray = pytest.importorskip("ray", reason=NO_RAY)
if not hasattr(ray, "remote"):  # a stray "ray" directory on sys.path, not the package
    pytest.skip(NO_RAY, allow_module_level=True)

import lumek  # noqa: E402
import lumek_cpp_module  # noqa: E402
from lumek import GraphIndex, recall_at_k  # noqa: E402
from lumek.distributed import ShardedIndex, ShardUnavailableError, read_manifest  # noqa: E402
from lumek.io import write_vectors  # noqa: E402

DIM, N, NQ = 16, 300, 30
TINY = {"graph": "HNSW", "codes": "fp32", "M": 16, "L": 64}


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    """One local Ray instance for the module: 2 CPUs, no dashboard. Its workers import lumek and the
    native module from where this process found them."""
    paths = {str(Path(lumek.__file__).resolve().parents[1]), str(Path(lumek_cpp_module.__file__).resolve().parent)}
    env = os.pathsep.join([*sorted(paths), os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    ray.init(num_cpus=2, include_dashboard=False, logging_level="ERROR", log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": env}})
    yield
    ray.shutdown()


@pytest.fixture(autouse=True)
def stuck_test_stops_the_run():
    """A test that waits on Ray for ten minutes (each takes seconds; a worker that dies before it
    registers leaves a call waiting) ends the run with every thread's traceback, rather than
    holding it until the CI's own limit."""
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def tiny():
    """(base, queries) Gaussian 300 x 16 and 30 x 16."""
    rng = np.random.default_rng(7)
    return (rng.standard_normal((N, DIM)).astype(np.float32),
            rng.standard_normal((NQ, DIM)).astype(np.float32))


@pytest.fixture(scope="module")
def tiny_sharded(tiny, tmp_path_factory):
    """Returns the tiny set built into 3 shards for a metric (cached, opened once)."""
    cache = {}

    def get(metric):
        if metric not in cache:
            storage = tmp_path_factory.mktemp("sharded") / metric
            cache[metric] = ShardedIndex.build(tiny[0], 3, storage, metric=metric, **TINY)
        return cache[metric]

    yield get
    for index in cache.values():
        index.close()


@pytest.fixture(scope="module")
def tiny_built(tiny, tmp_path_factory):
    """Storage of the tiny set built into 3 shards (not opened); copy it before changing it."""
    storage = tmp_path_factory.mktemp("built") / "s"
    ShardedIndex.build(tiny[0], 3, storage, open=False, **TINY)
    return storage


def exact_merge(base, queries, k, metric, ranges, allow=None):
    """Exact top k of every shard (float64 brute force over its allowed rows), merged by score."""
    b, q = base.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        b /= np.linalg.norm(b, axis=1, keepdims=True)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
    allow = np.ones(len(base), bool) if allow is None else allow
    scores, ids = [], []
    for s, e in ranges:
        rows = np.arange(s, e)[allow[s:e]]
        sc = ((q[:, None, :] - b[None, rows, :]) ** 2).sum(-1) if metric == "l2" else -(q @ b[rows].T)
        kk = min(k, len(rows))
        top = np.argsort(sc, axis=1, kind="stable")[:, :kk]
        scores.append(np.take_along_axis(sc, top, 1))
        ids.append(rows[top])
    sc, ids = np.concatenate(scores, axis=1), np.concatenate(ids, axis=1)
    order = np.argsort(sc, axis=1, kind="stable")[:, :k]
    sc, ids = np.take_along_axis(sc, order, 1), np.take_along_axis(ids, order, 1)
    missing = k - sc.shape[1]
    if missing > 0:
        sc = np.pad(sc, ((0, 0), (0, missing)), constant_values=np.inf)
        ids = np.pad(ids, ((0, 0), (0, missing)), constant_values=-1)
    return (sc if metric == "l2" else -sc), ids


def ranges_of(index):
    return [tuple(s["rows"]) for s in index.shards]


# --------------------------------------------------------------------------------- results

@pytest.mark.parametrize("metric", ["l2", "ip"])
@pytest.mark.parametrize("k", [10, 120])  # 120 is more than a shard holds
def test_results_equal_merge_of_exact_shard_searches(tiny, tiny_sharded, metric, k):
    index = tiny_sharded(metric)
    assert [s["count"] for s in index.shards] == [100, 100, 100]
    # One replica a shard: what they hold is each shard's index loaded as the actors load it.
    assert index.memory_bytes == sum(GraphIndex.load(index.storage / s["path"]).memory_bytes for s in index.shards)
    dist, ids = index.search(tiny[1], k, ef=128)  # ef >= shard size: each shard's walk is exact
    want_d, want_i = exact_merge(tiny[0], tiny[1], k, metric, ranges_of(index))
    assert dist.dtype == np.float32 and ids.dtype == np.int64 and ids.shape == (NQ, k)
    np.testing.assert_array_equal(ids, want_i)
    np.testing.assert_allclose(dist, want_d, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("kind", ["ids", "mask", "few ids", "none"])
def test_filter_applies_across_shards(tiny, tiny_sharded, kind):
    index = tiny_sharded("l2")
    rng = np.random.default_rng(3)
    allow = {"ids": rng.random(N) < 0.4, "mask": rng.random(N) < 0.4,
             "few ids": np.isin(np.arange(N), [5, 150, 299]), "none": np.zeros(N, bool)}[kind]
    filt = allow if kind == "mask" else np.flatnonzero(allow)
    dist, ids = index.search(tiny[1], 10, ef=128, filter=filt)
    want_d, want_i = exact_merge(tiny[0], tiny[1], 10, "l2", ranges_of(index), allow)
    np.testing.assert_array_equal(ids, want_i)
    np.testing.assert_allclose(dist, want_d, rtol=1e-4, atol=1e-4)


def test_bad_arguments_are_refused_before_work(tiny, tiny_sharded, tmp_path):
    index = tiny_sharded("l2")
    cases = [(lambda: index.search(tiny[1], N + 1), ValueError, "k must be"),
             (lambda: index.search(tiny[1][:, :8], 5), ValueError, "dimension 8"),
             (lambda: index.search(tiny[1], 10, ef=5), ValueError, "ef must be"),
             (lambda: index.search(tiny[1], 5, filter=np.ones(N - 1, bool)), ValueError, "one entry per"),
             (lambda: index.search(tiny[1], 5, filter=[1, N + 7]), ValueError, f"id {N + 7}"),
             (lambda: index.search(tiny[1], 5, expand=4), ValueError, "expand is for 'pq4fs' codes"),
             (lambda: ShardedIndex.build(tiny[0][:2], 3, tmp_path / "x"), ValueError, "num_shards"),
             (lambda: ShardedIndex.build(tiny[0], 2, tmp_path / "y", metric="hamming"), ValueError, "metric"),
             (lambda: ShardedIndex.build([tmp_path / "none.fvecs"], 2, tmp_path / "z"), OSError, "none.fvecs"),
             (lambda: ShardedIndex.build(tiny[0], 2, tmp_path / "w", graph="HNSW", entry_points=4), ValueError,
              "entry_points is for the flat graphs"),
             (lambda: ShardedIndex.build(tiny[0], 2, tmp_path / "v", subspaces=4), ValueError, "'pq4fs' codes")]
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("mine")
    cases.append((lambda: ShardedIndex.build(tiny[0], 2, tmp_path / "other"), FileExistsError, "other files"))
    for call, err, text in cases:
        with pytest.raises(err, match=text):
            call()
    assert (tmp_path / "other" / "notes.txt").read_text() == "mine"


def test_expand_reaches_every_shard(tiny, tmp_path):
    # Fast-scan shards take expand as a GraphIndex does: expand = ef walks as without it, and a
    # small one still ranks every shard's pool exactly, so the merged distances are exact.
    index = ShardedIndex.build(tiny[0], 3, tmp_path / "fs", **{**TINY, "codes": "pq4fs"}, subspaces=8)
    for s in read_manifest(tmp_path / "fs")["shards"]:
        assert GraphIndex.load(tmp_path / "fs" / s["path"]).subspaces == 8  # each shard's own codes
    try:
        dist, ids = index.search(tiny[1], 10, ef=32)
        wide_d, wide_i = index.search(tiny[1], 10, ef=32, expand=32)
        np.testing.assert_array_equal(wide_i, ids)
        few_d, few_i = index.search(tiny[1], 10, ef=32, expand=1)
        want = ((tiny[0][few_i].astype(np.float64) - tiny[1][:, None]) ** 2).sum(-1)
        np.testing.assert_allclose(few_d, want, rtol=1e-4, atol=1e-4)
        assert (np.diff(few_d, axis=1) >= 0).all()
        with pytest.raises(ValueError, match="expand must be between 1 and 32"):
            index.search(tiny[1], 10, ef=32, expand=33)
    finally:
        index.close()


# --------------------------------------------------------------------------------- sources

def test_file_and_memmap_sources_give_each_shard_its_rows(tiny, tmp_path):
    """Rows split over two files of different formats (shard boundaries inside a file), a
    memory-mapped .npy and user ids: every shard holds exactly its rows and their ids."""
    base = tiny[0]
    write_vectors(tmp_path / "a.fvecs", base[:130])
    write_vectors(tmp_path / "b.npy", base[130:])
    write_vectors(tmp_path / "all.npy", base)
    user_ids = np.arange(N, dtype=np.int64)[::-1] * 3 + 7
    for name, source, ids in [("files", [tmp_path / "a.fvecs", tmp_path / "b.npy"], None),
                              ("memmap", np.load(tmp_path / "all.npy", mmap_mode="r"), user_ids)]:
        ShardedIndex.build(source, 4, tmp_path / name, ids=ids, open=False, **TINY)
        man = read_manifest(tmp_path / name)
        assert [s["rows"] for s in man["shards"]] == [[0, 75], [75, 150], [150, 225], [225, 300]]
        for s in man["shards"]:
            lo, hi = s["rows"]
            shard = GraphIndex.load(tmp_path / name / s["path"])
            np.testing.assert_array_equal(shard.vectors, base[lo:hi])
            np.testing.assert_array_equal(shard.ids, np.arange(lo, hi) if ids is None else ids[lo:hi])


def test_entry_points_reach_every_shard(tiny, tmp_path):
    with ShardedIndex.build(tiny[0], 2, tmp_path / "s", graph="NSG", codes="fp32", M=16, L=64,
                            entry_points=6) as index:
        ids = index.search(tiny[1], 5)[1]
    for s in read_manifest(tmp_path / "s")["shards"]:
        assert GraphIndex.load(tmp_path / "s" / s["path"]).entry_points == 6
    assert ids.shape == (NQ, 5) and (ids >= 0).all()


# --------------------------------------------------------------------------------- recall

def test_recall_of_four_shards_matches_one_index(mnist_split, tmp_path):
    base, queries = mnist_split
    truth = lumek_cpp_module.Utils.calc_gt(base, queries, 10, "L2").reshape(len(queries), -1).astype(np.int64)
    params = {"graph": "HNSW", "codes": "sq8", "M": 16, "L": 100}
    single = GraphIndex(base.shape[1], "l2", **params)
    single.add(base)
    with ShardedIndex.build(base, 4, tmp_path / "mnist", **params) as index:
        assert [s["rows"] for s in index.shards] == [[0, 2250], [2250, 4500], [4500, 6750], [6750, 9000]]
        for ef in (16, 64):
            r_single = recall_at_k(single.search(queries, 10, ef=ef)[1], truth, 10)
            r_sharded = recall_at_k(index.search(queries, 10, ef=ef)[1], truth, 10)
            # Every shard walks with the full ef, so at a small ef the shards together see more
            # candidates than the single index and may do better; never worse.
            assert r_sharded >= r_single - 0.01, (ef, r_sharded, r_single)
        assert abs(r_sharded - r_single) <= 0.01, (ef, r_sharded, r_single)


# --------------------------------------------------------------------------------- faults

def search_in_thread(index, queries, k, ef):
    out = {}

    def run():
        try:
            out["result"] = index.search(queries, k, ef=ef)
        except BaseException as e:  # reported by the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, out


def test_actor_killed_mid_search_is_restarted_and_the_search_completes(tiny, tiny_built, tmp_path):
    base, _ = tiny
    rng = np.random.default_rng(11)
    queries = rng.standard_normal((3000, DIM)).astype(np.float32)
    shutil.copytree(tiny_built, tmp_path / "s")
    with ShardedIndex.open(tmp_path / "s", batch_size=50) as index:
        # Enough queries for the search to last about 2 s on this machine, so that the kill
        # 0.3 s in lands mid-search however fast the search is.
        start = time.perf_counter()
        index.search(queries, 10, ef=128)
        repeats = int(np.ceil(2.0 / max(time.perf_counter() - start, 1e-3)))
        queries = np.tile(queries, (max(repeats, 1), 1))
        want = index.search(queries, 10, ef=128)
        victim = index.actors(1)[0]
        pid_before = ray.get(victim.ready.remote())["pid"]
        t, out = search_in_thread(index, queries, 10, 128)
        time.sleep(0.3)
        in_flight = t.is_alive()
        ray.kill(victim, no_restart=False)
        t.join(120)
        assert in_flight, "the search finished before the kill; make it longer"
        assert "error" not in out, out.get("error")
        np.testing.assert_array_equal(out["result"][1], want[1])
        np.testing.assert_array_equal(out["result"][0], want[0])
        assert ray.get(victim.ready.remote())["pid"] != pid_before  # a new process reloaded the shard


def test_replica_answers_for_a_dead_one_and_a_lost_shard_is_named(tiny, tmp_path):
    base, queries = tiny
    ShardedIndex.build(base, 2, tmp_path / "s", open=False, **TINY)
    with ShardedIndex.open(tmp_path / "s", replicas=2, max_restarts=0) as index:
        want = index.search(queries, 10, ef=160)
        first, second = index.actors(1)
        ray.kill(first, no_restart=True)
        for _ in range(2):  # both replica turns
            np.testing.assert_array_equal(index.search(queries, 10, ef=160)[1], want[1])
        ray.kill(second, no_restart=True)
        with pytest.raises(ShardUnavailableError, match=r"shard 1 \(.*shard-0001\)") as info:
            index.search(queries, 10, ef=160)
        assert info.value.shard == 1


def test_shard_that_cannot_reload_is_named_and_recovers_when_back(tiny, tiny_built, tmp_path):
    base, queries = tiny
    shutil.copytree(tiny_built, tmp_path / "s")
    with ShardedIndex.open(tmp_path / "s") as index:
        want = index.search(queries, 10, ef=128)
        shard_dir = index.storage / index.shards[0]["path"]
        shutil.move(shard_dir, tmp_path / "aside")
        ray.kill(index.actors(0)[0], no_restart=False)  # the restarted actor finds no shard
        with pytest.raises(ShardUnavailableError, match=r"shard 0 .*cannot load it: .*(missing|not a directory)"):
            index.search(queries, 10, ef=128)
        shutil.move(tmp_path / "aside", shard_dir)
        np.testing.assert_array_equal(index.search(queries, 10, ef=128)[1], want[1])


@pytest.mark.parametrize("damage,err,text", [
    ("directory", FileNotFoundError, r"shard 1 of .* is missing: no directory .*shard-0001"),
    ("graph.lkg", FileNotFoundError, r"shard 1 of .* cannot be loaded: .*graph\.lkg"),
    ("vectors.npy", ValueError, r"shard 1 of .* cannot be loaded: .*vectors\.npy"),
])
def test_missing_or_damaged_shard_is_a_clear_error_on_open(tiny_built, tmp_path, damage, err, text):
    shutil.copytree(tiny_built, tmp_path / "s")
    shard_dir = next((tmp_path / "s").glob("build-*")) / "shard-0001"
    if damage == "directory":
        shutil.rmtree(shard_dir)
    elif damage == "graph.lkg":
        (shard_dir / damage).unlink()
    else:
        with open(shard_dir / damage, "r+b") as f:
            f.truncate(200)
    with pytest.raises(err, match=text):
        ShardedIndex.open(tmp_path / "s")


def test_rebuild_replaces_the_index_only_when_complete(tiny, tiny_built, tmp_path):
    base, queries = tiny
    shutil.copytree(tiny_built, tmp_path / "s")
    before = sorted(p.name for p in (tmp_path / "s").iterdir())
    bad = base.copy()
    bad[250, 3] = np.nan
    with pytest.raises(ValueError, match=r"shard 2 \(rows 200 to 300\).*row 50"):
        ShardedIndex.build(bad, 3, tmp_path / "s", **TINY)
    assert sorted(p.name for p in (tmp_path / "s").iterdir()) == before
    ShardedIndex.build(base[:200], 2, tmp_path / "s", open=False, **TINY)
    man = read_manifest(tmp_path / "s")
    assert man["count"] == 200 and len(man["shards"]) == 2
    assert [p.name for p in (tmp_path / "s").glob("build-*")] == [man["shards"][0]["path"].split("/")[0]]
