"""The "HNSW" builder: flattened rows, upper levels, entry node, output lines and refusals."""
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import read_graph_file
from lumek.datasets import clustered


def build_and_read(tmp_path, data, metric="L2", M=32, L=100, name="g.bin"):
    graph = m.Index("HNSW", data.shape[1], metric, M, L).build(data)
    path = str(tmp_path / name)
    graph.save(path)
    return read_graph_file(path), path


def minstd_levels(count, M):
    """Levels drawn from MINSTD (16807, 2^31 - 1) seeded 100, two outputs per draw."""
    state, out, r = 100, [], 2147483646.0
    for _ in range(count):
        state = state * 16807 % 2147483647
        g1 = state
        state = state * 16807 % 2147483647
        u = ((g1 - 1) + (state - 1) * r) / (r * r)
        out.append(int(-math.log(u) / math.log(M)))
    return out


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    data = clustered(3000, 24, seed=3)
    g, _ = build_and_read(tmp_path_factory.mktemp("hnsw"), data, M=16, L=80)
    return data, g


@pytest.mark.parametrize("M,width", [(4, 4), (5, 4), (32, 32), (33, 32)])
def test_rows_are_two_index_m_wide(tmp_path, M, width):
    g, _ = build_and_read(tmp_path, clustered(300, 8), M=M, L=40)
    assert g["rows"].shape == (300, width)
    assert g["upper"]["K"] == M // 2
    assert len(g["eps"]) == 0


def test_every_slot_is_a_label_or_trailing_empty(built):
    data, g = built
    rows, n = g["rows"], data.shape[0]
    assert rows.min() >= -1 and rows.max() < n
    filled = rows >= 0
    # -1 only after the last id of a row, no self links, no repeated neighbour.
    assert np.all(filled[:, :-1] >= filled[:, 1:])
    assert not np.any(rows == np.arange(n)[:, None])
    for row in rows:
        ids = row[row >= 0]
        assert 1 <= len(ids) == len(set(ids.tolist()))


