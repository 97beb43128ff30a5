"""Ctrl-C stops long native calls with KeyboardInterrupt and leaves the objects usable; progress
callbacks hear how far a build has come."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import lumek_cpp_module as m

# Each child sets up a call that runs for far longer than the test waits (tens of seconds at
# least), prints "go" just before making it, and reports how the call ended. Afterwards it checks
# that the object it interrupted still works on a small input.
# A suite started in the background by a non-interactive shell inherits SIGINT ignored, and so
# would the child: it restores Python's Ctrl-C handler first.
PRELUDE = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import sys, time
import numpy as np
import lumek_cpp_module as m
rng = np.random.default_rng(0)
small = rng.standard_normal((300, 8)).astype(np.float32)
"""

CASES = {
    "build_KNN": ("x = rng.standard_normal((400000, 32)).astype(np.float32); ix = m.Index('KNN', 32, 'L2')",
                  "ix.build(x)", "m.Index('KNN', 8, 'L2').build(small)"),
    "build_NSG": ("x = rng.standard_normal((400000, 32)).astype(np.float32); ix = m.Index('NSG', 32, 'L2', M=16, L=50)",
                  "ix.build(x)", "m.Index('NSG', 8, 'L2', M=16, L=50).build(small)"),
    "build_HNSW": ("x = rng.standard_normal((400000, 32)).astype(np.float32); ix = m.Index('HNSW', 32, 'L2', M=16, L=200)",
                   "ix.build(x)", "ix2 = m.Index('HNSW', 8, 'L2'); ix2.build(small)"),
    "build_MERGRAPH": ("x = rng.standard_normal((400000, 32)).astype(np.float32); "
                       "ix = m.Index('MERGRAPH', 32, 'L2', M=16, L=50)",
                       "ix.build(x)", "m.Index('MERGRAPH', 8, 'L2', M=16, L=50).build(small)"),
    "calc_gt": ("b = rng.standard_normal((200000, 64)).astype(np.float32); q = b[:40000].copy()",
                "m.Utils.calc_gt(b, q, 10, 'L2')", "m.Utils.calc_gt(small, small[:5], 3, 'L2')"),
    "batch_search": ("g = m.Index('HNSW', 8, 'L2').build(small); s = m.Searcher(g, small, 'L2', 0); s.set_ef(300); "
                     "q = rng.standard_normal((3000000, 8)).astype(np.float32)",
                     "s.batch_search(q, 10)", "s.batch_search(small[:5], 3)"),
    "batch_search_rerank": ("g = m.Index('HNSW', 8, 'L2').build(small); s = m.Searcher(g, small, 'L2', 0); "
                            "s.set_ef(300); q = rng.standard_normal((3000000, 8)).astype(np.float32)",
                            "s.batch_search_rerank(q, small, 10, 300)", "s.batch_search_rerank(small[:5], small, 3, 3)"),
    # Making the fast-scan codes (k-means, then encoding three million vectors) stops too.
    "searcher_fast_scan": ("import os, tempfile; from lumek.datasets import write_graph_file; "
                           "x = rng.standard_normal((3000000, 64), dtype=np.float32); "
                           "p = os.path.join(tempfile.mkdtemp(), 'g'); "
                           "write_graph_file(p, rng.integers(0, 3000000, (3000000, 4), dtype=np.int32), eps=[0]); "
                           "g = m.Graph(p)",
                           "m.Searcher(g, x, 'L2', 4)", "m.Searcher(m.Index('HNSW', 8, 'L2').build(small), small, 'L2', 4)"),
    # An interrupted insertion takes out what it inserted: the index holds its 300 rows again.
    "living_add": ("g = m.Index('HNSW', 8, 'L2').build(small); lv = m.LivingIndex(g, small, np.arange(300), 'L2', 1, 200); "
                   "x = rng.standard_normal((400000, 8)).astype(np.float32)",
                   "lv.add(x, np.arange(1000, 401000))",
                   "assert len(lv) == 300; lv.add(small[:5] + 1, np.arange(1000, 1005)); assert len(lv) == 305"),
    "living_search": ("g = m.Index('HNSW', 8, 'L2').build(small); lv = m.LivingIndex(g, small, np.arange(300), 'L2', 0, 200); "
                      "q = rng.standard_normal((3000000, 8)).astype(np.float32)",
                      "lv.search(q, 10, 300, 300)", "lv.search(small[:5], 3, 3, 3)"),
}


def child_script(setup, call, after):
    return PRELUDE + textwrap.dedent(f"""
{setup}
print("go", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
{after}
print("usable", flush=True)
""")


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_the_call(case):
    setup, call, after = CASES[case]
    proc = subprocess.Popen([sys.executable, "-c", child_script(setup, call, after)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "OMP_NUM_THREADS": "2"})
    try:
        # The native module prints its own lines (build cost, ...) before the child's "go".
        while (line := proc.stdout.readline()) and line.strip() != "go":
            pass
        assert line, proc.communicate(timeout=60)[1][-2000:]
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    lines = [line for line in out.splitlines() if line in ("finished", "interrupted", "usable")]
    assert lines == ["interrupted", "usable"], out[-2000:] + err[-2000:]
    # Generous: the call polls every 50 ms; this only tells "stopped" from "ran to the end".
    assert time.monotonic() - sent < 30


def test_progress_reaches_the_total_and_can_stop_a_build():
    x = np.random.default_rng(1).standard_normal((3000, 8)).astype(np.float32)
    seen = []
    m.Index("HNSW", 8, "L2").build(x, progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1][0] == seen[-1][1] == 2999  # every point after the first
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    with pytest.raises(Stop):
        m.Index("HNSW", 8, "L2").build(x, progress=stop)
    with pytest.raises(ValueError, match="progress"):
        m.Index("HNSW", 8, "L2").build(x, progress=3)
