// Python Utils: exact ground truth.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "lumek/binding/arrays.h"
#include "lumek/binding/hooks_py.h"
#include "lumek/search/groundtruth.h"
#include "lumek/binding/registry.h"
#include "lumek/common/metric.h"
#include "lumek/common/parallel.h"

namespace lumek::py_binding {

// Exposes exact nearest-neighbour search and the OpenMP thread default to Python, with this empty
// struct serving only as the type that carries the static method. calc_gt validates its inputs,
// computes into a plain C++ buffer without the interpreter lock, and then copies the ids into a
// new NumPy array in reversed row order.
struct Utils_ {};

namespace {

py::array_t<uint32_t> calc_gt(const FloatArray& data_load, const FloatArray& query, int top_k,
                              const std::string& metric) {
  // The returned value is dropped, since compute_groudtrue takes the name itself; the call has the
  // name looked up before any array is scanned.
  metric_from_name(metric);
  const Shape base = nonempty_shape_of(data_load, "data_load");
  const Shape q = nonempty_shape_of(query, "query");
  check_dim(q, base.dim, "query");
  check_finite(data_load, "data_load");
  check_finite(query, "query");
  check(top_k >= 1, "top_k must be at least 1, got %d", top_k);
  // pybind11 translates std::out_of_range to IndexError, so this case reaches Python as a
  // different exception type from a ValueError.
  check<std::out_of_range>(top_k <= base.n, "pop from empty heap: top_k = %d exceeds the %lld base vectors", top_k,
                           static_cast<long long>(base.n));
  std::vector<unsigned> work(static_cast<size_t>(q.n) * static_cast<size_t>(top_k), 0);
  {
    // The hooks are constructed before the lock is released and, as locals die in reverse order,
    // destroyed after it is held again.
    PyHooks hooks;
    py::gil_scoped_release release;
    compute_groudtrue(data_load.data(), static_cast<unsigned>(base.n), query.data(), static_cast<unsigned>(q.n),
                      work.data(), static_cast<unsigned>(base.dim), static_cast<unsigned>(top_k), metric);
  }
  py::array_t<uint32_t> result({static_cast<py::ssize_t>(q.n), static_cast<py::ssize_t>(top_k)});
  uint32_t* out = result.mutable_data();
  // The search leaves each row farthest first, so rows are reversed here: with top_k = 3, out[0]
  // takes work[2] and out[2] takes work[0].
  for (int64_t i = 0; i < q.n; ++i)
    for (int t = 0; t < top_k; ++t)
      out[i * top_k + t] = work[static_cast<size_t>(i) * top_k + static_cast<size_t>(top_k - 1 - t)];
  return result;
}

}  // namespace

void register_utils(py::module_& m) {
  // The calling thread's OpenMP default, so a caller can restore it after a call that sets it.
  m.def("omp_num_threads", [] { return omp_get_max_threads(); },
        "The OpenMP thread count that calls without num_threads use on this thread.");
  m.def(
      "set_omp_num_threads",
      [](int n) {
        check(n >= 1, "the thread count must be at least 1, got %d", n);
        check_thread_count(n);
        omp_set_num_threads(n);
      },
      py::arg("n"), "Sets the OpenMP thread count that later calls without num_threads use on this thread.");
  py::class_<Utils_>(m, "Utils", "Static helpers.")
      .def_static("calc_gt", &calc_gt, py::arg("data_load"), py::arg("query"), py::arg("top_k"), py::arg("metric"),
                  "Exact top_k nearest base ids per query (uint32, shape (nq, top_k), nearest first, ties by "
                  "smaller id) by brute force over all OpenMP threads. metric is \"L2\" or \"IP\".");
}

}  // namespace lumek::py_binding
