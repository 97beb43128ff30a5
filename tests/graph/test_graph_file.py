import copy
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek.datasets import read_graph_file, write_graph_file


def roundtrip(tmp_path, name, **kw):
    src = tmp_path / f"{name}.src"
    write_graph_file(src, **kw)
    g = m.Graph(str(src))
    out = tmp_path / f"{name}.out"
    g.save(str(out))
    return src.read_bytes(), out.read_bytes()


def test_empty_graph_is_twelve_zero_bytes(tmp_path, capfd):
    p = tmp_path / "empty.bin"
    m.Graph().save(str(p))
    assert p.read_bytes() == bytes(12)
    assert capfd.readouterr().out == "Graph Saving done\n"
    g = m.Graph(str(p))
    assert capfd.readouterr().out == "Graph Loding done\n"
    g.save(str(p))
    assert p.read_bytes() == bytes(12)


def test_flat_graph_layout(tmp_path, rng):
    rows = rng.integers(-1, 1000, size=(1000, 32))
    src, out = roundtrip(tmp_path, "flat", rows=rows, eps=[3, 1, 4])
    assert len(out) == 128_024
    assert out == src
    parsed = read_graph_file(tmp_path / "flat.out")
    assert parsed["eps"].tolist() == [3, 1, 4] and (parsed["rows"] == rows).all() and parsed["upper"] is None


def test_upper_levels_round_trip(tmp_path):
    rows = np.array([[1, 2, -1, -1], [0, -1, -1, -1], [0, 1, -1, -1]])
    # node 0: two levels of K=2, node 1: none (a single count 0), node 2: one level
    lists = [[1, 2, 2, -1], [], [0, -1]]
    src, out = roundtrip(tmp_path, "upper", rows=rows, upper=(2, 0, lists))
    assert out == src
    parsed = read_graph_file(tmp_path / "upper.out")["upper"]
    assert parsed["K"] == 2 and parsed["ep"] == 0
    assert [lst.tolist() for lst in parsed["lists"]] == lists


def test_load_replaces_layers_and_copies_are_independent(tmp_path):
    rows = np.array([[1, -1], [0, -1]])
    write_graph_file(tmp_path / "h.bin", rows=rows, upper=(1, 1, [[], [0]]))
    write_graph_file(tmp_path / "f.bin", rows=rows, eps=[0])
    g = m.Graph(str(tmp_path / "h.bin"))
    snapshot = copy.copy(g)
    g.load(str(tmp_path / "f.bin"))
    g.save(str(tmp_path / "g.out"))
    snapshot.save(str(tmp_path / "s.out"))
    assert (tmp_path / "g.out").read_bytes() == (tmp_path / "f.bin").read_bytes()
    assert (tmp_path / "s.out").read_bytes() == (tmp_path / "h.bin").read_bytes()


def i32(*values):
    return np.array(values, dtype="<i4").tobytes()


VALID = i32(1, 0, 2, 2, 1, -1, 0, -1)  # eps [0], N 2, K 2, rows [1,-1], [0,-1]
MALFORMED = {
    "truncated header": VALID[:7],
    "truncated adjacency": VALID[:-4],
    "trailing bytes": VALID + b"\x00\x00",
    "negative neps": i32(-1, 2, 2),
    "huge neps": i32(0x7FFFFFFF, 0, 0),
    "negative N": i32(0, -2, 2),
    "huge N x K": i32(0, 0x7FFFFFFF, 0x7FFFFFFF),
    "entry point out of range": i32(1, 2, 2, 2, 1, -1, 0, -1),
    "slot out of range": i32(0, 2, 2, 1, 5, 0, -1),
    "slot below -1": i32(0, 2, 2, 1, -2, 0, -1),
    "upper N differs": VALID + i32(3, 1, 0, 0, 0),
    "upper K zero with counts": VALID + i32(2, 0, 0, 1, 1, 0),
    "upper count not a multiple of K": VALID + i32(2, 2, 0, 3, 1, 1, 1, 0),
    "upper count beyond file": VALID + i32(2, 2, 0, 0x7FFFFFF0),
    "upper entry out of range": VALID + i32(2, 1, 9, 0, 0),
    "upper id out of range": VALID + i32(2, 1, 0, 1, 7, 0),
    "short upper header": VALID + i32(2),
}


@pytest.mark.parametrize("case", sorted(MALFORMED))
def test_malformed_files_are_refused_and_leave_the_graph(tmp_path, capfd, case):
    good = tmp_path / "good.bin"
    good.write_bytes(VALID)
    bad = tmp_path / "bad.bin"
    bad.write_bytes(MALFORMED[case])
    g = m.Graph(str(good))
    capfd.readouterr()
    with pytest.raises(ValueError, match="graph file"):
        g.load(str(bad))
    assert "Loding" not in capfd.readouterr().out
    g.save(str(tmp_path / "after.bin"))
    assert (tmp_path / "after.bin").read_bytes() == VALID


