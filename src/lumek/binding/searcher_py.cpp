// Python Searcher: graph search over a quantized copy of the base vectors, single and batched,
// with exact re-ranking and traced variants.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lumek/binding/arrays.h"
#include "lumek/binding/graph_py.h"
#include "lumek/binding/registry.h"
#include "lumek/common/metric.h"
#include "lumek/common/parallel.h"
#include "lumek/search/pool.h"
#include "lumek/search/rerank.h"
#include "lumek/search/search_checks.h"
#include "lumek/search/searcher_base.h"

namespace lumek::py_binding {

namespace {

using searcher::LPool;

// Hands a new[] buffer to NumPy as a 1-D int32 array of its first `count` values.
py::array_t<int> adopt(std::unique_ptr<int[]> buf, int64_t count) {
  int* p = buf.get();
  py::capsule owner(p, [](void* q) { delete[] static_cast<int*>(q); });
  buf.release();
  return py::array_t<int>({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(sizeof(int))}, p, owner);
}

std::unique_ptr<int[]> int_buffer(int64_t count) { return std::unique_ptr<int[]>(new int[static_cast<size_t>(count)]); }

// A trace as an (n, 2) int32 array of (parent, node) rows.
py::array_t<int> trace_vector_to_numpy(const std::vector<Trace>& trace) {
  py::array_t<int> out({static_cast<py::ssize_t>(trace.size()), static_cast<py::ssize_t>(2)});
  int* p = out.mutable_data();
  for (size_t i = 0; i < trace.size(); ++i) {
    p[2 * i] = trace[i].parent;
    p[2 * i + 1] = trace[i].node;
  }
  return out;
}

// The ids of re-ranking pools as an (nq, k) int32 array; slots no candidate filled are -1.
py::array_t<int> pools_to_numpy(const std::vector<LPool<float>>& pools, int k, bool two_d) {
  py::array_t<int> out = two_d ? py::array_t<int>({static_cast<py::ssize_t>(pools.size()), static_cast<py::ssize_t>(k)})
                               : py::array_t<int>(static_cast<py::ssize_t>(k));
  int* p = out.mutable_data();
  for (size_t i = 0; i < pools.size(); ++i)
    for (int j = 0; j < k; ++j) p[i * static_cast<size_t>(k) + j] = j < pools[i].size ? pools[i].data[j].id : -1;
  return out;
}

class PySearcher {
 public:
  PySearcher(const PyGraph& g, const FloatArray& data, const std::string& metric_name, int level) {
    const Metric m = metric_from_name(metric_name);
    const Shape s = nonempty_shape_of(data, "data");
    check_finite(data, "data");
    check_search_graph(g.graph, s.n);
    engine_ = create_searcher(g.graph, metric_name, level);
    check(engine_ != nullptr, "Quantizer type not supported: level %d", level);
    dim_ = static_cast<int>(s.dim);
    graph_nodes_ = g.graph.N;
    rerank_dist_ = rerank_distance(m);
    engine_->SetData(data.data(), static_cast<int>(s.n), dim_);
  }

  void set_ef(int ef) {
    check(ef >= 1, "ef must be at least 1, got %d", ef);
    auto lock = exclusive();
    engine_->SetEf(ef);
    ef_ = ef;
  }

  void optimize(int num_threads) {
    check(num_threads >= 0, "num_threads must be 0 (all hardware threads) or positive, got %d", num_threads);
    auto lock = exclusive();
    engine_->Optimize(num_threads);
  }

  py::array_t<int> search(const FloatArray& query, int k) const {
    const int ef = checked_ef(k, 0);
    const float* q = checked_query(query).data();
    std::unique_ptr<int[]> ids = int_buffer(std::max(k, std::min(ef, engine_->Width())));
    engine_->Search(q, k, ids.get(), false);
    return adopt(std::move(ids), k);
  }

