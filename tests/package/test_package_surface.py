"""What ships with the package and how it behaves around a call: version, type marker, progress,
the process's OpenMP setting."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import lumek
from lumek import GraphIndex, _native, _progress

ROOT = Path(__file__).resolve().parents[2]


def test_version_matches_pyproject():
    tomllib = pytest.importorskip("tomllib")

    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert lumek.__version__ == project["version"]


def test_typed_marker_ships_with_the_package():
    tomllib = pytest.importorskip("tomllib")

    assert (Path(lumek.__file__).parent / "py.typed").is_file()
    wheel = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["wheel"]
    assert "python/lumek" in wheel["packages"]  # the whole directory, py.typed included


@pytest.mark.parametrize("with_tqdm", [True, False])
def test_add_progress_shows_phases(small_data, capsys, monkeypatch, with_tqdm):
    if with_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    index = GraphIndex(16, "l2", "HNSW", "fp32", M=16, L=64)
    index.add(small_data[0][:300], progress=True)
    err = capsys.readouterr().err
    assert "build graph" in err and "build searcher" in err
    if not with_tqdm:
        assert "lumek: build graph done in" in err


def test_no_progress_output_by_default(small_data, capsys):
    GraphIndex(16, "l2", "HNSW", "fp32", M=16, L=64).add(small_data[0][:300])
    assert "build graph" not in capsys.readouterr().err


def test_plain_progress_reports_steps(capsys, monkeypatch):
    monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    with _progress.phase("work", True) as update:
        for done in range(0, 101, 5):
            update(done, 100)
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == "lumek: work ..." and "lumek: work 100/100" in lines
    assert len([line for line in lines if "/100" in line]) == 11  # one line per tenth
    assert lines[-1].startswith("lumek: work done in")


@pytest.mark.parametrize("call", ["search", "filtered walk", "filtered scan", "add", "failed add"])
def test_threads_leave_the_process_setting_alone(small_data, call):
    """threads= applies to one call: the calling thread's OpenMP default is what it was before,
    also after a call that failed."""
    import lumek_cpp_module as m

    base, queries = small_data
    index = GraphIndex(16, "l2", "HNSW", "sq8", M=16, L=64)
    index.add(base)
    before = m.omp_num_threads()
    default = 3 if before != 3 else 2  # a value no call below would leave behind by accident
    m.set_omp_num_threads(default)
    try:
        if call == "search":
            index.search(queries, 5, threads=1)
        elif call == "filtered walk":
            index.search(queries, 5, threads=1, filter=np.ones(len(base), bool))
        elif call == "filtered scan":
            index.search(queries, 5, threads=1, filter=[1, 2, 3])
        elif call == "add":
            GraphIndex(16, "l2", "HNSW", "sq8", M=16, L=64).add(base, threads=1)
        else:
            with pytest.raises(ValueError, match="at least L"):
                GraphIndex(16, "l2", "NSG", "sq8", M=16, L=300).add(base[:50], threads=1)
        assert m.omp_num_threads() == default
    finally:
        m.set_omp_num_threads(before)


def test_threads_reach_the_build(small_data, monkeypatch):
    """The build runs with the count given to add (seen from inside the build, through progress)."""
    import lumek_cpp_module as m

    seen = []
    real = _native.build_graph

    def spy(*args, **kwargs):
        progress = kwargs.get("progress") or args[7]

        def watch(done, total):
            seen.append(m.omp_num_threads())
            progress(done, total)

        return real(*args[:7], progress=watch)

    monkeypatch.setattr(_native, "build_graph", spy)
    GraphIndex(16, "l2", "HNSW", "fp32", M=16, L=64).add(small_data[0], threads=1, progress=True)
    assert seen and set(seen) == {1}


@pytest.mark.parametrize("with_tqdm", [True, False])
def test_progress_restarts_with_each_native_phase(capsys, monkeypatch, with_tqdm):
    """The core counts each of its phases from 0, usually with a new total; the display follows."""
    if with_tqdm:
        tqdm = pytest.importorskip("tqdm")
        totals = []
        real_reset = tqdm.std.tqdm.reset
        monkeypatch.setattr(tqdm.std.tqdm, "reset", lambda self, total=None: (totals.append(total),
                                                                              real_reset(self, total))[1])
    else:
        monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    with _progress.phase("work", True) as update:
        for total in (40, 40, 7):  # a second phase with the same total starts again from 0 too
            for done in range(0, total + 1, 4 if total > 10 else 1):
                update(done, total)
    err = capsys.readouterr().err
    if with_tqdm:
        assert totals == [40, 40, 7]
    else:
        lines = err.splitlines()
        assert lines.count("lumek: work 0/40") == 2 and "lumek: work 0/7" in lines and "lumek: work 7/7" in lines


# Restores Python's Ctrl-C handler first: a suite started in the background inherits SIGINT ignored.
INTERRUPTED_ADD = """
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
import sys
import numpy as np
from lumek import GraphIndex
rng = np.random.default_rng(0)
x = rng.standard_normal((300000, 32)).astype(np.float32)
index = GraphIndex(32, "l2", "HNSW", "fp32", M=16, L=200)
print("go", flush=True)
try:
    index.add(x, progress=True)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("state", len(index), index.is_built, flush=True)
index.add(x[:500])
d, ids = index.search(x[:3], 2)
print("again", len(index), ids[:, 0].tolist(), flush=True)
"""


def test_ctrl_c_during_add_leaves_the_index_empty_and_usable():
    """SIGINT in the middle of a long build: KeyboardInterrupt, no vectors held, add works again."""
    env = {**os.environ, "OMP_NUM_THREADS": "2", "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_ADD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        # The native module prints its own lines on standard output before the child's "go".
        while (line := proc.stdout.readline()) and line.strip() != "go":
            pass
        assert line, proc.communicate(timeout=60)[1][-2000:]
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    lines = [line for line in out.splitlines() if line.split(" ")[0] in ("finished", "interrupted", "state", "again")]
    assert lines == ["interrupted", "state 0 False", "again 500 [0, 1, 2]"], out[-2000:] + err[-2000:]
    assert "lumek: build graph done" not in err and "build searcher" not in err
    assert time.monotonic() - sent < 30  # stopped, rather than run to the end
