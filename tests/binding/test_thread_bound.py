"""Thread counts: every method that takes one refuses a count above max(256, 4 x hardware
threads) with ValueError before any thread starts. Each call runs in a child process, so a
runtime that aborts on an impossible thread count fails the test and not the suite."""
import os

import numpy as np
import pytest

BOUND = max(256, 4 * os.cpu_count())

CHILD = """
import sys
import numpy as np
import lumek_cpp_module as m
from lumek import write_graph_file
from lumek.graphs import symmetrised_knn_rows
folder, method, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(2)
base = rng.standard_normal((200, 8)).astype(np.float32)
write_graph_file(folder + "/g.graph", symmetrised_knn_rows(base, 6, 12), eps=[0])
s = m.Searcher(m.Graph(folder + "/g.graph"), base, "L2", 0)
s.set_ef(16)
q = base[:4]
calls = {
    "batch_search": lambda: s.batch_search(q, 5, count),
    "batch_search_rerank": lambda: s.batch_search_rerank(q, base, 5, 8, count),
    "trace_batch_search_rerank": lambda: s.trace_batch_search_rerank(q, base, 5, 8, count),
    "optimize": lambda: s.optimize(count),
}
try:
    calls[method]()
    print("RESULT ok")
except ValueError as e:
    print("RESULT ValueError", e)
"""

METHODS = ["batch_search", "batch_search_rerank", "trace_batch_search_rerank", "optimize"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("count", [2**31 - 1, 10**6, BOUND + 1])
def test_thread_counts_above_the_bound_are_refused(tmp_path, run_child, method, count):
    proc = run_child(CHILD, tmp_path, method, count, mem_gib=4)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = proc.stdout.splitlines()[-1]
    assert result.startswith("RESULT ValueError"), result
    assert f"num_threads must be at most {BOUND}" in result and f"got {count}" in result
    assert "Start optimization" not in proc.stdout


@pytest.mark.parametrize("method", ["batch_search", "optimize"])
def test_the_bound_itself_is_accepted(tmp_path, run_child, method):
    # The child's address space is capped; glibc reserves 64 MiB of it for each malloc arena it
    # adds for a busy thread (up to 8 per core), which with this many threads could reach the cap
    # by itself, and the thread-local storage it then fails to allocate aborts the child. Two
    # arenas keep the cap about the search's own memory.
    proc = run_child(CHILD, tmp_path, method, BOUND, mem_gib=8, env={"MALLOC_ARENA_MAX": "2"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines()[-1] == "RESULT ok"
