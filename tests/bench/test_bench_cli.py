import importlib.util
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from lumek import io as lio
from lumek.bench import cli, engines, report
from lumek.bench import data as bdata

HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
TINY = ["-M", "16", "-L", "40", "--repeat", "1", "--no-progress"]


@pytest.fixture
def files(tmp_path, rng):
    """400 base rows and 20 queries of dimension 8, as .fbin and .npy."""
    base = rng.standard_normal((400, 8)).astype(np.float32)
    queries = rng.standard_normal((20, 8)).astype(np.float32)
    lio.write_vectors(tmp_path / "base.fbin", base)
    lio.write_vectors(tmp_path / "query.npy", queries)
    return tmp_path, base, queries


def exact(base, queries, k, ip=False):
    d = -(queries @ base.T) if ip else ((queries[:, None, :] - base[None]) ** 2).sum(-1)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def run(argv, capsys=None):
    try:
        code = cli.main(argv)
    except SystemExit as exc:  # argparse refusals
        code = exc.code
    return code, (capsys.readouterr() if capsys else None)


def grid(tmp, capsys, *args):
    """A small grid over the files fixture's data that must finish: its configurations (from
    results.json) and the captured output."""
    code, cap = run(["--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"), "--out", str(tmp / "o"), *TINY,
                     *args], capsys)
    assert code == 0, cap.out + cap.err
    return json.loads((tmp / "o" / "results.json").read_text())["configurations"], cap


def test_the_command_end_to_end(files):
    tmp, base, queries = files
    out = tmp / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-m", "lumek.bench", "--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"),
         "--graphs", "HNSW,NSG", "--levels", "FP32,SQ8", "--ef", "10,20", "--threads", "1,all", "--out", str(out),
         *TINY], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    results = json.loads((out / "results.json").read_text())
    threads = sorted({1, len(os.sched_getaffinity(0))})
    assert results["k"] == 10 and results["interrupted"] is False
    assert results["dataset"]["base_rows"] == 400 and results["dataset"]["queries"] == 20
    assert results["machine"]["cpu"] and len(results["machine"]["load_average"]) == 2 and "peak" in results["memory"]
    configs = results["configurations"]
    assert [(c["index"]["graph"], c["level"], c["threads"]) for c in configs] == [
        (g, lvl, t) for g in ("HNSW", "NSG") for lvl in ("FP32", "SQ8") for t in threads]
    for c in configs:
        assert c["name"] in proc.stdout and c["complete"]
        assert c["build_seconds"] > 0 and c["peak_rss_bytes"] > c["build_rss_bytes"] > 0
        assert c["index_bytes"] > 0 and c["bytes_per_vector"] == c["index_bytes"] / 400
        assert [p["ef"] for p in c["points"]] == [10, 20]
        assert all(p["qps"] > 0 for p in c["points"])
        # ids that were not the searched rows' neighbours would give recall near 10/400
        assert all(0.5 < p["recall"] <= 1.0 for p in c["points"])
        assert set(c["qps_at_recall"]) == {"0.9", "0.95", "0.99"} and "ratio_to_best_peer" not in c
    # the truth was computed once and cached beside the base file
    cache = tmp / "base.fbin.query.npy.L2.gt.ibin"
    assert np.array_equal(lio.read_bin(cache), exact(base, queries, 10))
    assert results["dataset"]["truth"].startswith("computed")
    if HAVE_MATPLOTLIB:
        assert (out / "recall_qps.png").read_bytes()[:8] == PNG_MAGIC
    else:
        assert "plot skipped" in proc.stdout


def test_cached_truth_is_reused_until_the_data_changes(files, capsys):
    tmp, base, queries = files
    argv = ["--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"), "--graphs", "HNSW",
            "--levels", "FP32", "--ef", "10", "--threads", "1", "--out", str(tmp / "o"), *TINY]
    truth_of = lambda: json.loads((tmp / "o" / "results.json").read_text())["dataset"]["truth"]  # noqa: E731
    assert run(argv)[0] == 0 and truth_of().startswith("computed")
    assert run(argv)[0] == 0 and truth_of().startswith("cached")
    cache = tmp / "base.fbin.query.npy.L2.gt.ibin"
    os.utime(cache, (0, 0))  # older than the data now
    assert run(argv)[0] == 0 and truth_of().startswith("computed")


