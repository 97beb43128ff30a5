"""Code-store size and encoding cost of the quantizers.

Run: PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_quant.py

1. Bytes per base vector of each level's code store, against FP32 (MNIST dimension, 784).
2. Encoding 400,000 x 128 random vectors: SQ8 symmetric (pooled) against SQ8 (one thread),
   timed as the construction of a searcher over a one-node graph.

Recall against queries per second for every level is measured by lumek-bench:
`python bench/presets.py quant`.
"""
import os
import tempfile

import numpy as np

import lumek_cpp_module as m
from lumek import write_graph_file

from bench_common import best_of  # this folder is on the path when the script runs

LEVELS = {0: "FP32", 1: "SQ8", 2: "SQ4", 3: "SQ8S"}
DIM = 784


def code_bytes(level, dim):
    """Bytes per vector of the store the walk reads, and of everything the quantizer keeps."""
    a16 = (dim + 15) // 16 * 16
    a128 = (dim + 127) // 128 * 128
    walk = {0: a16 * 4, 1: a16, 2: a128 // 2, 3: a16}[level]
    kept = walk + (a16 * 4 if level == 2 else 0)  # SQ4 also keeps the float copy for re-ordering
    return walk, kept


def main():
    dim = DIM
    fp32_walk, _ = code_bytes(0, dim)
    print(f"Code store per vector (dim {dim}), ratio to FP32's {fp32_walk} bytes:")
    for level, name in LEVELS.items():
        walk, kept = code_bytes(level, dim)
        print(f"  {name:5s} walk reads {walk:5d} B ({walk / fp32_walk:.3f}x), quantizer keeps {kept:5d} B "
              f"({kept / fp32_walk:.3f}x)")

    rng = np.random.default_rng(0)
    big = rng.standard_normal((400_000, 128)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        one = os.path.join(tmp, "one.graph")
        write_graph_file(one, np.full((1, 1), -1, np.int32), eps=[0])
        trivial = m.Graph(one)
        enc = {level: best_of(lambda: m.Searcher(trivial, big, "L2", level), 3)[0] for level in (1, 3)}
    print(f"\nEncoding 400,000 x 128 (searcher construction, best of 3): SQ8 {enc[1]:.3f} s, "
          f"SQ8S {enc[3]:.3f} s on a 32-worker pool ({os.cpu_count()} CPUs); SQ8S/SQ8 time ratio "
          f"{enc[3] / enc[1]:.2f}")


if __name__ == "__main__":
    main()
