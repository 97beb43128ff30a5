"""What a searcher and a graph say they hold (memory_bytes) against the C allocator's own count of
the bytes their construction left allocated."""
import ctypes
import gc

import numpy as np
import pytest

import lumek_cpp_module as m
from lumek.datasets import clustered

MIB = 2**20


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def _heap_counter():
    """Bytes the C allocator has handed out and not taken back, or None where it cannot say (no
    mallinfo2, or an allocator that a sanitizer replaced and that it does not see)."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2

    def live():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    before = live()
    probe = np.ones(4 * MIB, np.uint8)
    seen = live() - before
    del probe
    return live if seen >= 4 * MIB else None


HEAP = _heap_counter()
needs_heap = pytest.mark.skipif(HEAP is None, reason="the C allocator's counts are not available here")


def held(make):
    """(what the object says it holds, what its construction left allocated). Garbage left by
    earlier tests is freed first, so that little else is freed meanwhile."""
    gc.collect()
    before = HEAP()
    obj = make()
    grown = HEAP() - before
    return obj.memory_bytes, grown, obj


@pytest.fixture(scope="module")
def data(mnist_split):
    digits = np.ascontiguousarray(mnist_split[0][:3000])  # whole bytes: level 4 keeps a byte copy
    spread = clustered(3000, 32, clusters=16, seed=1, centres_seed=3)  # several coarse cells
    m.set_omp_num_threads(2)
    graphs = {(name, graph): m.Index(graph, d.shape[1], "L2", 16, 100).build(d)
              for name, d in (("digits", digits), ("clustered", spread)) for graph in ("HNSW", "NSG")}
    return {"digits": digits, "halved digits": digits * np.float32(0.37), "clustered": spread}, graphs


@needs_heap
@pytest.mark.parametrize("rows, graph, level, kwargs", [
    *[("digits", graph, level, {}) for graph in ("HNSW", "NSG") for level in range(5)],
    ("halved digits", "HNSW", 4, {}),  # a float copy
    ("digits", "NSG", 4, {"entry_points": 32}),
    ("digits", "NSG", 4, {"subspaces": 32}),
    ("clustered", "HNSW", 4, {}),
    ("clustered", "NSG", 4, {}),
])
def test_a_searcher_counts_what_it_holds(data, rows, graph, level, kwargs):
    sets, graphs = data
    base = sets[rows]
    g = graphs[("clustered" if rows == "clustered" else "digits", graph)]
    said, grown, searcher = held(lambda: m.Searcher(g, base, "L2", level, **kwargs))
    # The allocator may keep up to one alignment of a 2 MiB-aligned store it maps on top of it.
    assert grown - 2.1 * MIB - 0.01 * grown <= said <= grown + 256 * 1024, (said, grown)
    # Searching allocates only per-thread scratch, which is not counted.
    searcher.set_ef(32)
    searcher.batch_search(base[:50], 10, 1)
    assert searcher.memory_bytes == said


def test_the_level_4_blocks_grow_with_the_codes_they_hold(data):
    # Each slot of a node's block holds half a byte per sub-space: twice the sub-spaces, about
    # twice the block bytes, however the rest is counted.
    sets, graphs = data
    base, g = sets["digits"], graphs[("digits", "NSG")]
    sizes = {n: m.Searcher(g, base, "L2", 4, subspaces=n).memory_bytes for n in (32, 64, 128)}
    slots = 3000 * 16  # NSG M16 rows, one group of 16 each
    for low, high in ((32, 64), (64, 128)):
        grew = sizes[high] - sizes[low]
        assert slots * (high - low) / 2 - 2.1 * MIB <= grew <= slots * (high - low) / 2 + 3000 * (high - low) + 2.1 * MIB


@needs_heap
def test_a_graph_counts_its_rows_and_upper_levels(data, tmp_path):
    _, graphs = data
    for graph in ("HNSW", "NSG"):
        path = tmp_path / f"{graph}.lkg"
        graphs[("digits", graph)].save(str(path))
        said, grown, _ = held(lambda: m.Graph(str(path)))
        assert grown - 2.1 * MIB <= said <= grown + 256 * 1024, (graph, said, grown)
    assert m.Graph().memory_bytes == 0