  py::array_t<int> batch_search(const FloatArray& query, int k, int num_threads) const {
    check_threads(num_threads);
    const Rows rows = checked_query(query);
    std::unique_ptr<int[]> ids;
    {
      py::gil_scoped_release release;
      std::shared_lock<std::shared_mutex> lock(state_);
      const int ef = checked_ef(k, 0);
      ids = int_buffer(rows.n * ef);
      apply_num_threads(num_threads);
      ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
      for (int64_t i = 0; i < rows.n; ++i)
        errors.run([&] { engine_->Search(rows.row(i), k, ids.get() + i * ef, false); });
      errors.rethrow();
      // Keep the first k of each query's ef ids, packed query-major.
      for (int64_t i = 1; i < rows.n; ++i)
        std::memmove(ids.get() + i * k, ids.get() + i * ef, static_cast<size_t>(k) * sizeof(int));
    }
    return adopt(std::move(ids), rows.n * k);
  }

  py::array_t<int> search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k) const {
    return rerank_one(query, data_load, k, rerank_k,
                      [&](const float* q, int* candidates) { engine_->Search(q, k, candidates, false); });
  }

  py::tuple trace_search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k) const {
    std::vector<Trace> trace;
    py::array_t<int> ids = rerank_one(query, data_load, k, rerank_k, [&](const float* q, int* candidates) {
      trace = engine_->TraceSearch(q, k, candidates);
    });
    return py::make_tuple(ids, trace_vector_to_numpy(trace));
  }

  py::array_t<int> batch_search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                                       int num_threads) const {
    const std::vector<LPool<float>> pools = rerank_rows(
        query, data_load, k, rerank_k, num_threads, [](int64_t) {},
        [&](int64_t, const float* q, int* candidates) { engine_->Search(q, k, candidates, false); });
    return pools_to_numpy(pools, k, true);
  }

  py::tuple trace_batch_search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                                      int num_threads) const {
    std::vector<std::vector<Trace>> traces;
    const std::vector<LPool<float>> pools = rerank_rows(
        query, data_load, k, rerank_k, num_threads, [&](int64_t n) { traces.resize(static_cast<size_t>(n)); },
        [&](int64_t i, const float* q, int* candidates) { traces[i] = engine_->TraceSearch(q, k, candidates); });
    py::list trace_list;
    for (const auto& t : traces) trace_list.append(trace_vector_to_numpy(t));
    return py::make_tuple(pools_to_numpy(pools, k, true), trace_list);
  }

 private:
  // Query rows of the searcher's dimension.
  struct Rows {
    const float* first;
    int64_t n;
    int dim;
    const float* data() const { return first; }
    const float* row(int64_t i) const { return first + i * dim; }
  };

  // Readers of ef_ hold the interpreter lock or a shared lock of state_; writers hold both.
  std::unique_lock<std::shared_mutex> exclusive() {
    std::unique_lock<std::shared_mutex> lock(state_, std::defer_lock);
    py::gil_scoped_release release;  // a batch holding state_ must be able to finish
    lock.lock();
    return lock;
  }

  int checked_ef(int k, int rerank_k) const {
    const int ef = ef_;
    check(ef >= 1, "set_ef must be called before searching");
    check(k >= 1 && k <= ef, "k must be between 1 and ef = %d, got %d", ef, k);
    check(rerank_k >= 0 && rerank_k <= ef, "rerank_k must be between 0 and ef = %d, got %d", ef, rerank_k);
    return ef;
  }

  Rows checked_query(const FloatArray& query) const {
    const Shape s = nonempty_shape_of(query, "query");
    check_dim(s, dim_, "query");
    check_finite(query, "query");
    return Rows{query.data(), s.n, dim_};
  }

  const float* checked_base(const FloatArray& data_load) const {
    const Shape s = shape_of(data_load);
    check_dim(s, dim_, "data_load");
    check(s.n >= graph_nodes_, "data_load holds %lld vectors but the graph has %d nodes",
          static_cast<long long>(s.n), graph_nodes_);
    return data_load.data();
  }

  // One query: walk(q, candidates) fills the ef candidate slots, which are then re-ranked by
  // exact distance to the data_load rows; the k re-ranked ids as a 1-D array.
  template <class Walk>
  py::array_t<int> rerank_one(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                              Walk walk) const {
    const int ef = checked_ef(k, rerank_k);
    const float* q = checked_query(query).data();
    const float* base = checked_base(data_load);
    std::vector<int> candidates(static_cast<size_t>(std::max(k, std::min(ef, engine_->Width()))));
    walk(q, candidates.data());
    std::vector<LPool<float>> pool;
    pool.emplace_back(k);
    rerank(candidates.data(), q, base, pool[0], k, rerank_k, dim_, rerank_dist_);
    return pools_to_numpy(pool, k, false);
  }

  // Every query row in parallel without the interpreter lock: walk(i, row, candidates) fills
  // row i's ef candidate slots (each thread has its own), which are re-ranked into pool i.
  // prepare(n) runs once under the shared lock, after the checks and before any walk.
  template <class Prepare, class Walk>
  std::vector<LPool<float>> rerank_rows(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                                        int num_threads, Prepare prepare, Walk walk) const {
    check_threads(num_threads);
    const Rows rows = checked_query(query);
    const float* base = checked_base(data_load);
    std::vector<LPool<float>> pools;
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(state_);
    const int ef = checked_ef(k, rerank_k);
    pools = make_pools(rows.n, k);
    prepare(rows.n);
    apply_num_threads(num_threads);
    ParallelErrors errors;
#pragma omp parallel
    {
      std::vector<int> candidates;
      errors.run([&] { candidates.resize(static_cast<size_t>(ef)); });
#pragma omp for schedule(dynamic, 1)
      for (int64_t i = 0; i < rows.n; ++i)
        errors.run([&] {
          walk(i, rows.row(i), candidates.data());
          rerank(candidates.data(), rows.row(i), base, pools[i], k, rerank_k, dim_, rerank_dist_);
        });
    }
    errors.rethrow();
    return pools;
  }

  static void check_threads(int num_threads) {
    check(num_threads >= 0, "num_threads must be 0 (keep the current count) or positive, got %d", num_threads);
  }

  static std::vector<LPool<float>> make_pools(int64_t n, int k) {
    std::vector<LPool<float>> pools;
    pools.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) pools.emplace_back(k);
    return pools;
  }

  std::unique_ptr<SearcherBase> engine_;
  int ef_ = -1;
  int dim_ = 0;
  int graph_nodes_ = 0;
  DistFn rerank_dist_ = nullptr;
  mutable std::shared_mutex state_;
};

}  // namespace

