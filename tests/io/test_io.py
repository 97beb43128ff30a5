import importlib.util
import os
import stat
import struct
import sys
import tracemalloc

import numpy as np
import pytest

from lumek import io as lio
from lumek.io import MalformedFileError

ROW_FORMATS = {
    ".fvecs": np.float32, ".ivecs": np.int32, ".bvecs": np.uint8,
    ".fbin": np.float32, ".u8bin": np.uint8, ".i8bin": np.int8, ".ibin": np.int32,
    ".npy": np.float32,
}


def sample(dtype, rng, n=37, dim=5):
    if np.dtype(dtype).kind == "f":
        return rng.standard_normal((n, dim)).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=(n, dim), endpoint=True).astype(dtype)


@pytest.mark.parametrize("suffix", ROW_FORMATS)
def test_round_trip_every_row_format(tmp_path, rng, suffix):
    data = sample(ROW_FORMATS[suffix], rng)
    path = tmp_path / f"x{suffix}"
    lio.write_vectors(path, data)
    whole = lio.read_vectors(path)
    assert whole.dtype == data.dtype and whole.shape == data.shape and np.array_equal(whole, data)
    assert whole.flags.c_contiguous and whole.flags.writeable
    for start, count in [(0, 1), (5, 10), (36, 1), (30, None), (37, 0), (37, None)]:
        stop = 37 if count is None else start + count
        part = lio.read_vectors(path, start, count)
        assert part.shape == (stop - start, 5) and np.array_equal(part, data[start:stop])
        view = lio.read_vectors(path, start, count, mmap=True)
        assert np.array_equal(view, data[start:stop]) and not view.flags.writeable


@pytest.mark.parametrize("suffix", [".fvecs", ".bvecs", ".fbin", ".ibin", ".npy"])
def test_a_row_range_reads_only_its_rows(tmp_path, rng, suffix):
    # 4 MiB-ish file; ten rows from the middle must not allocate anything near its size.
    data = sample(ROW_FORMATS[suffix], rng, n=64_000, dim=16)
    path = tmp_path / f"big{suffix}"
    lio.write_vectors(path, data)
    assert os.path.getsize(path) > 1 << 20
    tracemalloc.start()
    try:
        part = lio.read_vectors(path, 31_000, 10)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert np.array_equal(part, data[31_000:31_010])
    assert peak < 64 << 10


@pytest.mark.parametrize("suffix, array, expected", [
    (".fvecs", np.array([[1.0, 2.0], [3.0, 4.0]]), struct.pack("<i2f", 2, 1, 2) + struct.pack("<i2f", 2, 3, 4)),
    (".ivecs", np.array([[7, -1, 3]]), struct.pack("<i3i", 3, 7, -1, 3)),
    (".bvecs", np.array([[0, 255]]), struct.pack("<i", 2) + bytes([0, 255])),
    (".fbin", np.array([[0.5], [2.0]], np.float32), struct.pack("<II2f", 2, 1, 0.5, 2.0)),
    (".u8bin", np.array([[1, 2, 3]]), struct.pack("<II", 1, 3) + bytes([1, 2, 3])),
    (".i8bin", np.array([[-128, 127]]), struct.pack("<II2b", 1, 2, -128, 127)),
    (".ibin", np.array([[5, 6], [7, 8]]), struct.pack("<II4i", 2, 2, 5, 6, 7, 8)),
])
def test_byte_layout_matches_the_format(tmp_path, suffix, array, expected):
    path = tmp_path / f"x{suffix}"
    lio.write_vectors(path, array)
    assert path.read_bytes() == expected
    assert np.array_equal(lio.read_vectors(path), array)


