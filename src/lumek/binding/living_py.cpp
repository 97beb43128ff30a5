// Python LivingIndex: a built graph that takes insertions and removals while it is searched.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumek/binding/arrays.h"
#include "lumek/binding/graph_py.h"
#include "lumek/binding/hooks_py.h"
#include "lumek/binding/registry.h"
#include "lumek/search/entry_points.h"
#include "lumek/search/living_index.h"

namespace lumek::py_binding {

namespace {

using LabelArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Returns the number of ids once the array is known to be flat and short enough for the int counts
// of LivingIndex. An empty array passes with 0. Duplicate or unknown ids are not looked for here.
int64_t checked_labels(const LabelArray& labels, const char* what) {
  check(labels.ndim() == 1, "%s must be a 1-D array of int64 ids, got %d dimensions", what, static_cast<int>(labels.ndim()));
  check(labels.shape(0) <= INT32_MAX, "%s holds too many ids", what);
  return static_cast<int64_t>(labels.shape(0));
}

// Copies row-major values into a new (n, dim) array: 384 floats with dim 128 give shape (3, 128),
// and an empty vector gives (0, dim). The size of v must be a multiple of dim, since n is rounded
// down while the copy takes the whole vector.
py::array_t<float> float_rows(const std::vector<float>& v, int dim) {
  const py::ssize_t n = static_cast<py::ssize_t>(v.size() / static_cast<size_t>(dim));
  py::array_t<float> out({n, static_cast<py::ssize_t>(dim)});
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(float));
  return out;
}

// Copies into a new 1-D array that owns its memory, so the result outlives the C++ vector. The
// empty case skips memcpy because data() may then be null.
template <class T>
py::array_t<T> flat(const std::vector<T>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
  return out;
}

// Does the Python side of each LivingIndex call: arguments are checked and output arrays allocated
// with the interpreter lock held, the native work runs with it released, and results become Python
// objects once it is held again. There is no mutex in this struct, so calls from several threads
// can reach the index at the same time.
struct PyLiving {
  std::unique_ptr<LivingIndex> index;

  PyLiving(const PyGraph& graph, const FloatArray& data, const LabelArray& labels, const std::string& metric, int level,
           int L, int entry_points) {
    check_entry_point_count(graph.graph, entry_points);
    const Shape s = nonempty_shape_of(data, "data");
    check_finite(data, "data");
    // Labels and rows are paired by position, so a shorter label array would be read past its end.
    check(checked_labels(labels, "labels") == s.n, "labels holds %lld ids for %lld vectors",
          static_cast<long long>(labels.shape(0)), static_cast<long long>(s.n));
    {
      // This block ends the release before PyHooks is constructed below, which needs the
      // interpreter lock.
      py::gil_scoped_release release;
      index = create_living_index(graph.graph, data.data(), static_cast<int>(s.n), static_cast<int>(s.dim),
                                  labels.data(), metric, level, L);
    }
    // With 0 the walks keep the entry points the graph brought along, and no clustering is run.
    if (entry_points > 0) {
      PyHooks hooks;
      py::gil_scoped_release release;
      const int dim = static_cast<int>(s.dim);
      index->AddEntryPoints(choose_entry_points(data.data(), s.n, dim, entry_points, kEntryPointSeed));
    }
  }

  int64_t add(const FloatArray& data, const LabelArray& labels, int num_threads, py::object progress) {
    // A 1-D array counts as one row, so a single vector of dim floats goes with exactly one id.
    const Shape s = nonempty_shape_of(data, "vectors");
    check_dim(s, index->dim(), "vectors");
    check_finite(data, "vectors");
    check(checked_labels(labels, "ids") == s.n, "ids holds %lld ids for %lld vectors",
          static_cast<long long>(labels.shape(0)), static_cast<long long>(s.n));
    // Checked but not applied: the count is handed to Add, and this method leaves the thread's
    // OpenMP default alone.
    check_num_threads(num_threads);
    // Refused here because poll would otherwise find out only in the middle of the insertions that
    // it cannot call the object.
    check(progress.is_none() || PyCallable_Check(progress.ptr()), "progress must be None or a callable");
    // Declared before the release so that it is destroyed after it: dropping the reference to
    // progress needs the interpreter lock back.
    PyHooks hooks(progress);
    py::gil_scoped_release release;
    return index->Add(data.data(), static_cast<int>(s.n), labels.data(), num_threads);
  }

  // The cast to int cannot overflow, because checked_labels has bounded the length by INT32_MAX.
  // An empty array is passed on with n = 0.
  void remove(const LabelArray& labels) {
    const int64_t n = checked_labels(labels, "ids");
    py::gil_scoped_release release;
    index->Remove(labels.data(), static_cast<int>(n));
  }

  // No PyHooks is made, so this call neither reports progress nor has a poll that could stop it
  // half way.
  void compact() {
    py::gil_scoped_release release;
    index->Compact();
  }

