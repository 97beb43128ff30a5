// Python Graph: holds one lumek::Graph<int> by value; save and load it.
#include "lumek/binding/graph_py.h"

#include "lumek/binding/registry.h"

namespace lumek::py_binding {

// All bindings here run with the interpreter lock held, because none of them releases it, so other
// Python threads wait while a graph file is read or written.
void register_graph(py::module_& m) {
  py::class_<PyGraph>(m, "Graph", "A proximity graph: fixed-width int32 adjacency rows, entry points, optional upper levels.")
      .def(py::init<>(), "An empty graph.")
      .def(py::init([](const std::string& filename) {
             // The file is read into a local first, so when load throws, the exception leaves the
             // factory before any Python object has taken the graph.
             PyGraph g;
             // Same load as the method below, but here there is no earlier content to keep: a
             // failure means that no Graph is created, whereas the method is called on a graph
             // that already exists.
             g.graph.load(filename);
             return g;
           }),
           py::arg("filename"), "Loads a graph file.")
      .def(
          "save", [](const PyGraph& g, const std::string& filename) { g.graph.save(filename); }, py::arg("filename"),
          "Writes the graph file, atomically replacing an existing file (the target of a symbolic link). Raises "
          "OSError on failure or when the path names something other than a regular file, ValueError for a path "
          "holding a NUL byte.")
      .def(
          "load", [](PyGraph& g, const std::string& filename) { g.graph.load(filename); }, py::arg("filename"),
          "Replaces this graph with the content of a graph file. Raises OSError or ValueError and leaves the graph "
          "unchanged if the file is missing or malformed.")
      .def_property_readonly(
          "memory_bytes", [](const PyGraph& g) { return g.graph.memory_bytes(); },
          "Bytes the graph holds: its rows, entry points and upper levels.")
      .def("__copy__", [](const PyGraph& g) { return PyGraph(g); })
      .def(
          "__deepcopy__", [](const PyGraph& g, py::dict) { return PyGraph(g); }, py::arg("memo"));
}

}  // namespace lumek::py_binding