@pytest.mark.skipif(importlib.util.find_spec("h5py") is None, reason="h5py is not installed")
def test_hdf5_file_with_its_own_truth_and_angular_metric(tmp_path, rng):
    train = rng.standard_normal((300, 6)).astype(np.float32) * rng.uniform(0.5, 5, (300, 1)).astype(np.float32)
    test = rng.standard_normal((15, 6)).astype(np.float32)
    unit = lambda a: a / np.linalg.norm(a, axis=1, keepdims=True)  # noqa: E731
    neighbors = exact(unit(train), unit(test), 20, ip=True)  # cosine ranks
    lio.write_hdf5(tmp_path / "set.hdf5", train, test, neighbors, metric="angular")
    out = tmp_path / "o"
    code, _ = run([str(tmp_path / "set.hdf5"), "--graphs", "HNSW", "--levels", "FP32", "--ef", "10,30",
                   "--threads", "1", "--out", str(out), *TINY])
    assert code == 0
    results = json.loads((out / "results.json").read_text())
    assert results["dataset"]["metric"] == "angular" and results["dataset"]["search_metric"] == "L2"
    assert results["dataset"]["truth"] == "set.hdf5: neighbors"
    # searched on normalised rows, so the cosine truth is reached
    assert results["configurations"][0]["points"][-1]["recall"] > 0.9
    assert not list(tmp_path.glob("*.gt.ibin"))


def test_ctrl_c_keeps_the_finished_rows(files, monkeypatch, capsys):
    tmp, _, _ = files
    real, calls = cli.sweep, []

    def interrupted_third(search, queries, truth, k, efs, threads, repeat, points):
        calls.append(threads)
        if len(calls) == 3:
            real(search, queries, truth, k, efs[:1], threads, repeat, points)
            raise KeyboardInterrupt
        real(search, queries, truth, k, efs, threads, repeat, points)

    monkeypatch.setattr(cli, "sweep", interrupted_third)
    out = tmp / "o"
    code, cap = run(["--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"), "--graphs", "HNSW",
                     "--levels", "FP32,SQ8,SQ4", "--ef", "10,20", "--threads", "1", "--out", str(out), *TINY], capsys)
    assert code == 130 and "interrupted" in cap.out
    results = json.loads((out / "results.json").read_text())
    assert results["interrupted"] is True
    configs = results["configurations"]
    assert [c["level"] for c in configs] == ["FP32", "SQ8", "SQ4"]
    assert [c["complete"] for c in configs] == [True, True, False]
    assert [len(c["points"]) for c in configs] == [2, 2, 1]
    assert "(interrupted)" in cap.out
    if HAVE_MATPLOTLIB:
        assert (out / "recall_qps.png").exists()


def test_a_passing_slowdown_takes_no_point_all_its_runs(monkeypatch):
    # A fake clock: each timed search takes 1 s, except two in a row that a busy machine slows
    # to 10 s. Run back to back, both runs of one ef would be the slow ones; going round the
    # sweep, every ef keeps a fast run.
    clock, timed = [0.0], []
    truth = np.arange(2000).reshape(200, 10)

    def search(queries, k, ef, threads):
        if len(queries) == len(truth):  # a timed run (warm-ups search the first rows only)
            timed.append(ef)
            clock[0] += 10.0 if len(timed) in (3, 4) else 1.0
        return truth[: len(queries), :k] if ef >= 20 else np.full((len(queries), k), -1)

    monkeypatch.setattr(cli.time, "perf_counter", lambda: clock[0])
    points = [{"ef": 5, "recall": 0.5, "qps": 1.0, "seconds": 3.0}]  # an earlier configuration's point stays
    cli.sweep(search, np.zeros((200, 4), np.float32), truth, 10, [10, 20, 30], 1, 2, points)
    assert timed == [10, 20, 30, 10, 20, 30]
    assert points[0] == {"ef": 5, "recall": 0.5, "qps": 1.0, "seconds": 3.0}
    assert [(p["ef"], p["recall"], p["seconds"], p["qps"]) for p in points[1:]] == [
        (10, 0.0, 1.0, 200.0), (20, 1.0, 1.0, 200.0), (30, 1.0, 1.0, 200.0)]


