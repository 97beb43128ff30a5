"""Sharing under load: one Searcher used by 8 Python threads that mix searches with set_ef and
optimize, and two processes saving and loading one graph path at once.

Each stress runs for LUMEK_STRESS_SECONDS (default 5; run with LUMEK_STRESS_SECONDS=30 for
the long soak):
    LUMEK_STRESS_SECONDS=30 bash scripts/test.sh tests/search/test_concurrency.py
"""
import bisect
import os
import random
import threading
import time

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek import write_graph_file
from lumek.datasets import clustered
from lumek.graphs import symmetrised_knn_rows

SECONDS = float(os.environ.get("LUMEK_STRESS_SECONDS", "5"))
THREADS = 8
EFS = (10, 14, 20, 32, 50)
K = 10
RERANK_K = 10  # at most the smallest ef, so every call is valid whatever ef it meets
# Each thread keeps going past the deadline until it has made this many searches and set_ef calls.
MIN_CALLS, MIN_SET_EF = 20, 8


@pytest.fixture(scope="module")
def shared_searcher(tmp_path_factory):
    """A searcher over 3,000 clustered points, its queries, and the serial answer of each call
    kind for every ef in EFS."""
    base = clustered(3000, 24, clusters=30, seed=3, spread=1.5)
    queries = clustered(256, 24, clusters=30, seed=4, spread=1.5)
    path = tmp_path_factory.mktemp("concurrency") / "knn.graph"
    write_graph_file(path, symmetrised_knn_rows(base, 8, 16), eps=[0, 1500])
    s = m.Searcher(m.Graph(str(path)), base, "L2", 0)
    serial = {}
    for ef in EFS:
        s.set_ef(ef)
        one = np.stack([s.search(q, K) for q in queries])
        batch = s.batch_search(queries, K, 1).reshape(-1, K)
        np.testing.assert_array_equal(batch, one)
        serial[ef] = {"search": one, "rerank": s.batch_search_rerank(queries, base, K, RERANK_K, 1)}
    return s, base, queries, serial


def test_serial_answers_tell_the_efs_apart(shared_searcher):
    """The check below identifies the ef a call ran with by its answer: it only has teeth if
    different efs give different answers."""
    _, _, _, serial = shared_searcher
    for a, b in zip(EFS, EFS[1:]):
        differ = (serial[a]["search"] != serial[b]["search"]).any(axis=1).mean()
        assert differ > 0.2, f"ef {a} and {b} give the same answer for {1 - differ:.0%} of the queries"


class EfLog:
    """Every set_ef call as (start, end, ef), monotonic nanoseconds. A call that began at t0 and
    returned at t1 ran with the ef of some set_ef S that started before t1 and was not
    certainly overwritten before t0, that is, no other set_ef began after S returned and
    itself returned before t0."""

    def __init__(self, initial_ef):
        now = time.monotonic_ns()
        self.calls = [(now, now, initial_ef)]
        self.lock = threading.Lock()

    def record(self, start, end, ef):
        with self.lock:
            self.calls.append((start, end, ef))

    def finish(self):
        self.calls.sort(key=lambda c: c[1])
        self.ends = [c[1] for c in self.calls]
        # latest_start[i]: the latest start among the calls that ended at or before calls[i].
        self.latest_start = list(np.maximum.accumulate([c[0] for c in self.calls]))
        self.longest = max(c[1] - c[0] for c in self.calls)

    def possible(self, t0, t1):
        i = bisect.bisect_left(self.ends, t0)  # calls[:i] returned before t0
        overwritten_before = self.latest_start[i - 1] if i > 0 else -1
        j = bisect.bisect_left(self.ends, overwritten_before)
        out = set()
        for start, end, ef in self.calls[j:]:
            if end > t1 + self.longest or len(out) == len(EFS):
                break
            if start < t1:
                out.add(ef)
        return out


