"""Memory: a build or searcher that cannot fit in the memory available is refused with a
MemoryError naming the need and the budget before any work, and an allocation that fails half-way
raises MemoryError and leaves the objects usable. Each case runs in a child process: the budget
comes from LUMEK_MEMORY_BUDGET (bytes) there, or from a capped address space."""
import os
import re

import numpy as np
import pytest

BUILD = """
import sys
import numpy as np
import lumek_cpp_module as m
data = np.load(sys.argv[1])
kind = sys.argv[2]
try:
    graph = m.Index(kind, data.shape[1], "L2", 16, 100).build(data)
    print("RESULT built")
except MemoryError as e:
    print("RESULT MemoryError", e)
"""

SEARCHER = """
import os, sys
import numpy as np
import lumek_cpp_module as m
data = np.load(sys.argv[1])
graph = m.Index("HNSW", data.shape[1], "L2", 16, 100).build(data)
os.environ["LUMEK_MEMORY_BUDGET"] = sys.argv[2]   # read at every check: the build had no budget
for level in range(4):
    try:
        m.Searcher(graph, data, "L2", level)
        print("RESULT", level, "made")
    except MemoryError as e:
        print("RESULT", level, "MemoryError", e)
"""


@pytest.fixture(scope="module")
def points(tmp_path_factory):
    path = tmp_path_factory.mktemp("budget") / "x.npy"
    np.save(path, np.random.default_rng(5).standard_normal((2000, 16)).astype(np.float32))
    return path


def last_line(proc):
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.splitlines()[-1]


# (kind, start of the message): each builder names its own request.
KINDS = [("KNN", "KNN with K = 64 over 2000 points needs"),
         ("NSG", "NSG with M = 16 over 2000 points needs"),
         ("HNSW", "HNSW with 16 level-0 links per point over 2000 points needs"),
         ("MERGRAPH", "NSG with M = 16 over 2000 points needs")]


@pytest.mark.parametrize("kind,message", KINDS)
def test_a_build_above_the_budget_is_refused_before_any_work(points, run_child, kind, message):
    proc = run_child(BUILD, points, kind, env={"LUMEK_MEMORY_BUDGET": "65536"})
    last = last_line(proc)
    assert last.startswith("RESULT MemoryError") and message in last, last
    assert "more than the 64.0 KiB of memory available" in last, last
    assert proc.stdout.splitlines() == [last]  # nothing ran: no phase printed a line


UNITS = {"bytes": 1, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30}


def need_of(line):
    """Bytes of the need a refusal names ("... needs 1.5 MiB, more than ...")."""
    match = re.search(r" needs ([0-9.]+) (bytes|KiB|MiB|GiB),", line)
    assert match, line
    return float(match.group(1)) * UNITS[match.group(2)]


def test_merged_graph_needs_both_parts_at_once(points, run_child):
    """Each part fits a budget on its own; the merged build, which holds both, does not."""
    needs = [need_of(last_line(run_child(BUILD, points, kind, env={"LUMEK_MEMORY_BUDGET": "1"})))
             for kind in ("NSG", "HNSW")]
    budget = int(max(needs) + min(needs) / 2)   # above either part, below both together
    for kind in ("NSG", "HNSW"):
        assert last_line(run_child(BUILD, points, kind, env={"LUMEK_MEMORY_BUDGET": str(budget)})).startswith(
            "RESULT built")
    last = last_line(run_child(BUILD, points, "MERGRAPH", env={"LUMEK_MEMORY_BUDGET": str(budget)}))
    assert last.startswith("RESULT MemoryError") and "MERGRAPH with M = 16 over 2000 points needs" in last, last


def test_a_build_within_the_budget_runs(points, run_child):
    proc = run_child(BUILD, points, "HNSW", env={"LUMEK_MEMORY_BUDGET": str(2**30)})
    assert last_line(proc) == "RESULT built"


def test_searchers_above_the_budget_are_refused_per_level(points, run_child):
    # 2000 x 16 floats: codes of 128, 32, 16 and 32 KB at levels 0-3 beside the graph's 128 KB of
    # rows, and level 2 keeps a 128 KB float copy too.
    lines = [line for line in run_child(SEARCHER, points, 200_000).stdout.splitlines() if line.startswith("RESULT")]
    made = {int(line.split()[1]) for line in lines if line.endswith("made")}
    refused = [line for line in lines if "MemoryError" in line]
    assert made == {1, 3}, lines
    assert len(refused) == 2, lines
    for level, line in zip((0, 2), refused):
        assert f"a level {level} searcher over 2000 vectors of dimension 16 needs" in line, lines
        assert "of memory available" in line