def test_without_matplotlib_and_tqdm(files, monkeypatch, capsys):
    tmp, _, _ = files
    for name in ("matplotlib", "matplotlib.figure", "tqdm"):
        monkeypatch.setitem(sys.modules, name, None)
    out = tmp / "o"
    code, cap = run(["--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"), "--graphs", "HNSW",
                     "--levels", "FP32", "--ef", "10", "--threads", "1", "--out", str(out),
                     *[a for a in TINY if a != "--no-progress"]], capsys)
    assert code == 0
    assert "plot skipped" in cap.out and "pip install matplotlib" in cap.out
    assert "pip install tqdm" in cap.err and "[1/2] build lumek HNSW" in cap.err
    assert (out / "results.json").exists() and not (out / "recall_qps.png").exists()


def test_a_missing_peer_is_refused_before_any_work(files, monkeypatch, capsys):
    tmp, _, _ = files
    monkeypatch.setitem(sys.modules, "faiss", None)
    code, cap = run(["--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"), "--peers", "faiss",
                     "--out", str(tmp / "o")], capsys)
    assert code == 2 and "pip install faiss-cpu" in cap.err and "never a dependency" in cap.err
    assert not (tmp / "o").exists()


@pytest.mark.parametrize("extra, words", [
    (["--ef", "5,10"], "at least k = 10"),
    (["--graphs", "HNSW,FOO"], "unknown graph types FOO"),
    (["--levels", "SQ3"], "unknown code levels SQ3"),
    (["--threads", "0"], "threads are positive"),
    (["-M", "0"], "-M and -L must be at least 1"),
    (["-M", "16,x"], "-M must be comma-separated integers"),
    (["--truth", "t.ivecs", "--limit", "100"], "cannot be used with --limit"),
    (["-k", "401", "--ef", "401"], "exceeds the 400 base rows"),
    (["--metric", "cosine"], "invalid choice"),
    (["--entry-points", "-1"], "--entry-points must be 0 or more"),
    (["--expand", "4"], "add PQ4FS to --levels"),
    (["--levels", "PQ4FS", "--expand", "0"], "--expand"),
    (["--subspaces", "4"], "add PQ4FS to --levels"),
    (["--levels", "PQ4FS", "--subspaces", "0"], "--subspaces"),
])
def test_arguments_that_cannot_be_measured(files, capsys, extra, words):
    tmp, _, _ = files
    if "--truth" in extra:
        lio.write_vectors(tmp / "t.ivecs", np.zeros((20, 10), np.int32))
        extra = [str(tmp / "t.ivecs") if a == "t.ivecs" else a for a in extra]
    code, cap = run(["--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"), *extra], capsys)
    assert code == 2 and words in cap.err


def test_entry_points_go_to_the_flat_graphs_only(files, tmp_path, capsys):
    tmp, base, _ = files
    configs, cap = grid(tmp, capsys, "--graphs", "HNSW,NSG", "--levels", "FP32", "--ef", "10", "--threads", "1",
                        "--entry-points", "8")
    assert [(c["index"]["graph"], c["index"].get("entry_points")) for c in configs] == [("HNSW", None), ("NSG", 8)]
    assert configs[1]["name"].startswith("lumek NSG M16 L40 EP8") and configs[1]["name"] in cap.out
    # The saved index carries its entry points, so every level the grid opens searches with them.
    recipe = configs[1]["index"]
    engines._build_lumek(recipe, base, "L2")(str(tmp_path / "nsg.lumek"))
    from lumek import GraphIndex
    assert GraphIndex.load(str(tmp_path / "nsg.lumek")).entry_points == 8