void register_searcher(py::module_& m) {
  py::class_<PySearcher>(m, "Searcher",
                         "Graph search over a quantized copy of the base vectors. level 0 stores float32 codes; "
                         "metric is \"L2\" or \"IP\". Call set_ef before searching.")
      .def(py::init<const PyGraph&, const FloatArray&, const std::string&, int>(), py::arg("graph"), py::arg("data"),
           py::arg("metric"), py::arg("level"))
      .def("set_ef", &PySearcher::set_ef, py::arg("ef"), "Candidate-pool size of later searches (at least 1).")
      .def("optimize", &PySearcher::optimize, py::arg("num_threads") = 0,
           "Times the prefetch settings on sample queries and keeps the fastest; results do not change.")
      .def("search", &PySearcher::search, py::arg("query"), py::arg("k"),
           "The k nearest ids of one query (int32, shape (k,)); -1 where fewer than k nodes were reached.")
      .def("batch_search", &PySearcher::batch_search, py::arg("query"), py::arg("k"), py::arg("num_threads") = 0,
           "The k nearest ids of each query row, flat query-major (int32, shape (nq * k,)).")
      .def("search_rerank", &PySearcher::search_rerank, py::arg("query"), py::arg("data_load"), py::arg("k"),
           py::arg("rerank_k"),
           "Searches, then re-ranks up to max(k, rerank_k) candidates by exact distance to data_load rows.")
      .def("batch_search_rerank", &PySearcher::batch_search_rerank, py::arg("query"), py::arg("data_load"),
           py::arg("k"), py::arg("rerank_k"), py::arg("num_threads") = 0,
           "search_rerank for each query row (int32, shape (nq, k)).")
      .def("trace_search_rerank", &PySearcher::trace_search_rerank, py::arg("query"), py::arg("data_load"),
           py::arg("k"), py::arg("rerank_k"), "(ids, trace): search_rerank plus the (parent, node) rows of the walk.")
      .def("trace_batch_search_rerank", &PySearcher::trace_batch_search_rerank, py::arg("query"), py::arg("data_load"),
           py::arg("k"), py::arg("rerank_k"), py::arg("num_threads") = 0,
           "(ids, traces): batch_search_rerank plus one (n, 2) trace array per query.");
}

}  // namespace lumek::py_binding