def test_empty_files(tmp_path):
    lio.write_vecs(tmp_path / "e.fvecs", np.zeros((0, 3), np.float32))
    assert (tmp_path / "e.fvecs").read_bytes() == b""
    assert lio.read_vecs(tmp_path / "e.fvecs").shape == (0, 0)
    lio.write_bin(tmp_path / "e.fbin", np.zeros((0, 3), np.float32))
    assert lio.read_bin(tmp_path / "e.fbin").shape == (0, 3)
    lio.write_npy(tmp_path / "e.npy", np.zeros((0, 3), np.float32))
    assert lio.read_npy(tmp_path / "e.npy", mmap=True).shape == (0, 3)


def test_fortran_order_and_big_endian_npy(tmp_path, rng):
    data = rng.standard_normal((20, 6))
    np.save(tmp_path / "f.npy", np.asfortranarray(data))
    assert np.array_equal(lio.read_npy(tmp_path / "f.npy", 3, 4), data[3:7])
    np.save(tmp_path / "b.npy", data.astype(">f4"))
    got = lio.read_npy(tmp_path / "b.npy", 2, 5)
    assert got.dtype == np.float32 and got.dtype.isnative and np.array_equal(got, data[2:7].astype(np.float32))


# --------------------------------------------------------------------------- malformed files

def vecs_rows(*dims, fmt="f"):
    return b"".join(struct.pack(f"<i{d}{fmt}", d, *range(d)) for d in dims)


def bin_file(n, dim, rows, fmt="f"):
    return struct.pack("<II", n, dim) + struct.pack(f"<{rows * dim}{fmt}", *range(rows * dim))


def npy_bytes(tmp_path, array):
    np.save(tmp_path / "src.npy", array)
    return (tmp_path / "src.npy").read_bytes()


NPY_HEADER = 128  # np.save pads the version 1.0 header of a small array to 128 bytes

MALFORMED = [
    # name, suffix, content (bytes or fn(tmp_path) -> bytes), byte offset, words in the message
    ("dimension changes, size not whole rows", ".fvecs", vecs_rows(4, 4, 3, 4), 40, "row 2 has dimension 3"),
    ("dimension changes, size whole rows", ".fvecs", vecs_rows(4, 4, 5, 3), 40, "row 2 has dimension 5"),
    ("truncated last row", ".fvecs", vecs_rows(4, 4, 4)[:-7], 40, "truncated last row"),
    ("truncated first row", ".ivecs", vecs_rows(4, fmt="i")[:-1], 0, "truncated first row"),
    ("negative dimension", ".fvecs", struct.pack("<i4f", -4, 1, 2, 3, 4), 0, "dimension field holds -4"),
    ("zero dimension", ".bvecs", struct.pack("<i", 0) * 3, 0, "dimension field holds 0"),
    ("shorter than a dimension field", ".fvecs", b"\x04\x00", 0, "too few"),
    ("bvecs cut in its last row", ".bvecs", vecs_rows(3, 3, fmt="B") + b"\x03\x00\x00\x00\x01", 14,
     "truncated last row"),
    ("count above the rows, cut in a row", ".fbin", bin_file(5, 4, 3) + b"\x00" * 6, 56, "truncated last row"),
    ("count above the rows, cut between rows", ".fbin", bin_file(5, 4, 3), 56, "ends after row 3"),
    ("count below the rows", ".ibin", bin_file(2, 4, 3, "i"), 40, "16 more bytes follow"),
    ("header cut", ".u8bin", b"\x01\x00\x00\x00\x04", 0, "8-byte header"),
    ("rows of dimension 0", ".i8bin", struct.pack("<II", 3, 0), 4, "dimension 0"),
    ("npy cut in a row", ".npy", lambda t: npy_bytes(t, np.ones((4, 3), np.float32))[:-5], NPY_HEADER + 36,
     "truncated last row"),
    ("npy with trailing bytes", ".npy", lambda t: npy_bytes(t, np.ones((4, 3), np.float32)) + b"xx",
     NPY_HEADER + 48, "2 more bytes follow"),
    ("npy without a header", ".npy", b"\x93NUMPZ\x01\x00" + b"\x00" * 40, 0, "not a readable .npy header"),
]