def test_expand_adds_fast_scan_configurations(files, capsys):
    # Each --expand value searches the PQ4FS level once more, with walks expanding only that many
    # of their best candidates (at most ef of them).
    tmp, _, _ = files
    configs, _ = grid(tmp, capsys, "--graphs", "NSG", "--levels", "PQ4FS", "--expand", "1,64", "--ef", "10,20",
                      "--threads", "1")
    assert [c["name"] for c in configs] == ["lumek NSG M16 L40 PQ4FS, 1 thread", "lumek NSG M16 L40 PQ4FS expand 1, 1 thread",
                                            "lumek NSG M16 L40 PQ4FS expand 64, 1 thread"]
    assert all(c["complete"] for c in configs)
    # expand 64 exceeds every ef of the sweep: it walks as the plain level does.
    assert [p["recall"] for p in configs[2]["points"]] == [p["recall"] for p in configs[0]["points"]]


def test_subspaces_add_fast_scan_configurations_with_their_own_codes(files, capsys):
    # Each --subspaces value searches PQ4FS once more with codes of that many sub-spaces (the
    # rows have 8 dimensions; 4 makes sub-spaces of 2), and with each --expand too.
    tmp, _, _ = files
    configs, _ = grid(tmp, capsys, "--graphs", "NSG", "--levels", "PQ4FS", "--subspaces", "4", "--expand", "2",
                      "--ef", "10,20", "--threads", "1")
    assert [c["name"] for c in configs] == [
        "lumek NSG M16 L40 PQ4FS, 1 thread", "lumek NSG M16 L40 PQ4FS expand 2, 1 thread",
        "lumek NSG M16 L40 PQ4FS subspaces 4, 1 thread", "lumek NSG M16 L40 PQ4FS subspaces 4 expand 2, 1 thread"]
    assert all(c["complete"] for c in configs)
    assert engines.parse_pq4fs_level("PQ4FS subspaces 4 expand 2") == (2, 4)
    assert engines.parse_pq4fs_level("PQ4FS") == (0, 0) and engines.parse_pq4fs_level("SQ8") is None


def test_several_m_values_build_one_graph_of_each(files, capsys):
    tmp, _, _ = files
    configs, _ = grid(tmp, capsys, "--graphs", "NSG", "--levels", "FP32", "--ef", "10", "--threads", "1", "-M", "8,16")
    assert [(c["name"], c["index"]["M"]) for c in configs] == [("lumek NSG M8 L40 FP32, 1 thread", 8),
                                                                ("lumek NSG M16 L40 FP32, 1 thread", 16)]
    assert all(c["complete"] and c["points"] for c in configs)


def test_a_single_vector_file_holds_out_its_last_rows(tmp_path, rng, capsys):
    data = rng.standard_normal((330, 8)).astype(np.float32)
    lio.write_vectors(tmp_path / "all.fvecs", data)
    code, _ = run([str(tmp_path / "all.fvecs"), "--nq", "30", "--limit", "250", "--graphs", "HNSW",
                   "--levels", "FP32", "--ef", "10", "--threads", "1", "--out", str(tmp_path / "o"), *TINY])
    assert code == 0
    ds = json.loads((tmp_path / "o" / "results.json").read_text())["dataset"]
    assert (ds["base_rows"], ds["queries"]) == (250, 30)
    cached = lio.read_bin(tmp_path / "all.fvecs-first250.last30.L2.gt.ibin")
    assert np.array_equal(cached, exact(data[:250], data[300:], 10))


def P(*pairs):
    return [{"recall": r, "qps": q} for r, q in pairs]


