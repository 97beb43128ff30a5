"""The symmetric 8-bit searcher (level 3): dimensions whose integer distances could wrap are
refused, and inner-product queries beyond the base range are scaled into it."""
import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import recall_at_k, write_graph_file
from quant_support import DIM_CHILD


@pytest.mark.parametrize("metric,largest", [("L2", 33280), ("IP", 133136)])
def test_dimensions_whose_distances_could_overflow_are_refused(tmp_path, run_child, metric, largest):
    for dim, want in [(largest + 1, f"RESULT ValueError level 3 (SQ8S) with {metric} supports at most {largest} "
                                    "dimensions"), (largest, "RESULT ok [0]")]:
        proc = run_child(DIM_CHILD, tmp_path, metric, 3, dim, mem_gib=2)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.splitlines()[-1].startswith(want), proc.stdout[-500:]


def test_inner_product_at_dimension_40000_finds_the_nearest_first(tmp_path):
    # +-1 vectors: the query's own vector has inner product 40,000, the farthest -40,000; no sum
    # wraps at this dimension.
    rng = np.random.default_rng(4)
    n, dim = 16, 40000
    base = rng.choice([-1.0, 1.0], (n, dim)).astype(np.float32)
    base[5] = -base[2]
    rows = np.array([[v for v in range(n) if v != u] for u in range(n)], np.int32)
    write_graph_file(tmp_path / "complete.graph", rows, eps=[0])
    s = m.Searcher(m.Graph(str(tmp_path / "complete.graph")), base, "IP", 3)
    s.set_ef(n)
    ids = s.search(base[2], n).tolist()
    assert ids[0] == 2 and ids[-1] == 5
    with pytest.raises(ValueError, match="supports at most 33280 dimensions"):
        m.Searcher(m.Graph(str(tmp_path / "complete.graph")), base, "L2", 3)


@pytest.fixture(scope="module")
def clustered_ip():
    rng = np.random.default_rng(6)
    centres = rng.uniform(-1, 1, (20, 24))
    base = (centres[rng.integers(0, 20, 2000)] + 0.3 * rng.standard_normal((2000, 24))).astype(np.float32)
    queries = (centres[rng.integers(0, 20, 100)] + 0.3 * rng.standard_normal((100, 24))).astype(np.float32)
    return base, queries, m.Index("HNSW", 24, "IP", 16, 100).build(base)


# Queries within the base range keep the base scale; larger ones are scaled down into it.
@pytest.mark.parametrize("scale", [1.0, 3.0, 10.0, 1000.0])
def test_inner_product_recall_does_not_depend_on_the_query_scale(clustered_ip, scale):
    base, queries, graph = clustered_ip
    truth = m.Utils.calc_gt(base, queries, 10, "IP")
    s = m.Searcher(graph, base, "IP", 3)
    s.set_ef(64)
    base_recall = recall_at_k(s.batch_search(queries, 10), truth)
    assert base_recall >= 0.9
    scaled = (queries * np.float32(scale)).astype(np.float32)
    assert recall_at_k(s.batch_search(scaled, 10), truth) >= base_recall - 0.03