@pytest.mark.parametrize("name, suffix, content, offset, words", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_files_name_the_file_and_offset(tmp_path, name, suffix, content, offset, words):
    path = tmp_path / f"bad{suffix}"
    path.write_bytes(content(tmp_path) if callable(content) else content)
    with pytest.raises(MalformedFileError) as info:
        lio.read_vectors(path)
    err = info.value
    assert isinstance(err, ValueError)
    assert err.path == str(path) and err.offset == offset
    assert str(path) in str(err) and f"at byte {offset}" in str(err) and words in str(err)


def test_a_changed_dimension_inside_the_range_is_found_on_the_mapped_path(tmp_path):
    path = tmp_path / "x.fvecs"
    path.write_bytes(vecs_rows(4, 4, 5, 3, 4))  # 5 rows of 20 bytes, row 2 claims 5
    assert lio.read_vecs(path, 0, 2, mmap=True).shape == (2, 4)  # rows before the fault still read
    with pytest.raises(MalformedFileError, match="row 2 has dimension 5") as info:
        lio.read_vecs(path, 1, 3, mmap=True)
    assert info.value.offset == 40


@pytest.mark.parametrize("start, count, exc", [
    (-1, None, ValueError), (0, -1, ValueError), (5, 6, IndexError), (11, None, IndexError),
    (1.5, None, TypeError), (0, 2.0, TypeError),
])
@pytest.mark.parametrize("suffix", [".fvecs", ".fbin", ".npy"])
def test_bad_row_ranges(tmp_path, rng, suffix, start, count, exc):
    path = tmp_path / f"x{suffix}"
    lio.write_vectors(path, sample(np.float32, rng, n=10))
    with pytest.raises(exc):
        lio.read_vectors(path, start, count)


def test_npy_of_the_wrong_kind(tmp_path):
    np.save(tmp_path / "one.npy", np.arange(5.0))
    with pytest.raises(ValueError, match="2-D"):
        lio.read_npy(tmp_path / "one.npy")
    np.save(tmp_path / "obj.npy", np.array([[1, "a"]], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="Python objects"):
        lio.read_npy(tmp_path / "obj.npy")


# ------------------------------------------------------------------------------------ writers

@pytest.mark.parametrize("suffix, array, exc, words", [
    (".bvecs", [[0, 256]], ValueError, "do not fit uint8"),
    (".u8bin", [[-1, 3]], ValueError, "do not fit uint8"),
    (".i8bin", [[128]], ValueError, "do not fit int8"),
    (".ivecs", [[1.5, 2.0]], ValueError, "fractional"),
    (".ibin", [[np.nan]], ValueError, "NaN"),
    (".fvecs", [1.0, 2.0], ValueError, "2-D"),
    (".fbin", [["a"]], TypeError, "numeric"),
    (".fvecs", np.zeros((2, 0)), ValueError, "dimension between 1"),
    (".txt", [[1.0]], ValueError, "suffix"),
])
def test_writers_refuse_what_the_format_cannot_hold(tmp_path, suffix, array, exc, words):
    path = tmp_path / f"w{suffix}"
    with pytest.raises(exc, match=words):
        lio.write_vectors(path, array)
    assert not path.exists()


def test_integer_formats_take_exact_floats(tmp_path):
    lio.write_vecs(tmp_path / "x.bvecs", np.array([[0.0, 255.0]]))
    assert lio.read_vecs(tmp_path / "x.bvecs").tolist() == [[0, 255]]


@pytest.mark.parametrize("suffix", [".fvecs", ".fbin", ".npy"])
def test_a_failed_write_leaves_the_old_file(tmp_path, rng, monkeypatch, suffix):
    path = tmp_path / f"keep{suffix}"
    old = sample(np.float32, rng, n=4)
    lio.write_vectors(path, old)
    before = path.read_bytes()

    def fail(f, *args, **kwargs):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(lio, "_write_blocks", fail)
    monkeypatch.setattr(np, "save", lambda f, *a, **k: fail(f))
    with pytest.raises(OSError, match="disk full"):
        lio.write_vectors(path, sample(np.float32, rng, n=9))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == [path.name]


# --------------------------------------------------------------------------------------- HDF5

needs_h5py = pytest.mark.skipif(importlib.util.find_spec("h5py") is None, reason="h5py is not installed")


@needs_h5py
def test_hdf5_round_trip_and_train_range(tmp_path, rng):
    train, test = sample(np.float32, rng, 50, 8), sample(np.float32, rng, 6, 8)
    neighbors = rng.integers(0, 50, (6, 10)).astype(np.int32)
    distances = rng.random((6, 10)).astype(np.float32)
    path = tmp_path / "a.hdf5"
    lio.write_hdf5(path, train, test, neighbors, distances, metric="angular")
    got = lio.read_hdf5(path)
    assert got["metric"] == "angular"
    for name, a in [("train", train), ("test", test), ("neighbors", neighbors), ("distances", distances)]:
        assert got[name].dtype == a.dtype and np.array_equal(got[name], a)
    assert np.array_equal(lio.read_hdf5(path, 10, 5)["train"], train[10:15])
    lio.write_hdf5(path, train, test, metric="dot")
    got = lio.read_hdf5(path)
    assert got["metric"] == "dot" and got["neighbors"] is None and got["distances"] is None


def make_h5(path, drop=(), distance="euclidean", **override):
    import h5py

    items = {"train": np.zeros((5, 3), np.float32), "test": np.zeros((2, 3), np.float32),
             "neighbors": np.zeros((2, 4), np.int32), "distances": np.zeros((2, 4), np.float32)}
    items.update(override)
    with h5py.File(path, "w") as f:
        if "distance" not in drop:
            f.attrs["distance"] = distance
        for name, a in items.items():
            if name not in drop:
                f.create_dataset(name, data=a)


@pytest.mark.parametrize("drop, override, words", [
    (("test",), {}, "no 'test' dataset"),
    ((), {"test": np.zeros((2, 4), np.float32)}, "dimension 3, 'test' rows 4"),
    ((), {"train": np.zeros(5, np.float32)}, "expected 2-D"),
    ((), {"neighbors": np.zeros((3, 4), np.int32)}, "one row per query"),
    ((), {"distances": np.zeros((2, 5), np.float32)}, "'distances' has shape (2, 5)"),
    (("distance",), {}, "attribute 'distance' is None"),
    ((), {"distance": "hamming"}, "'hamming'"),
])
@needs_h5py
def test_malformed_hdf5(tmp_path, drop, override, words):
    path = tmp_path / "bad.hdf5"
    make_h5(path, drop, **override)
    with pytest.raises(MalformedFileError) as info:
        lio.read_hdf5(path)
    assert str(path) in str(info.value) and words in str(info.value)


@needs_h5py
def test_not_an_hdf5_file(tmp_path):
    path = tmp_path / "plain.hdf5"
    path.write_bytes(b"not hdf5 at all")
    with pytest.raises(MalformedFileError, match="not a readable HDF5 file"):
        lio.read_hdf5(path)
    with pytest.raises(FileNotFoundError):
        lio.read_hdf5(tmp_path / "missing.hdf5")


def test_missing_h5py_says_how_to_install(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "h5py", None)
    with pytest.raises(ImportError, match="pip install h5py"):
        lio.read_hdf5(tmp_path / "x.hdf5")


def test_written_files_get_the_usual_permissions(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    for name in ("x.fvecs", "x.ibin", "x.npy"):
        lio.write_vectors(tmp_path / name, np.zeros((1, 1), np.int32))
        assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == stat.S_IMODE(os.stat(plain).st_mode)
