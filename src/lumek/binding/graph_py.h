// The Python Graph's native content, shared by the classes that produce or consume graphs.
#pragma once

#include <pybind11/pybind11.h>

#include "lumek/graph/graph.h"

namespace lumek::py_binding {

namespace py = pybind11;

struct PyGraph {
  Graph<int> graph;
  PyGraph() = default;
  explicit PyGraph(Graph<int>&& g) : graph(std::move(g)) {}
  PyGraph(const PyGraph& other) : graph(other.graph) {}
  PyGraph(PyGraph&&) = default;
};

}  // namespace lumek::py_binding
