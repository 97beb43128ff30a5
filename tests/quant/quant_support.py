"""Shared pieces of the quantizer tests."""

# Child script: a one-node searcher over one all-ones vector of the given dimension, at the given
# level and metric; prints "RESULT ok [ids]" or "RESULT ValueError <message>".
# Arguments: folder, metric, level, dim.
DIM_CHILD = """
import sys
import numpy as np
import lumek_cpp_module as m
from lumek import write_graph_file
folder, metric, level, dim = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
write_graph_file(folder + "/one.graph", np.array([[-1]], np.int32), eps=[0])
x = np.ones((1, dim), np.float32)
try:
    s = m.Searcher(m.Graph(folder + "/one.graph"), x, metric, level)
    s.set_ef(1)
    print("RESULT ok", s.search(x[0], 1).tolist())
except ValueError as e:
    print("RESULT ValueError", e)
"""
