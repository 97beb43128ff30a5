"""Builder widths far above the data: a construction pool above the number of points builds
the graph of a pool of that size, and a row width whose rows cannot fit in memory is refused
before any work. Each case runs in a child whose address space is capped."""
import os

import numpy as np
import pytest

CHILD = """
import sys
import numpy as np
import lumek_cpp_module as m
data = np.load(sys.argv[1])
kind, M, L, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
try:
    m.Index(kind, data.shape[1], "L2", M, L).build(data).save(out)
    print("RESULT built")
except (ValueError, MemoryError) as e:
    print("RESULT", type(e).__name__, e)
"""


@pytest.fixture(scope="module")
def points(tmp_path_factory):
    folder = tmp_path_factory.mktemp("widths")
    np.save(folder / "x.npy", np.random.default_rng(4).standard_normal((300, 8)).astype(np.float32))
    return folder


@pytest.mark.parametrize("L", [301, 10**9, 2**31 - 1])
def test_hnsw_pool_above_the_points_builds_the_graph_of_the_point_count(points, run_child, L):
    env = {"OMP_NUM_THREADS": "1"}  # one thread: the graphs are byte-identical
    ref = run_child(CHILD, points / "x.npy", "HNSW", 16, 300, points / "ref.bin", mem_gib=3, env=env)
    got = run_child(CHILD, points / "x.npy", "HNSW", 16, L, points / f"L{L}.bin", mem_gib=3, env=env)
    assert ref.returncode == 0 and got.returncode == 0, ref.stderr[-2000:] + got.stderr[-2000:]
    assert "RESULT built" in got.stdout, got.stdout[-1000:]
    assert (points / f"L{L}.bin").read_bytes() == (points / "ref.bin").read_bytes()


# (index type, M, L, message part): rows of M slots over the points that no memory holds.
REFUSED = [
    ("NSG", 10**9, 50, "NSG with M = 1000000000 over 300 points needs"),
    ("NSG", 2**31 - 101, 50, "NSG with M = 2147483547 over 300 points needs"),
]


@pytest.mark.parametrize("kind,M,L,message", REFUSED)
def test_row_widths_that_cannot_fit_are_refused_before_work(points, run_child, kind, M, L, message):
    proc = run_child(CHILD, points / "x.npy", kind, M, L, points / "never.bin", mem_gib=2)
    assert proc.returncode == 0, proc.stderr[-2000:]
    last = proc.stdout.splitlines()[-1]
    assert last.startswith("RESULT MemoryError") and message in last and "of memory available" in last, last
    assert "NNDescent" not in proc.stdout and "Build" not in proc.stdout  # refused before any work
    assert not (points / "never.bin").exists()


@pytest.mark.parametrize("kind,message", [
    ("HNSW", "HNSW with 65534 level-0 links per point over 100000 points needs"),
    ("MERGRAPH", "NSG with M = 65534 over 100000 points needs"),
])
def test_links_that_cannot_fit_are_refused_before_work(tmp_path, run_child, kind, message):
    # 100,000 points with M = 65534: 2 x 32767 level-0 links of 4 bytes each, about 24 GiB.
    need = 100_000 * (2 * 32767 * 4 + 4 + 4 + 8)
    if need <= os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"):
        pytest.skip("this machine could hold those links")
    np.save(tmp_path / "x.npy", np.zeros((100_000, 1), np.float32))
    proc = run_child(CHILD, tmp_path / "x.npy", kind, 65534, 10, tmp_path / "never.bin", mem_gib=2)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert message in proc.stdout.splitlines()[-1], proc.stdout[-1000:]
    assert "NNDescent" not in proc.stdout