FAIL_HALF_WAY = """
import resource, sys
import numpy as np
import lumek_cpp_module as m
big, small = np.load(sys.argv[1]), np.load(sys.argv[2])
kind, extra = sys.argv[3], int(sys.argv[4])
index = m.Index(kind, big.shape[1], "L2", 16, 100)
index.build(small)  # starts the worker threads before the cap
with open("/proc/self/status") as f:
    size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))
try:
    index.build(big)
    print("RESULT built")
except MemoryError as e:
    print("RESULT MemoryError", e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
graph = index.build(small)          # the same builder object works again
# Exact distances and a width of all the rows: each row finds itself (at ef 16 over SQ8 codes,
# about one threaded build in 200 gave a row another row first).
s = m.Searcher(graph, small, "L2", 0)
s.set_ef(len(small))
ids = s.batch_search(small[:10], 1, 1)
print("RESULT again", list(ids) == list(range(10)))
"""


@pytest.mark.parametrize("kind", ["KNN", "NSG", "HNSW", "MERGRAPH"])
def test_an_allocation_failing_half_way_raises_and_leaves_the_builder_usable(tmp_path, run_child, kind):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers' shadow memory needs the whole address space")
    rng = np.random.default_rng(6)
    np.save(tmp_path / "big.npy", rng.standard_normal((10_000, 32)).astype(np.float32))
    np.save(tmp_path / "small.npy", rng.standard_normal((300, 32)).astype(np.float32))
    outcomes = set()
    # Room of 2 and 12 MiB: too little for the whole build, failing early or further in.
    for extra_mib in (2, 12):
        proc = run_child(FAIL_HALF_WAY, tmp_path / "big.npy", tmp_path / "small.npy", kind, extra_mib << 20)
        assert proc.returncode == 0, proc.stderr[-3000:]
        lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT")]
        assert lines[-1] == "RESULT again True", proc.stdout[-2000:]
        outcomes.add(lines[0].split()[1])
    assert "MemoryError" in outcomes


FAST_SCAN = """
import os, sys
import numpy as np
import lumek_cpp_module as m
data = np.random.default_rng(3).standard_normal((500, 784)).astype(np.float32)
graph = m.Index("NSG", 784, "L2", 16, 100).build(data)
os.environ["LUMEK_MEMORY_BUDGET"] = "1"
for subspaces in (0, 256):
    try:
        m.Searcher(graph, data, "L2", 4, subspaces=subspaces)
    except MemoryError as e:
        print("RESULT", subspaces, e)
"""


def test_the_fast_scan_need_counts_the_sub_spaces_asked_for(run_child):
    # 784 dimensions would be chosen 196 sub-spaces at most; 256 asked make larger blocks.
    lines = [line for line in run_child(FAST_SCAN).stdout.splitlines() if line.startswith("RESULT")]
    assert len(lines) == 2, lines
    assert need_of(lines[1]) > need_of(lines[0]) * 1.04, lines


LIVING = """
import os, sys
import numpy as np
import lumek_cpp_module as m
data = np.load(sys.argv[1])
labels = np.arange(len(data), dtype=np.int64)
graph = m.Index("HNSW", data.shape[1], "L2", 16, 100).build(data)
os.environ["LUMEK_MEMORY_BUDGET"] = "100000"
try:
    m.LivingIndex(graph, data, labels, "L2", 1, 100)
    print("RESULT made")
except MemoryError as e:
    print("RESULT MemoryError", e)
del os.environ["LUMEK_MEMORY_BUDGET"]
living = m.LivingIndex(graph, data, labels, "L2", 1, 100)
os.environ["LUMEK_MEMORY_BUDGET"] = "100000"
try:
    living.add(data[:100] + 0.5, labels[:100] + len(data))
    print("RESULT added")
except MemoryError as e:
    print("RESULT MemoryError", e)
del os.environ["LUMEK_MEMORY_BUDGET"]
dist, ids = living.search(data[:5], 1, 16, 16)
print("RESULT still", len(living), ids.ravel().tolist() == list(range(5)))
living.add(data[:100] + 0.5, labels[:100] + len(data))  # the refused ids were not kept
print("RESULT then", len(living))
"""


def test_a_living_index_above_the_budget_is_refused_and_one_that_cannot_grow_stays_whole(points, run_child):
    # 2000 x 16 vectors: about 250 KB of rows, codes and vectors; growing copies 3,000 slots.
    lines = [line for line in run_child(LIVING, points).stdout.splitlines() if line.startswith("RESULT")]
    assert len(lines) == 4, lines
    assert "a living index of 2000 vectors of dimension 16 needs" in lines[0] and "MemoryError" in lines[0], lines
    assert "growing a living index to 3016 slots of dimension 16 needs" in lines[1], lines
    assert lines[2:] == ["RESULT still 2000 True", "RESULT then 2100"], lines
