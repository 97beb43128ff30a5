// Python Index: picks a graph builder by name and turns a NumPy array into a Graph.
#include <memory>
#include <mutex>
#include <string>

#include "lumek/binding/arrays.h"
#include "lumek/binding/graph_py.h"
#include "lumek/binding/hooks_py.h"
#include "lumek/binding/registry.h"
#include "lumek/builder/builder.h"
#include "lumek/common/log.h"
#include "lumek/common/metric.h"

namespace lumek::py_binding {

namespace {

struct PyIndex {
  std::unique_ptr<Builder> builder;
  std::string index_type;
  int dim = 0;
  std::mutex building;

  PyIndex(const std::string& type, int d, const std::string& metric, int M, int L) : index_type(type), dim(d) {
    metric_from_name(metric);
    check(d > 0, "dim must be positive, got %d", d);
    try {
      builder = create_builder(type, d, metric, M, L);
    } catch (const UnsupportedType& e) {
      log_line("%s", e.what());  // the Index exists but cannot build
    }
  }

  // Builds without the interpreter lock; Ctrl-C stops the build, and progress (a callable of
  // (done, total)) hears how far each phase has come. One build at a time per Index.
  PyGraph build(const FloatArray& data, py::object progress) {
    check(builder != nullptr, "Index type [%s] not supported: this Index cannot build", index_type.c_str());
    const Shape s = nonempty_shape_of(data, "data");
    check_dim(s, dim, "data");
    check_finite(data, "data");
    check(progress.is_none() || PyCallable_Check(progress.ptr()), "progress must be None or a callable");
    PyHooks hooks(progress);
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(building);
    builder->Build(const_cast<float*>(data.data()), static_cast<int>(s.n));
    return PyGraph(builder->GetGraph());
  }
};

}  // namespace

void register_index(py::module_& m) {
  py::class_<PyIndex>(m, "Index",
                      "Graph builder chosen by name: \"KNN\" (NN-descent, 64 neighbours per row), \"NSG\" (at most M "
                      "out-edges, search pool L), \"HNSW\" (index M = M // 2, construction pool L) or \"MERGRAPH\" "
                      "(HNSW and NSG rows merged to at most M neighbours; the merge prunes with squared L2 distances "
                      "even for the \"IP\" metric, which ranks neighbours as the inner product does only for "
                      "normalised vectors). metric is \"L2\" or \"IP\".")
      .def(py::init<const std::string&, int, const std::string&, int, int>(), py::arg("index_type"), py::arg("dim"),
           py::arg("metric"), py::arg("M") = 32, py::arg("L") = 300)
      .def("build", &PyIndex::build, py::arg("data"), py::arg("progress") = py::none(),
           "Builds the graph over an (n, dim) array (converted to C-contiguous float32) and returns it as a Graph. "
           "progress: None or a callable(done, total) called now and then during each phase. Ctrl-C stops the "
           "build with KeyboardInterrupt.");
}

}  // namespace lumek::py_binding
