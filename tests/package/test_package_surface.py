"""What ships with the package and how it behaves around a call: version, type marker, progress,
the process's OpenMP setting."""
import sys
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


@pytest.mark.skipif(not _native.THREADS_PER_CALL,
                    reason="the native module has no per-call thread count and OpenMP query yet")
@pytest.mark.parametrize("call", ["search", "filtered", "add"])
def test_threads_leave_the_process_setting_alone(small_data, call):
    import lumek_cpp_module as m

    base, queries = small_data
    index = GraphIndex(16, "l2", "HNSW", "sq8", M=16, L=64)
    index.add(base)
    m.set_omp_num_threads(2)
    if call == "search":
        index.search(queries, 5, threads=1)
    elif call == "filtered":
        index.search(queries, 5, threads=1, filter=[1, 2, 3])
    else:
        GraphIndex(16, "l2", "HNSW", "sq8", M=16, L=64).add(base, threads=1)
    assert m.omp_num_threads() == 2
