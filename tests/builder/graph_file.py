"""Reads a saved graph file with NumPy, independently of the module's own loader."""
import numpy as np


def read_graph_file(path):
    """Returns a dict with eps, rows (N x K int32) and, when present, the upper levels:
    layers_n, layers_k, ep, levels (per node) and lists (per node, int32 arrays)."""
    raw = np.fromfile(path, dtype="<i4")
    pos = 0
    neps = int(raw[pos]); pos += 1
    out = {"eps": raw[pos:pos + neps].copy()}
    pos += neps
    n, k = int(raw[pos]), int(raw[pos + 1]); pos += 2
    out["rows"] = raw[pos:pos + n * k].reshape(n, k).copy()
    pos += n * k
    if pos == raw.size:
        return out
    out["layers_n"], out["layers_k"], out["ep"] = (int(v) for v in raw[pos:pos + 3])
    pos += 3
    levels, lists = [], []
    for _ in range(out["layers_n"]):
        count = int(raw[pos]); pos += 1
        lists.append(raw[pos:pos + count].copy())
        levels.append(count // out["layers_k"] if out["layers_k"] else 0)
        pos += count
    assert pos == raw.size, "bytes left after the upper levels"
    out["levels"] = np.array(levels, dtype=np.int64)
    out["lists"] = lists
    return out