@pytest.mark.parametrize("points, target, expected", [
    (P((0.80, 1000), (0.90, 800), (1.00, 400)), 0.95, 600.0),      # between two points
    (P((0.96, 1000), (0.99, 500)), 0.90, 1000.0),                    # the first point already reaches it
    (P((0.80, 1000), (0.85, 900)), 0.90, None),                      # never reached
    (P((0.90, 500), (0.97, 900), (0.95, 300)), 0.95, 900.0),         # a faster point beyond the crossing
    (P((0.99, 100), (0.89, 1000)), 0.94, 550.0),                     # points not in recall order
    (P((0.94, 1000), (0.96, 600), (0.98, 800)), 0.95, 950.0),        # a slowed run off the frontier
    (P((0.95, 700), (0.95, 900)), 0.95, 900.0),                      # equal recall: the faster
])
def test_qps_at_recall(points, target, expected):
    got = report.qps_at(points, target)
    assert got == pytest.approx(expected) if expected is not None else got is None


def test_ratio_to_the_best_peer_at_the_same_threads():
    def cfg(engine, threads, *pairs):
        return {"name": f"{engine} x{threads}", "engine": engine, "family": engine, "threads": threads,
                "points": P(*pairs)}

    configs = [cfg("lumek", 1, (0.9, 300), (0.99, 100)), cfg("faiss", 1, (0.9, 200), (0.99, 50)),
               cfg("usearch", 1, (0.9, 150), (0.995, 80)), cfg("faiss", 2, (0.9, 600), (0.99, 1))]
    assert report.summarise(configs) == ("best peer", "ratio_to_best_peer")
    # at 0.95 faiss interpolates to 200 - 150 * 5/9; at 0.99 usearch's segment crosses at 150 - 70 * 9/9.5
    assert configs[0]["ratio_to_best_peer"] == pytest.approx(
        {"0.9": 1.5, "0.95": (300 - 200 * 5 / 9) / (200 - 150 * 5 / 9), "0.99": 100 / (150 - 70 * 9 / 9.5)})
    assert configs[3]["ratio_to_best_peer"]["0.9"] == 1.0
    assert report.summarise([cfg("lumek", 1, (0.9, 300))]) is None
    # a named baseline instead of the peers
    assert report.summarise(configs, "usearch") == ("usearch", "ratio_to_baseline")
    assert configs[1]["ratio_to_baseline"] == pytest.approx(
        {"0.9": 200 / 150, "0.95": (200 - 150 * 5 / 9) / (150 - 70 * 5 / 9.5), "0.99": 50 / (150 - 70 * 9 / 9.5)})
    assert configs[3]["ratio_to_baseline"] == {"0.9": None, "0.95": None, "0.99": None}  # no usearch at 2 threads
    text = report.table(configs, 10, ("usearch", "ratio_to_baseline"))
    assert "(x usearch)" in text and "1.33x" in text


PEERS = [p for p, mod in (("faiss", "faiss"), ("usearch", "usearch"), ("scann", "scann")) if importlib.util.find_spec(mod)]


@pytest.mark.skipif(not PEERS, reason="no peer (faiss-cpu, usearch, scann) is installed")
def test_peers_run_on_the_same_data(files, capsys):
    tmp, _, _ = files
    out = tmp / "o"
    code, cap = run(["--base", str(tmp / "base.fbin"), "--query", str(tmp / "query.npy"), "--graphs", "HNSW",
                     "--levels", "FP32", "--ef", "10,128", "--threads", "1", "--peers", ",".join(PEERS),
                     "--out", str(out), *TINY], capsys)
    assert code == 0, cap.out + cap.err
    # At ef 128 every engine searches widely (scann every leaf): each must then find most neighbours.
    configs = json.loads((out / "results.json").read_text())["configurations"]
    engines = {c["engine"] for c in configs}
    assert engines == {"lumek", *PEERS}
    for c in configs:
        assert c["points"][-1]["recall"] > 0.8, c["name"]
        assert set(c["ratio_to_best_peer"]) == {"0.9", "0.95", "0.99"}
    assert "x best peer" in cap.out