def test_missing_file_and_unwritable_target_raise_oserror(tmp_path, capfd):
    with pytest.raises(OSError, match="cannot open"):
        m.Graph(str(tmp_path / "missing.bin"))
    with pytest.raises(OSError):
        m.Graph().save(str(tmp_path / "no-such-dir" / "g.bin"))
    with pytest.raises(OSError):
        m.Graph(str(tmp_path))  # a directory is not a graph file
    out = capfd.readouterr().out
    assert "done" not in out


def test_failed_save_keeps_existing_file(tmp_path):
    # The child may write at most 64 KiB per file, so saving a 400 KB graph fails mid-write.
    target = tmp_path / "keep.bin"
    write_graph_file(target, rows=np.zeros((4, 4), dtype=np.int32), eps=[0])
    before = target.read_bytes()
    big = tmp_path / "big.bin"
    write_graph_file(big, rows=np.full((1000, 100), -1, dtype=np.int32), eps=[0])
    script = textwrap.dedent(f"""
        import resource, signal
        import lumek_cpp_module as m
        g = m.Graph({str(big)!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        try:
            g.save({str(target)!r})
        except OSError as e:
            print("OSError", e)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ.copy())
    assert "OSError" in proc.stdout and "Saving done" not in proc.stdout, proc.stdout + proc.stderr
    assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.bin", "keep.bin"]


def test_save_overwrites_existing_file(tmp_path):
    p = tmp_path / "g.bin"
    p.write_bytes(b"x" * 1000)
    m.Graph().save(str(p))
    assert p.read_bytes() == bytes(12)


def test_random_corruptions_never_crash(tmp_path):
    # Truncations, flipped bytes and trailing garbage of a valid hierarchical graph file: each
    # load either succeeds with a searchable graph or is refused with a Python exception.
    rng = np.random.default_rng(7)
    rows = rng.integers(-1, 50, size=(50, 8))
    lists = [rng.integers(-1, 50, size=4 * int(rng.integers(0, 3))) for _ in range(50)]
    write_graph_file(tmp_path / "v.bin", rows=rows, eps=[1, 2], upper=(4, 3, lists))
    good = (tmp_path / "v.bin").read_bytes()
    data = rng.standard_normal((50, 4)).astype(np.float32)
    path = tmp_path / "f.bin"
    loaded = 0
    for _ in range(400):
        b = bytearray(good)
        kind = rng.integers(0, 3)
        if kind == 0:
            b = b[: rng.integers(0, len(b))]
        for _ in range(rng.integers(1, 4)):
            if b:
                b[rng.integers(0, len(b))] = rng.integers(0, 256)
        if kind == 1:
            b += rng.integers(0, 256, size=rng.integers(1, 20)).astype(np.uint8).tobytes()
        path.write_bytes(bytes(b))
        g = m.Graph()
        try:
            g.load(str(path))
        except (ValueError, OSError):
            continue
        loaded += 1
        try:
            s = m.Searcher(g, data, "L2", 0)  # may refuse, e.g. a graph left without entry points
        except ValueError:
            continue
        s.set_ef(8)
        ids = s.batch_search(data[:3], 5)
        assert ((ids >= -1) & (ids < 50)).all()
    assert loaded > 0


def make_link_cases(tmp_path):
    """(case, path to save through, file that must receive the graph, links that must stay links)."""
    (tmp_path / "sub").mkdir()
    real = tmp_path / "sub" / "real.bin"
    real.write_bytes(b"old")
    cases = {}
    (tmp_path / "abs.lnk").symlink_to(real)
    cases["absolute link"] = (tmp_path / "abs.lnk", real, [tmp_path / "abs.lnk"])
    (tmp_path / "sub" / "rel.lnk").symlink_to("real.bin")  # relative to the link's directory
    cases["relative link"] = (tmp_path / "sub" / "rel.lnk", real, [tmp_path / "sub" / "rel.lnk"])
    (tmp_path / "chain.lnk").symlink_to(tmp_path / "abs.lnk")
    cases["chain of links"] = (tmp_path / "chain.lnk", real, [tmp_path / "chain.lnk", tmp_path / "abs.lnk"])
    (tmp_path / "dangling.lnk").symlink_to("sub/new.bin")
    cases["dangling link"] = (tmp_path / "dangling.lnk", tmp_path / "sub" / "new.bin", [tmp_path / "dangling.lnk"])
    return cases


@pytest.mark.parametrize("case", ["absolute link", "relative link", "chain of links", "dangling link"])
def test_save_through_a_symlink_replaces_its_target(tmp_path, case):
    path, target, links = make_link_cases(tmp_path)[case]
    before = {p: os.readlink(p) for p in links}
    m.Graph().save(str(path))
    assert target.read_bytes() == bytes(12) and not target.is_symlink()
    assert {p: os.readlink(p) for p in links} == before
    # No temporary file is left anywhere.
    assert not [p for p in tmp_path.rglob("*") if ".tmp" in p.name]


def make_special(tmp_path, kind):
    p = tmp_path / kind
    if kind == "directory":
        p.mkdir()
    elif kind == "fifo":
        os.mkfifo(p)
    elif kind == "socket":
        import socket

        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(p))
        sock.close()
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("creating a device node needs root")
        import stat

        os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # like /dev/null
    elif kind == "link to fifo":
        os.mkfifo(tmp_path / "target.fifo")
        p.symlink_to(tmp_path / "target.fifo")
    return p


SPECIAL = ["directory", "fifo", "socket", "device", "link to fifo"]


@pytest.mark.parametrize("kind", SPECIAL)
def test_save_refuses_to_replace_what_is_not_a_regular_file(tmp_path, capfd, kind):
    p = make_special(tmp_path, kind)
    before = os.lstat(p)
    with pytest.raises(OSError, match="not a regular file"):
        m.Graph().save(str(p))
    after = os.lstat(p)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert "Saving done" not in capfd.readouterr().out
    assert not [q for q in tmp_path.rglob("*") if ".tmp" in q.name]


LOAD_CHILD = """
import sys
import lumek_cpp_module as m
try:
    m.Graph(sys.argv[1])
    print("RESULT loaded")
except OSError as e:
    print("RESULT OSError", e)
"""


@pytest.mark.parametrize("kind", SPECIAL)
def test_load_refuses_what_is_not_a_regular_file_without_blocking(tmp_path, run_child, kind):
    # In a child with a timeout: opening a FIFO for reading must not wait for a writer.
    p = make_special(tmp_path, kind)
    proc = run_child(LOAD_CHILD, p, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines()[-1].startswith("RESULT OSError"), proc.stdout


def test_save_keeps_the_permissions_of_the_replaced_file(tmp_path):
    p = tmp_path / "g.bin"
    p.write_bytes(b"x")
    os.chmod(p, 0o640)
    m.Graph().save(str(p))
    assert p.read_bytes() == bytes(12) and (os.stat(p).st_mode & 0o777) == 0o640


# (case, call on (graph, path of an existing graph file))
NUL_PATHS = [
    ("save", lambda g, p: g.save(p + "\0.bak")),
    ("save beside", lambda g, p: g.save(p[:-1] + "\0" + p[-1])),
    ("load", lambda g, p: g.load(p + "\0x")),
    ("constructor", lambda g, p: m.Graph(p + "\0")),
]


@pytest.mark.parametrize("call", [c[1] for c in NUL_PATHS], ids=[c[0] for c in NUL_PATHS])
def test_paths_with_a_nul_byte_are_refused(tmp_path, capfd, call):
    real = tmp_path / "real.g"
    write_graph_file(real, rows=np.array([[1], [0]]), eps=[0])
    before = real.read_bytes()
    g = m.Graph()
    capfd.readouterr()
    with pytest.raises(ValueError, match="embedded null byte"):
        call(g, str(real))
    assert real.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["real.g"]
    assert "done" not in capfd.readouterr().out


COUNT_CHILD = """
import sys
import lumek_cpp_module as m
try:
    m.Graph(sys.argv[1])
    print("RESULT loaded")
except ValueError as e:
    print("RESULT ValueError", e)
"""

# Tiny files whose counts would make a trusting reader allocate gigabytes.
HUGE_COUNTS = {
    "2^27 nodes of width 0 with upper levels": i32(0, 2**27, 0, 2**27, 0, 0),
    "2^31-1 nodes of width 0 with upper levels": i32(0, 2**31 - 1, 0, 2**31 - 1, 1, 0),
    "2^31-1 nodes, upper header then one count": i32(0, 2**31 - 1, 0, 2**31 - 1, 1, 0, 0),
    "huge entry-point count": i32(2**31 - 1, 0, 0, 0),
}


@pytest.mark.parametrize("case", sorted(HUGE_COUNTS))
def test_counts_are_checked_against_the_file_before_allocating(tmp_path, run_child, case):
    p = tmp_path / "tiny.bin"
    p.write_bytes(HUGE_COUNTS[case])
    proc = run_child(COUNT_CHILD, p, mem_gib=1, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines()[-1].startswith("RESULT ValueError graph file"), proc.stdout