def test_eight_threads_sharing_a_searcher_get_the_serial_answer_for_their_ef(shared_searcher):
    s, base, queries, serial = shared_searcher
    s.set_ef(EFS[0])
    log = EfLog(EFS[0])
    calls = [[] for _ in range(THREADS)]  # per thread: (start, end, kind, query rows, answer)
    set_efs = [0] * THREADS
    errors = []
    optimized = [0]
    deadline = time.monotonic() + SECONDS
    # On a slow or sanitized build a thread can be starved for the whole window; it then carries
    # on alone until it has searched enough for the check to mean something.
    hard_deadline = deadline + 120
    next_optimize = [time.monotonic()]  # optimize runs about once a second, from any thread
    optimize_lock = threading.Lock()

    def optimize_due():
        with optimize_lock:
            if time.monotonic() < next_optimize[0]:
                return False
            next_optimize[0] += 1.0
            optimized[0] += 1
            return True

    def worker(t):
        rnd = random.Random(t)
        try:
            while True:
                now = time.monotonic()
                enough = len(calls[t]) >= MIN_CALLS and set_efs[t] >= MIN_SET_EF
                if now >= hard_deadline or (now >= deadline and enough):
                    break
                op = rnd.random()
                if op < 0.25:
                    ef = rnd.choice(EFS)
                    t0 = time.monotonic_ns()
                    s.set_ef(ef)
                    log.record(t0, time.monotonic_ns(), ef)
                    set_efs[t] += 1
                    continue
                if op < 0.3 and optimize_due():
                    s.optimize(rnd.choice([1, 2]))
                    continue
                lo = rnd.randrange(len(queries))
                rows = np.arange(lo, min(lo + rnd.randint(1, 24), len(queries)))
                t0 = time.monotonic_ns()
                if op < 0.5:
                    got = s.search(queries[lo], K)[None, :]
                    kind = "search"
                elif op < 0.75:
                    got = s.batch_search(queries[rows], K, rnd.choice([0, 1, 2])).reshape(-1, K)
                    kind = "search"
                else:
                    got = s.batch_search_rerank(queries[rows], base, K, RERANK_K, rnd.choice([0, 1, 2]))
                    kind = "rerank"
                t1 = time.monotonic_ns()
                calls[t].append((t0, t1, kind, rows[: len(got)], got))
        except Exception as e:  # noqa: BLE001 - reported below with the thread that raised it
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=SECONDS + 240)
    assert not any(th.is_alive() for th in threads), "a thread is still running: deadlock"
    assert not errors, errors

    log.finish()
    checked = 0
    wrong = []
    for per_thread in calls:
        for t0, t1, kind, rows, got in per_thread:
            efs = log.possible(t0, t1)
            assert efs, "no set_ef can have applied to this call"
            if not any(np.array_equal(got, serial[ef][kind][rows]) for ef in efs):
                wrong.append((kind, rows.tolist(), sorted(efs)))
            checked += 1
    assert not wrong, f"{len(wrong)} of {checked} calls match no serial answer for an ef they could run with: {wrong[:5]}"
    assert all(len(c) >= MIN_CALLS for c in calls), f"a thread hardly searched: {[len(c) for c in calls]}"
    assert all(n >= MIN_SET_EF for n in set_efs), f"set_ef hardly ran between the searches: {set_efs}"
    assert optimized[0] >= 1


WRITER_READER = """
import sys, time
import lumek_cpp_module as m
path, mine, other, out, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
graph = m.Graph(mine)
want = {open(mine, "rb").read(): "mine", open(other, "rb").read(): "other"}
seen = {"mine": 0, "other": 0}
deadline = time.monotonic() + seconds
i = 0
while time.monotonic() < deadline:
    graph.save(path)
    i += 1
    m.Graph(path).save(out)  # what the load read, written back byte for byte
    got = open(out, "rb").read()
    if got not in want:
        sys.exit(f"load {i} read a graph that neither writer saved ({len(got)} bytes)")
    seen[want[got]] += 1
print(seen["mine"], seen["other"], file=sys.stderr)
"""


def test_two_processes_saving_and_loading_one_path_never_see_a_torn_file(tmp_path):
    import subprocess
    import sys

    rng = np.random.default_rng(9)
    a, b = tmp_path / "a.graph", tmp_path / "b.graph"
    # Different sizes and shapes, each several megabytes, so a torn read cannot pass as either.
    write_graph_file(a, rng.integers(-1, 40000, size=(40000, 24)), eps=[0, 7])
    n = 30000
    write_graph_file(b, rng.integers(-1, n, size=(n, 16)),
                     upper=(4, 2, [rng.integers(-1, n, size=4 * (i % 3)) for i in range(n)]))
    shared = tmp_path / "shared" / "g.graph"
    shared.parent.mkdir()
    m.Graph(str(a)).save(str(shared))

    env = {**os.environ}
    # Every round checks every load; on a busy machine the two may happen not to overlap, so a
    # round without any load of the other's graph is run again (three rounds at most).
    for _ in range(3):
        procs = [subprocess.Popen([sys.executable, "-c", WRITER_READER, str(shared), str(mine), str(other),
                                   str(tmp_path / f"out{p}"), str(SECONDS)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
                 for p, (mine, other) in enumerate([(a, b), (b, a)])]
        counts = []
        for p in procs:
            _, err = p.communicate(timeout=SECONDS + 300)
            assert p.returncode == 0, err
            counts.append([int(x) for x in err.split()[-2:]])
        assert all(sum(c) > 0 for c in counts)
        # Each process loads right after its own save, so seeing the other's graph means the two
        # really interleaved.
        if sum(c[1] for c in counts) > 0:
            break
    assert sum(c[1] for c in counts) > 0, counts
    assert sorted(p.name for p in shared.parent.iterdir()) == ["g.graph"], "a temporary file was left behind"