@pytest.mark.parametrize("name, limit, shape", [
    ("clustered:300x8", None, (300, 8)),
    ("clustered", 500, (500, 128)),
    ("mnist", 100, (100, 784)),
])
def test_named_data_sets(name, limit, shape):
    ds = bdata.load(dataset=name, nq=20 if name.startswith("clustered") else 1000, limit=limit)
    assert ds.base.shape == shape and ds.base.dtype == np.float32 and ds.base.flags.c_contiguous
    assert ds.queries.shape[1] == shape[1] and ds.metric == "L2" and ds.cache is None


@pytest.mark.parametrize("kwargs, words", [
    ({"dataset": "sift"}, "unknown data set 'sift'"),
    ({"dataset": "clustered:10x0", "nq": 5}, "at least 1"),
    ({"dataset": "mnist", "base": "b.fbin", "query": "q.fbin"}, "exactly one"),
    ({"base": "b.fbin"}, "go together"),
])
def test_data_sets_that_cannot_be_measured(kwargs, words):
    with pytest.raises(ValueError, match=words):
        bdata.load(**kwargs)


def test_a_build_runs_in_its_own_process_and_reports_its_memory(tmp_path, rng):
    base = rng.standard_normal((4000, 1024)).astype(np.float32)  # 16 MiB
    np.save(tmp_path / "base.npy", base)
    recipe = {"engine": "lumek", "label": "t", "graph": "HNSW", "M": 8, "L": 16}
    got = engines.build_in_child(recipe, str(tmp_path / "base.npy"), "L2", str(tmp_path / "g"), str(tmp_path / "log"))
    assert got["build_seconds"] > 0
    assert got["peak_rss_bytes"] - got["build_rss_bytes"] > base.nbytes  # the data was resident before the build
    assert got["build_rss_bytes"] > 0
    assert "== t" in (tmp_path / "log").read_text()
    search, held = engines.open_index(recipe, str(tmp_path / "g"), base, "L2", "FP32")  # the saved graph opens
    assert held > base.nbytes  # the searcher's own float copy (the saved vectors are memory-mapped)
    ids = search(base[:5], 3, 16, 1)
    assert ids.shape == (5, 3) and ((ids >= 0) & (ids < 4000)).all()


def test_a_failed_build_is_reported_and_the_grid_goes_on(files, monkeypatch, capsys):
    tmp, _, _ = files
    # a child that cannot read its data reports the error instead of a result
    got = engines.build_in_child({"engine": "lumek", "label": "t", "graph": "HNSW", "M": 8, "L": 16},
                                 str(tmp / "missing.npy"), "L2", str(tmp / "g"), str(tmp / "log"))
    assert set(got) == {"error"} and "FileNotFoundError" in got["error"]

    real = engines.build_in_child
    monkeypatch.setattr(engines, "build_in_child",
                        lambda recipe, *a: {"error": "boom"} if recipe["graph"] == "HNSW" else real(recipe, *a))
    configs, cap = grid(tmp, capsys, "--graphs", "HNSW,NSG", "--levels", "FP32", "--ef", "10", "--threads", "1")
    assert "lumek HNSW M16 L40: build failed, skipped: boom" in cap.out
    assert [c["index"]["graph"] for c in configs] == ["NSG"]


def test_scann_knob_spans_its_leaves():
    # The peer is searched from about one leaf to every leaf, more with each larger ef.
    for n in (400, 9000, 100_000, 1_000_000):
        leaves = engines.scann_leaves(n)
        assert 1 <= leaves <= n // 20 and leaves >= min(n // 20, n ** 0.5)
        knobs = [engines.scann_leaves_to_search(ef, leaves) for ef in (1, 10, 12, 16, 24, 32, 48, 64, 96, 128, 256)]
        assert knobs == sorted(knobs) and knobs[:2] == [1, 1] and knobs[-2] == knobs[-1] == leaves
        assert knobs[2] <= 2 and knobs[8] > leaves // 3
