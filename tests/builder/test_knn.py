"""The KNN builder: 64 neighbours per row, nearest first, entry point 0."""
import numpy as np
import pytest

import lumek_cpp_module as m
from knn_nsg_support import pairwise, saved_graph
from lumek.datasets import clustered


@pytest.mark.parametrize("metric", ["L2", "IP"])
def test_rows_are_64_distinct_neighbours_nearest_first(metric, tmp_path):
    x = clustered(1500, 12, seed=2)
    # M and L mean nothing to a kNN graph.
    parsed = saved_graph(m.Index("KNN", 12, metric, M=5, L=7).build(x), tmp_path)
    rows = parsed["rows"]
    assert parsed["eps"].tolist() == [0] and parsed["upper"] is None
    assert rows.shape == (1500, 64)
    assert (rows >= 0).all() and (rows < 1500).all()
    assert not (rows == np.arange(1500)[:, None]).any()
    assert all(len(set(r)) == 64 for r in rows.tolist())
    d = np.take_along_axis(pairwise(x, metric), rows, axis=1)
    tol = 1e-5 * np.maximum(np.abs(d[:, 1:]), 1.0)
    assert (d[:, 1:] >= d[:, :-1] - tol).all()


@pytest.mark.parametrize("n", [21, 65, 100])
def test_too_few_points_refused(n):
    index = m.Index("KNN", 8, "L2")
    with pytest.raises(ValueError, match="more than 100 points"):
        index.build(clustered(n, 8))


def test_smallest_accepted_input(tmp_path):
    rows = saved_graph(m.Index("KNN", 8, "L2").build(clustered(101, 8)), tmp_path)["rows"]
    assert rows.shape == (101, 64) and (rows >= 0).all()


def test_unknown_metric_refused():
    with pytest.raises(ValueError):
        m.Index("KNN", 8, "cosine")


def test_one_thread_graphs_agree_at_every_instruction_set_level(tmp_path):
    """Every level sums float distances in the same order, and byte-valued data (read through
    NN-descent's byte copy) is summed exactly in integers: with one thread the graphs are
    byte-identical."""
    import os
    import subprocess
    import sys

    script = (
        "import sys, numpy as np, lumek_cpp_module as m\n"
        "from lumek_cpp_module import _testing as t\n"
        "t.set_isa(sys.argv[1])\n"
        "rng = np.random.default_rng(3)\n"
        "x = (rng.standard_normal((700, 37)) * 4).astype(np.float32)\n"
        "b = np.round(np.abs(x) * 10).clip(0, 255).astype(np.float32)\n"
        "for name, data in (('float', x), ('byte', b)):\n"
        "    for metric in ('L2', 'IP'):\n"
        "        m.Index('KNN', 37, metric).build(data).save(f'{sys.argv[2]}/{name}-{metric}.bin')\n"
    )
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    outputs = {}
    for isa in m._testing.available_isas():
        folder = tmp_path / isa
        folder.mkdir()
        subprocess.run([sys.executable, "-c", script, isa, str(folder)], env=env, check=True, capture_output=True)
        outputs[isa] = {p.name: p.read_bytes() for p in sorted(folder.iterdir())}
    first, *others = outputs.values()
    assert len(first) == 4
    for other in others:
        assert other == first