  py::tuple search(const FloatArray& queries, int k, int ef, int rerank, int num_threads,
                   const std::optional<LabelArray>& allow) const {
    const Shape s = nonempty_shape_of(queries, "queries");
    check_dim(s, index->dim(), "queries");
    check_finite(queries, "queries");
    check_num_threads(num_threads);
    check(ef >= 1 && k >= 1 && k <= ef, "need 1 <= k <= ef, got k = %d, ef = %d", k, ef);
    // The k results carry exact distances, so at least k candidates must be re-ranked: with k = 10
    // and ef = 100, rerank may be 10 to 100.
    check(rerank >= k && rerank <= ef, "rerank must be between k = %d and ef = %d, got %d", k, ef, rerank);
    // Called for its checks alone; the count is read from the shape again below.
    if (allow) checked_labels(*allow, "allow");
    // Both arrays are created, and their raw pointers taken, while the interpreter lock is held;
    // Search then fills n * k places in each through the pointers.
    py::array_t<float> dists({static_cast<py::ssize_t>(s.n), static_cast<py::ssize_t>(k)});
    py::array_t<int64_t> labels({static_cast<py::ssize_t>(s.n), static_cast<py::ssize_t>(k)});
    float* d = dists.mutable_data();
    int64_t* l = labels.mutable_data();
    {
      PyHooks hooks;
      py::gil_scoped_release release;
      // None becomes a null pointer with count 0. An empty allow array has count 0 as well, so the
      // pointer is what tells "no filter" from "nothing allowed".
      index->Search(queries.data(), s.n, k, ef, rerank, num_threads, allow ? allow->data() : nullptr,
                    allow ? static_cast<int64_t>(allow->shape(0)) : 0, d, l);
    }
    return py::make_tuple(dists, labels);
  }

  py::object live_items(bool with_vectors) const {
    std::vector<int64_t> labels;
    std::vector<float> vectors;
    {
      py::gil_scoped_release release;
      // Labels and vectors are asked for in one call, since a change between two calls could leave
      // the rows out of step. A null pointer skips the vectors.
      index->LiveItems(labels, with_vectors ? &vectors : nullptr);
    }
    if (!with_vectors) return flat(labels);
    return py::make_tuple(flat(labels), float_rows(vectors, index->dim()));
  }

  // The values land in v while the lock is released, and the NumPy array is made from them only
  // after it is back.
  py::array_t<float> vectors_of(const LabelArray& labels) const {
    const int64_t n = checked_labels(labels, "ids");
    std::vector<float> v;
    {
      py::gil_scoped_release release;
      v = index->VectorsOf(labels.data(), static_cast<int>(n));
    }
    return float_rows(v, index->dim());
  }

  py::tuple snapshot() const {
    LivingSnapshot snap;
    {
      py::gil_scoped_release release;
      snap = index->Snapshot();
    }
    // Only the graph is moved out of snap; the other members are copied into arrays. Moving one
    // member leaves the rest intact, so the order in which these arguments are evaluated does not
    // matter.
    return py::make_tuple(PyGraph(std::move(snap.graph)), float_rows(snap.vectors, index->dim()), flat(snap.labels),
                          flat(snap.deleted));
  }
};

}  // namespace

// The length and the properties read the index directly, with the interpreter lock held
// throughout.
void register_living(py::module_& m) {
  py::class_<PyLiving>(m, "LivingIndex",
                       "A built graph that takes insertions and removals while it is searched from other threads. "
                       "Made from a Graph, its (n, dim) data, one int64 label per row, a metric (\"L2\"/\"IP\"), a "
                       "code level (0-3) and the build width L. Results are labels and exact distances (squared L2 "
                       "or the negated inner product).")
      .def(py::init<const PyGraph&, const FloatArray&, const LabelArray&, const std::string&, int, int, int>(),
           py::arg("graph"), py::arg("data"), py::arg("labels"), py::arg("metric"), py::arg("level"), py::arg("L"),
           py::kw_only(), py::arg("entry_points") = 0,
           "entry_points: as for Searcher, a positive count (graphs without upper levels only) adds the rows "
           "nearest to that many k-means centroids of data to the entry points of every walk, insertions' "
           "included; compaction carries them, snapshot() leaves them out of the graph.")
      .def("add", &PyLiving::add, py::arg("data"), py::arg("labels"), py::arg("num_threads") = 0,
           py::arg("progress") = py::none(),
           "Inserts the rows with the given labels (unique, not held yet, not -1); returns how many values were "
           "clamped to the trained code ranges. Ctrl-C stops it and takes this call's rows out again.")
      .def("remove", &PyLiving::remove, py::arg("labels"),
           "Marks the labels removed at once (each must be held, once).")
      .def("compact", &PyLiving::compact,
           "Repairs the rows around removed nodes, frees their slots and keeps every live node reachable.")
      .def("search", &PyLiving::search, py::arg("queries"), py::arg("k"), py::arg("ef"), py::arg("rerank"),
           py::arg("num_threads") = 0, py::arg("allow") = py::none(),
           "(distances float32 (nq, k), labels int64 (nq, k)); +inf and -1 where fewer were found. allow: None or "
           "the labels that may be returned.")
      .def("live_items", &PyLiving::live_items, py::arg("vectors") = true,
           "(labels, vectors) of the live rows in slot order; only the labels when vectors is False.")
      .def("vectors_of", &PyLiving::vectors_of, py::arg("labels"), "The vectors of the given live labels.")
      .def("snapshot", &PyLiving::snapshot,
           "(Graph, vectors, labels, deleted) of every slot, taken while no change runs.")
      .def("__len__", [](const PyLiving& p) { return p.index->live(); })
      .def_property_readonly("dim", [](const PyLiving& p) { return p.index->dim(); })
      .def_property_readonly("size", [](const PyLiving& p) { return p.index->size(); },
                             "Slots in use, removed ones included.")
      .def_property_readonly("capacity", [](const PyLiving& p) { return p.index->capacity(); })
      .def_property_readonly("clamped_values", [](const PyLiving& p) { return p.index->clamped_values(); })
      .def_property_readonly("encoded_values", [](const PyLiving& p) { return p.index->encoded_values(); })
      .def_property_readonly("next_label", [](const PyLiving& p) { return p.index->next_label(); })
      .def_property_readonly("memory_bytes", [](const PyLiving& p) { return p.index->memory_bytes(); });
}

}  // namespace lumek::py_binding
