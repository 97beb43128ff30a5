"""Writes valid graph files of every shape into a directory: the seed corpus of the graph-file
fuzz target (scripts/fuzz.sh). Shapes: empty, flat (entry points, rows ending in empty slots,
full rows, zero-width rows) and hierarchical (upper levels of several heights, nodes with none,
with and without entry points)."""
import importlib.util
import sys
from pathlib import Path

import numpy as np

# The package's graph-file writer, loaded on its own: the fuzz build has no native module to
# satisfy the package's import.
_spec = importlib.util.spec_from_file_location(
    "lumek_datasets", Path(__file__).resolve().parents[2] / "python" / "lumek" / "datasets.py")
_datasets = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_datasets)
write_graph_file = _datasets.write_graph_file


def random_rows(rng, n, k, fill):
    """n x k rows of ids in [0, n); each row keeps `fill` of its slots (at most), then -1s."""
    rows = np.full((n, k), -1, dtype=np.int64)
    for i in range(n):
        m = int(rng.integers(0, fill + 1))
        rows[i, :m] = rng.integers(0, n, size=m)
    return rows


def upper_levels(rng, n, k, top):
    """(K, ep, lists): node levels drawn geometrically up to `top`, the highest node as entry."""
    levels = np.minimum(rng.geometric(0.5, size=n) - 1, top)
    lists = []
    for lv in levels:
        lst = np.full(lv * k, -1, dtype=np.int64)
        for level in range(lv):
            m = int(rng.integers(1, k + 1))
            lst[level * k:level * k + m] = rng.integers(0, n, size=m)
        lists.append(lst)
    return k, int(np.argmax(levels)), lists


def seeds(rng):
    yield "empty", dict(rows=np.zeros((0, 0)))
    yield "empty_with_width", dict(rows=np.zeros((0, 8)))
    yield "single_node", dict(rows=np.array([[-1]]), eps=[0])
    yield "zero_width", dict(rows=np.zeros((4, 0)), eps=[0, 2])
    yield "flat_full_rows", dict(rows=rng.integers(0, 30, size=(30, 6)), eps=[0])
    yield "flat_partial_rows", dict(rows=random_rows(rng, 60, 8, 8), eps=[5, 1, 5])
    yield "flat_no_entry_points", dict(rows=random_rows(rng, 20, 4, 4))
    yield "flat_wide", dict(rows=random_rows(rng, 12, 40, 20), eps=[11])
    yield "hier_no_levels", dict(rows=random_rows(rng, 10, 4, 4), upper=(4, 0, [[]] * 10))
    yield "hier_one_node", dict(rows=np.array([[-1, -1]]), upper=(2, 0, [[-1, -1]]))
    yield "hier_small", dict(rows=random_rows(rng, 40, 6, 6), upper=upper_levels(rng, 40, 3, 3))
    yield "hier_tall", dict(rows=random_rows(rng, 80, 8, 8), upper=upper_levels(rng, 80, 4, 6))
    yield "hier_with_entry_points", dict(rows=random_rows(rng, 25, 5, 5), eps=[3, 7],
                                         upper=upper_levels(rng, 25, 2, 2))


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    for name, kw in seeds(rng):
        write_graph_file(out / f"{name}.bin", **kw)


if __name__ == "__main__":
    main(sys.argv[1])