def test_upper_levels_are_consistent(built):
    data, g = built
    upper, n = g["upper"], data.shape[0]
    k = upper["K"]
    levels = np.array([len(lst) // k for lst in upper["lists"]])
    assert len(upper["lists"]) == n and all(len(lst) % k == 0 for lst in upper["lists"])
    # The entry node is a point on the highest level.
    assert levels[upper["ep"]] == levels.max() >= 1
    for i, lst in enumerate(upper["lists"]):
        for level in range(1, levels[i] + 1):
            ids = lst[(level - 1) * k:level * k]
            assert ids.min() >= -1 and ids.max() < n
            linked = ids[ids >= 0]
            assert len(set(linked.tolist())) == len(linked) and i not in linked
            # A level-l link leads to a point that is itself present on level l.
            assert np.all(levels[linked] >= level)
            assert np.all((ids[:-1] >= 0) >= (ids[1:] >= 0))


def test_levels_are_the_seeded_draws(built):
    # Each insertion draws once from one shared engine, so whatever the thread interleaving the
    # multiset of levels is the first n draws of the seeded sequence.
    data, g = built
    k = g["upper"]["K"]
    levels = sorted(len(lst) // k for lst in g["upper"]["lists"])
    assert levels == sorted(minstd_levels(data.shape[0], k))


def test_nearest_neighbour_is_linked(built):
    # Catches rows written in internal ids rather than labels, or a wrong distance: the exact
    # nearest other point of almost every point is among its level-0 links.
    data, g = built
    rows = g["rows"]
    sample = np.arange(0, data.shape[0], 7)
    d = ((data[sample, None, :] - data[None, :, :]) ** 2).sum(-1)
    d[np.arange(len(sample)), sample] = np.inf
    nearest = d.argmin(1)
    hit = np.mean([nearest[j] in rows[i] for j, i in enumerate(sample)])
    assert hit >= 0.95


def test_inner_product_links_follow_the_product(tmp_path):
    # Vectors of varied norms: the largest product of a point is usually not its L2 neighbour.
    # An IP graph links a point to its largest-product partner far more often than an L2 graph.
    rng = np.random.default_rng(5)
    data = clustered(2000, 16, seed=5) * rng.uniform(0.5, 2.0, (2000, 1)).astype(np.float32)
    ip = data @ data.T
    np.fill_diagonal(ip, -np.inf)
    best = ip.argmax(1)
    hit = {}
    for metric in ("IP", "L2"):
        rows = build_and_read(tmp_path, data, metric=metric, M=16, L=80)[0]["rows"]
        hit[metric] = np.mean([best[i] in rows[i] for i in range(len(data))])
    assert hit["IP"] >= 0.5
    assert hit["IP"] > 3 * hit["L2"]


def test_upper_levels_round_trip_through_load(built, tmp_path):
    data = clustered(500, 8, seed=9)
    g, path = build_and_read(tmp_path, data, M=8, L=40)
    loaded = m.Graph(path)
    again = str(tmp_path / "again.bin")
    loaded.save(again)
    with open(path, "rb") as a, open(again, "rb") as b:
        assert a.read() == b.read()
    assert read_graph_file(again)["upper"]["ep"] == g["upper"]["ep"]


def test_single_point(tmp_path):
    g, _ = build_and_read(tmp_path, np.ones((1, 5), np.float32), M=8)
    assert g["rows"].tolist() == [[-1] * 8]
    assert g["upper"]["ep"] == 0
    assert len(g["upper"]["lists"]) == 1


def test_progress_and_cost_lines(capfd):
    data = clustered(20001, 2, clusters=50, seed=2)
    m.Index("HNSW", 2, "L2", 4, 8).build(data)
    out = capfd.readouterr().out
    progress = re.findall(r"HNSW building progress: \[(\d+)/(\d+)\]\n", out)
    assert [(int(a), int(b)) for a, b in progress] == [(10000, 20001), (20000, 20001)]
    assert re.search(r"HNSW building cost: \d+\.\d\ds\n", out)
    assert out.index("cost") > out.rindex("progress")


@pytest.mark.parametrize("args,data,pattern", [
    (("HNSW", 4, "L2", 3, 100), np.ones((10, 4)), "M"),
    (("HNSW", 4, "L2", 0, 100), np.ones((10, 4)), "M"),
    (("HNSW", 4, "L2", 16, 0), np.ones((10, 4)), "L"),
    (("HNSW", 4, "cosine", 16, 100), None, "cosine"),
    (("HNSW", 4, "L2", 16, 100), np.ones((0, 4)), "empty"),
    (("HNSW", 4, "L2", 16, 100), np.ones((10, 5)), "dimension"),
    (("HNSW", 4, "L2", 16, 100), np.full((10, 4), np.nan), "NaN"),
])
def test_bad_input_is_refused_before_work(capfd, args, data, pattern):
    with pytest.raises(ValueError, match=pattern):
        m.Index(*args).build(data)
    assert "HNSW building" not in capfd.readouterr().out


def test_one_thread_builds_are_repeatable(tmp_path):
    script = (
        "import sys, numpy as np, lumek_cpp_module as m\n"
        "rng = np.random.default_rng(4)\n"
        "x = rng.standard_normal((1500, 12)).astype(np.float32)\n"
        "m.Index('HNSW', 12, 'L2', 12, 50).build(x).save(sys.argv[1])\n"
    )
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    paths = [str(tmp_path / f"{i}.bin") for i in range(2)]
    for p in paths:
        subprocess.run([sys.executable, "-c", script, p], env=env, check=True, capture_output=True)
    with open(paths[0], "rb") as a, open(paths[1], "rb") as b:
        assert a.read() == b.read()


@pytest.mark.parametrize("metric,ef,min_recall", [("L2", 40, 0.98), ("IP", 80, 0.85)])
def test_mnist_search_through_the_upper_levels(mnist_split, metric, ef, min_recall):
    from lumek import recall_at_k

    base, queries = mnist_split
    truth = m.Utils.calc_gt(base, queries, 10, metric)
    graph = m.Index("HNSW", base.shape[1], metric, 16, 100).build(base)
    searcher = m.Searcher(graph, base, metric, 0)
    searcher.set_ef(ef)
    assert recall_at_k(searcher.batch_search(queries, 10), truth) >= min_recall
