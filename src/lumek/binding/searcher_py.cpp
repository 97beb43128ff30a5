// Python Searcher: graph search over a quantized copy of the base vectors, single and batched,
// with exact re-ranking and traced variants. The batch loops live in search/batch.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lumek/binding/arrays.h"
#include "lumek/binding/graph_py.h"
#include "lumek/binding/hooks_py.h"
#include "lumek/binding/registry.h"
#include "lumek/common/log.h"
#include "lumek/common/memory.h"
#include "lumek/common/metric.h"
#include "lumek/quant/pq4_codebook.h"
#include "lumek/search/batch.h"
#include "lumek/search/entry_points.h"
#include "lumek/search/pool.h"
#include "lumek/search/rerank.h"
#include "lumek/search/search_checks.h"
#include "lumek/search/searcher_base.h"

namespace lumek::py_binding {

namespace {

using searcher::LPool;

// A trace as an (n, 2) int32 array of (parent, node) rows.
py::array_t<int> trace_vector_to_numpy(const std::vector<Trace>& trace) {
  // The second dimension is fixed at 2, so an empty trace still gives a (0, 2) array that callers
  // can index by column.
  py::array_t<int> out({static_cast<py::ssize_t>(trace.size()), static_cast<py::ssize_t>(2)});
  int* p = out.mutable_data();
  for (size_t i = 0; i < trace.size(); ++i) {
    // Rows are written through a flat pointer, which relies on the new array being C-contiguous:
    // entry 2 of the trace lands in slots 4 and 5.
    p[2 * i] = trace[i].parent;
    p[2 * i + 1] = trace[i].node;
  }
  return out;
}

// The array comes back with unset contents, so whatever runs next has to write each slot. With
// rows = 3 and k = 10, row r starts at flat offset 10 * r.
py::array_t<int> int_array(int64_t rows, int k) {
  return py::array_t<int>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(k)});
}

// One byte per graph node (bool arrays convert without loss).
using AllowArray = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// The most neighbour slots ahead a code may be fetched: a walk gathers at most 64 fresh
// neighbours at a time.
constexpr int kMaxPrefetchAhead = 64;

// Two locks guard the mutable state. Setters take state_ exclusively and hold the interpreter lock
// while they write. Batch calls drop the interpreter lock and hold state_ shared, so several can
// run at once. Single-query calls and the property getters keep the interpreter lock throughout
// and need no state_, since no setter can write meanwhile.
class PySearcher {
 public:
  // The argument checks run first, so a bad argument raises before a searcher is created or any
  // codes are made. ef_ stays at -1 afterwards, which makes the search methods refuse until set_ef
  // is called.
  PySearcher(const PyGraph& g, const FloatArray& data, const std::string& metric_name, int level,
             int entry_points, int subspaces) {
    const Metric m = metric_from_name(metric_name);
    check_entry_point_count(g.graph, entry_points);
    // Besides refusing empty data, this bounds both counts by INT32_MAX, which is what lets s.n
    // and s.dim be cast to int further down without loss.
    const Shape s = nonempty_shape_of(data, "data");
    check_subspace_count(s.dim, level, subspaces);
    check_finite(data, "data");
    check_search_graph(g.graph, s.n);
    check_searcher_fits(g.graph, s.n, s.dim, level, subspaces);
    try {
      // Unlike Index, which logs an unsupported type and still exists, a Searcher without an
      // engine would be useless, so the handler logs and rethrows as std::invalid_argument, which
      // pybind11 raises as ValueError.
      engine_ = create_searcher(g.graph, metric_name, level);
    } catch (const UnsupportedType& e) {
      log_line("%s", e.what());
      throw std::invalid_argument(format("%s: level %d", e.what(), level));
    }
    // Has to come before SetData, where the codes are made. With 0 the engine is not told anything
    // and keeps its own choice.
    if (subspaces > 0) engine_->SetSubspaces(subspaces);
    dim_ = static_cast<int>(s.dim);
    // May be smaller than s.n. Later calls measure allow and data_load against this node count,
    // not against the number of rows given here.
    graph_nodes_ = g.graph.N;
    rerank_dist_ = rerank_distance(m);
    // The braces matter: at their end the release object is destroyed first and takes the
    // interpreter lock back, then the hooks go. The second PyHooks below is therefore again
    // constructed with the lock held, as its constructor requires.
    if (entry_points > 0) {
      // Chosen among the graph's nodes, the first graph_nodes_ rows (data may hold more).
      PyHooks hooks;
      py::gil_scoped_release release;
      engine_->AddEntryPoints(choose_entry_points(data.data(), graph_nodes_, dim_, entry_points, kEntryPointSeed));
    }
    // Codes are made here: the fast-scan level trains for seconds on large sets.
    PyHooks hooks;
    // Declared after hooks so that it is destroyed before them: the interpreter lock is back, also
    // when SetData throws, by the time the hooks are torn down.
    py::gil_scoped_release release;
    engine_->SetData(data.data(), static_cast<int>(s.n), dim_);
  }

  // The engine's ef and ef_ change under one exclusive lock. checked_ef compares k with ef_ while
  // width asks the engine, so a batch that saw only one of the two updated could check against one
  // size and allocate for another.
  void set_ef(int ef) {
    check(ef >= 1, "ef must be at least 1, got %d", ef);
    auto lock = exclusive();
    engine_->SetEf(ef);
    ef_ = ef;
  }

  void set_expand(int expand) {
    // The level is tested before waiting for the lock, so a wrong call fails at once even while a
    // long batch is running.
    check(engine_->RanksExactly(), "set_expand needs level 4");
    check(expand >= 0, "expand must be 0 (every candidate) or positive, got %d", expand);
    auto lock = exclusive();
    engine_->SetExpand(expand);
  }

  // The exclusive lock keeps batch searches out while the settings are timed and changed.
  // exclusive() gives up the interpreter lock only while it waits, so other Python threads are
  // held up for the whole of Optimize.
  void optimize(int num_threads) {
    check(num_threads >= 0, "num_threads must be 0 (all hardware threads) or positive, got %d", num_threads);
    auto lock = exclusive();
    engine_->Optimize(num_threads);
  }

  void set_prefetch(int po, int pl) {
    // Both ranges are inclusive and start at 1, so the (0, 0) that the prefetch property reports
    // for level 4 cannot be passed back in here.
    check(po >= 1 && po <= kMaxPrefetchAhead, "po must be between 1 and %d, got %d", kMaxPrefetchAhead, po);
    check(pl >= 1 && pl <= kPrefetchCallLines, "pl must be between 1 and %d, got %d", kPrefetchCallLines, pl);
    auto lock = exclusive();
    engine_->SetPrefetch(po, pl);
  }

  // Takes no state_ lock: the interpreter lock is held on entry, and a setter needs it too before
  // it writes, so the pair cannot be read half updated.
  std::pair<int, int> prefetch() const { return engine_->Prefetch(); }
  size_t memory_bytes() const { return engine_->MemoryBytes(); }

  // Runs entirely under the interpreter lock, without PyHooks or state_. That keeps setters out
  // for the duration, but also means that other Python threads wait; the batch methods are the
  // ones that let them run.
  py::array_t<int> search(const FloatArray& query, int k) const {
    // Comes before width(k), because ef_ is -1 until set_ef is called. The 0 stands for no
    // re-ranking and passes the rerank_k range check.
    checked_ef(k, 0);
    const float* q = checked_single_query(query);
    // The engine writes width(k) ids, not k, so a buffer of k would be overrun. With k = 10 and an
    // engine width of 200 there are 200 slots, of which the first 10 are returned.
    std::vector<int> candidates(static_cast<size_t>(width(k)));
    engine_->Search(q, k, candidates.data(), false);
    py::array_t<int> out(static_cast<py::ssize_t>(k));
    std::copy(candidates.begin(), candidates.begin() + k, out.mutable_data());
    return out;
  }

  py::array_t<int> batch_search(const FloatArray& query, int k, int num_threads) const {
    check_num_threads(num_threads);
    // This early check fails before the output is allocated. run_locked repeats it, since ef can
    // change before the shared lock is obtained.
    checked_ef(k, 0);
    const QueryRows rows = checked_query(query);
    // One flat array, unlike the (nq, k) results of the re-ranking methods: 100 queries with k =
    // 10 give 1000 ids, and those of query 3 sit at 30 to 39.
    py::array_t<int> out(static_cast<py::ssize_t>(rows.n * k));
    // The raw pointer is fetched while the interpreter lock is still held, because the body runs
    // without it and may touch only plain memory.
    int* ids = out.mutable_data();
    run_locked(k, 0, num_threads, true,
               [&](int w) { lumek::batch_search(*engine_, rows, k, w, num_threads, ids); });
    return out;
  }

  // Level 4's time split over the query rows, on this thread: a benchmark probe.
  py::dict walk_profile(const FloatArray& query, bool grouped, bool time_kernel) const {
    check(engine_->RanksExactly(), "walk_profile needs level 4");
    // The profile returns no ids, so k = 1 is the smallest value that passes; the walk still uses
    // the ef in force.
    checked_ef(1, 0);
    const QueryRows rows = checked_query(query);
    WalkProfile p;
    // Copied into a local, because the dict below can be built only once run_locked has returned
    // and the interpreter lock is held again. With sticky false, the thread's OpenMP default is
    // left alone.
    run_locked(1, 0, 1, false, [&](int w) { p = profile_search(*engine_, rows, w, grouped, time_kernel); });
    py::dict out;
    out["queries"] = p.queries;
    out["subspaces"] = p.subspaces;
    out["seed_codes"] = p.seed_codes;
    out["walk_codes"] = p.walk_codes;
    out["table_ns"] = p.table_ns;
    out["seed_ns"] = p.seed_ns;
    out["walk_ns"] = p.walk_ns;
    out["rerank_ns"] = p.rerank_ns;
    // The key is absent, not zero, when the kernel was not timed, so callers must test for it.
    if (time_kernel) out["kernel_ns"] = p.kernel_ns;
    return out;
  }

  py::array_t<int> search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k) const {
    // rerank_one does the checks, the buffer and the re-ranking; the lambda supplies just the
    // walk, which is the one step that differs from the traced variant.
    return rerank_one(query, data_load, k, rerank_k,
                      [&](const float* q, int* candidates) { engine_->Search(q, k, candidates, false); });
  }

  py::tuple trace_search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k) const {
    // Declared outside the lambda, which fills it by reference while rerank_one runs, so it may be
    // read only after that call. It records the walk itself, whereas ids holds the order after
    // re-ranking.
    std::vector<Trace> trace;
    py::array_t<int> ids = rerank_one(query, data_load, k, rerank_k, [&](const float* q, int* candidates) {
      trace = engine_->TraceSearch(q, k, candidates);
    });
    return py::make_tuple(ids, trace_vector_to_numpy(trace));
  }

  py::array_t<int> batch_search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                                       int num_threads) const {
    // b holds raw pointers into query and data_load. Both arrays are arguments of this call and so
    // outlive the unlocked section that reads them.
    const Batch b = checked_batch(query, data_load, k, rerank_k, num_threads);
    py::array_t<int> ids = int_array(b.rows.n, k);
    int* out = ids.mutable_data();
    // The null argument is the distance output: this method returns ids alone, while search_knn
    // passes a real buffer to the same function.
    run_locked(k, rerank_k, num_threads, true, [&](int w) {
      lumek::batch_search_rerank(*engine_, b.rows, k, w, b.exact, num_threads, out, nullptr);
    });
    return ids;
  }

  py::tuple trace_batch_search_rerank(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                                      int num_threads) const {
    const Batch b = checked_batch(query, data_load, k, rerank_k, num_threads);
    py::array_t<int> ids = int_array(b.rows.n, k);
    int* out = ids.mutable_data();
    // Plain C++ vectors, so the body can fill them without the interpreter lock. They become NumPy
    // arrays in the loop below, after run_locked has taken the lock back.
    std::vector<std::vector<Trace>> traces;
    run_locked(k, rerank_k, num_threads, true, [&](int w) {
      lumek::trace_batch_search_rerank(*engine_, b.rows, k, w, b.exact, num_threads, out, traces);
    });
    py::list trace_list;
    for (const auto& t : traces) trace_list.append(trace_vector_to_numpy(t));
    return py::make_tuple(ids, trace_list);
  }

  // (distances, ids) of each query row after exact re-ranking; the thread count applies to this
  // call only.
  py::tuple search_knn(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k, int num_threads,
                       const std::optional<AllowArray>& allow) const {
    const Batch b = checked_batch(query, data_load, k, rerank_k, num_threads);
    // Stays null when no filter was given. Otherwise it points into the array held by allow, which
    // lives until the call returns.
    const uint8_t* allowed = checked_allow(allow);
    py::array_t<int> ids = int_array(b.rows.n, k);
    // Same layout as ids, so the distance of ids[i][j] is found at dists[i][j].
    py::array_t<float> dists({static_cast<py::ssize_t>(b.rows.n), static_cast<py::ssize_t>(k)});
    int* out = ids.mutable_data();
    float* out_d = dists.mutable_data();
    // sticky is false here, so num_threads reaches the batch function as an argument but does not
    // become the calling thread's OpenMP default, unlike in batch_search_rerank.
    run_locked(k, rerank_k, num_threads, false, [&](int w) {
      lumek::batch_search_rerank(*engine_, b.rows, k, w, b.exact, num_threads, out, out_d, allowed);
    });
    return py::make_tuple(dists, ids);
  }

  // search_knn without data_load, for a level whose walk already ranks by exact distance: the
  // walk's own distances come out with its best k ids.
  py::tuple search_ranked(const FloatArray& query, int k, int num_threads, const std::optional<AllowArray>& allow) const {
    // Checked first because the distances returned are those of the walk: on a level that ranks by
    // its codes they would be estimates, and there is no data_load here to correct them.
    check(engine_->RanksExactly(),
          "search_ranked needs a level whose walk ranks by exact distance (level 4); use search_knn with data_load");
    check_num_threads(num_threads);
    checked_ef(k, 0);
    const QueryRows rows = checked_query(query);
    const uint8_t* allowed = checked_allow(allow);
    py::array_t<int> ids = int_array(rows.n, k);
    py::array_t<float> dists({static_cast<py::ssize_t>(rows.n), static_cast<py::ssize_t>(k)});
    int* out = ids.mutable_data();
    float* out_d = dists.mutable_data();
    // rerank_k is 0 because no separate re-ranking step follows; only k has to fit within ef when
    // it is checked again under the lock.
    run_locked(k, 0, num_threads, false, [&](int w) {
      lumek::batch_search_ranked(*engine_, rows, k, w, num_threads, out, out_d, allowed);
    });
    return py::make_tuple(dists, ids);
  }

 private:
  const uint8_t* checked_allow(const std::optional<AllowArray>& allow) const {
    if (!allow) return nullptr;
    // The entries are looked up by node id, so the length must match exactly. A graph of 1000
    // nodes built into a Searcher over 1200 rows takes 1000 entries, not 1200. Testing ndim first
    // keeps shape(0) from being asked of a 0-dimensional array.
    check(allow->ndim() == 1 && allow->shape(0) == graph_nodes_,
          "allow must be a 1-D array with one entry per graph node (%d)", graph_nodes_);
    return allow->data();
  }

  // Owns nothing: the row pointers inside lead into the caller's arrays, so a Batch must not
  // outlive the call that made it.
  struct Batch {
    QueryRows rows;
    ExactRerank exact;
  };

  // The checks of a re-ranking batch call, before anything is allocated.
  Batch checked_batch(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                      int num_threads) const {
    // The cheap scalar checks come first, so a bad thread count or k is reported before
    // checked_query scans all query values.
    check_num_threads(num_threads);
    checked_ef(k, rerank_k);
    const QueryRows rows = checked_query(query);
    return Batch{rows, ExactRerank{checked_base(data_load), rerank_dist_, rerank_k}};
  }

  // Candidate ids one search writes (at least k): ef, or the node count plus one when ef exceeds it.
  int width(int k) const { return std::max(k, engine_->Width()); }

  // Runs body(width) without the interpreter lock, under a shared lock of the searcher state, with
  // Ctrl-C wired. sticky: a non-zero thread count becomes the thread's OpenMP default, as the
  // documented batch methods promise.
  template <class Body>
  void run_locked(int k, int rerank_k, int num_threads, bool sticky, Body body) const {
    // The order of these three locals prevents a deadlock. Hooks need the interpreter lock, so
    // they come first. That lock must then be dropped before waiting for state_, because a setter
    // that owns state_ takes the interpreter lock back before it finishes; waiting while holding
    // it would block both. Destruction runs in reverse: state_, interpreter lock, hooks.
    PyHooks hooks;
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(state_);
    // ef may have changed since the caller's own check. If k = 50 passed against ef = 100 and
    // another thread then called set_ef(20), the call is refused here. From this point the shared
    // lock keeps ef fixed.
    checked_ef(k, rerank_k);
    // Placed after the check, so a call refused there leaves the thread's OpenMP default as it
    // was.
    if (sticky) apply_num_threads(num_threads);
    // The width is computed under the lock, so it matches the ef that the engine uses throughout
    // the body.
    body(width(k));
  }

  // Readers of ef_ hold the interpreter lock or a shared lock of state_; writers hold both.
  std::unique_lock<std::shared_mutex> exclusive() {
    // Created unlocked, so that the interpreter lock can be dropped before the wait begins.
    std::unique_lock<std::shared_mutex> lock(state_, std::defer_lock);
    py::gil_scoped_release release;  // a batch holding state_ must be able to finish
    lock.lock();
    // On return the release object is destroyed and takes the interpreter lock back while state_
    // is already owned, so the caller ends up holding both. That wait can end because the code
    // here that waits for state_ gives up the interpreter lock first.
    return lock;
  }

  int checked_ef(int k, int rerank_k) const {
    // One read into a local, so the three checks and their messages all speak of the same value.
    const int ef = ef_;
    // Comes before the k check so that a forgotten set_ef gets its own message, not a range ending
    // at -1.
    check(ef >= 1, "set_ef must be called before searching");
    check(k >= 1 && k <= ef, "k must be between 1 and ef = %d, got %d", ef, k);
    check(rerank_k >= 0 && rerank_k <= ef, "rerank_k must be between 0 and ef = %d, got %d", ef, rerank_k);
    return ef;
  }

  // The shape is settled before the values are scanned, so a wrong dimension costs no pass over
  // the data. The result points into query and is valid only as long as that array.
  QueryRows checked_query(const FloatArray& query) const {
    const Shape s = nonempty_shape_of(query, "query");
    check_dim(s, dim_, "query");
    check_finite(query, "query");
    return QueryRows{query.data(), s.n, dim_};
  }

  // A single-query method answers one vector: a 1-D array or a single row.
  const float* checked_single_query(const FloatArray& query) const {
    // A (d) array and a (1, d) array both pass, since shape_of counts either as one vector; (2, d)
    // is refused.
    const QueryRows rows = checked_query(query);
    check(rows.n == 1, "query must be one vector (a 1-D array or one row), got %lld rows",
          static_cast<long long>(rows.n));
    return rows.data;
  }

  const float* checked_base(const FloatArray& data_load) const {
    const Shape s = shape_of(data_load);
    check_dim(s, dim_, "data_load");
    // Candidate ids are used as row numbers, so fewer rows than nodes would mean reading past the
    // end of the array. Extra rows are allowed and are not addressed by any node id.
    check(s.n >= graph_nodes_, "data_load holds %lld vectors but the graph has %d nodes",
          static_cast<long long>(s.n), graph_nodes_);
    return data_load.data();
  }

  // One query: walk(q, candidates) fills the candidate slots, which are then re-ranked by
  // exact distance to the data_load rows; the k re-ranked ids as a 1-D array.
  template <class Walk>
  py::array_t<int> rerank_one(const FloatArray& query, const FloatArray& data_load, int k, int rerank_k,
                              Walk walk) const {
    // Runs before width(k) and the allocation. The caller keeps the interpreter lock throughout,
    // so ef cannot change between this check and the walk.
    checked_ef(k, rerank_k);
    const float* q = checked_single_query(query);
    const float* base = checked_base(data_load);
    std::vector<int> candidates(static_cast<size_t>(width(k)));
    walk(q, candidates.data());
    // The pool is created for k results, not for the candidate width: re-ranking looks at more
    // candidates than it keeps.
    LPool<float> pool(k);
    rerank(candidates.data(), q, base, pool, k, rerank_k, dim_, rerank_dist_);
    py::array_t<int> out(static_cast<py::ssize_t>(k));
    int* p = out.mutable_data();
    // The pool can end up with fewer than k entries, and the rest is padded: with k = 5 and 3
    // entries in the pool, the last two ids are -1.
    for (int j = 0; j < k; ++j) p[j] = j < pool.size ? pool.data[j].id : -1;
    return out;
  }


  // Set once in the constructor, which throws if creation fails, so the methods use it without a
  // null test.
  std::unique_ptr<SearcherBase> engine_;
  // -1 means that set_ef has not been called; checked_ef turns any value below 1 into an error.
  int ef_ = -1;
  int dim_ = 0;
  int graph_nodes_ = 0;
  // Chosen from the metric in the constructor and used for exact distances to data_load rows, both
  // in rerank_one and in the batch calls through ExactRerank.
  DistFn rerank_dist_ = nullptr;
  // Mutable because the search methods are const yet have to take it shared.
  mutable std::shared_mutex state_;
};

}  // namespace

// Arguments declared as FloatArray are converted before the C++ method runs, so a float64 input is
// copied to float32 first and the checks above see the converted values.
void register_searcher(py::module_& m) {
  // What a level-4 Searcher's `subspaces` may ask for: at most this many, none wider than this.
  m.attr("PQ4_MAX_SUBSPACES") = PQ4Codebook::kMaxSubspaces;
  m.attr("PQ4_MAX_SUBSPACE_WIDTH") = PQ4Codebook::kMaxGroupWidth;
  py::class_<PySearcher>(m, "Searcher",
                         "Graph search over a quantized copy of the base vectors. level 0 stores float32 codes; "
                         "metric is \"L2\" or \"IP\". Call set_ef before searching.")
      .def(py::init<const PyGraph&, const FloatArray&, const std::string&, int, int, int>(), py::arg("graph"),
           py::arg("data"), py::arg("metric"), py::arg("level"), py::kw_only(), py::arg("entry_points") = 0,
           py::arg("subspaces") = 0,
           "entry_points: 0 (default) walks from the graph's own entry points; a positive count, for graphs "
           "without upper levels only, adds the node nearest to each of that many k-means centroids of data "
           "(capped at the node count), so that walks start inside every cluster of clustered data. "
           "subspaces: level 4 only; 0 (default) chooses the codes' sub-spaces from the data, a positive count "
           "(at most 256, and at least dim / 32) codes each neighbour in that many 4-bit sub-spaces (half a byte "
           "each), cut to hold equal shares of the data's variance: fewer make smaller node blocks and coarser "
           "estimates, which pays where the walk waits on memory.")
      .def("set_ef", &PySearcher::set_ef, py::arg("ef"), "Candidate-pool size of later searches (at least 1).")
      .def("set_expand", &PySearcher::set_expand, py::arg("expand"),
           "Level 4 only: later walks end once the `expand` best candidates of their pool of ef are expanded (0, "
           "the default: all of them), and still rank the whole pool exactly. On data the codes split into several "
           "coarse cells, where every walk starts from all of the query's cell, a small expand with a larger ef "
           "reaches a given recall faster.")
      .def("optimize", &PySearcher::optimize, py::arg("num_threads") = 0,
           "Times the prefetch settings on sample queries and keeps the fastest; results do not change.")
      .def("set_prefetch", &PySearcher::set_prefetch, py::arg("po"), py::arg("pl"),
           "Sets the prefetch parameters optimize() tunes, without timing anything: codes are fetched po "
           "neighbour slots ahead (1-64), pl cache lines each (1-28). Results do not change. Level 4 fetches "
           "whole blocks and ignores them.")
      .def_property_readonly("prefetch", &PySearcher::prefetch,
                             "(po, pl) in force: the defaults (1, 1), optimize()'s choice, or set_prefetch's; "
                             "(0, 0) at level 4, which has none.")
      .def_property_readonly("memory_bytes", &PySearcher::memory_bytes,
                             "Bytes the searcher holds: its graph (at level 4, the node blocks with their "
                             "neighbours' codes), codes and exact copies, not the per-thread scratch of searches.")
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
           "(ids, traces): batch_search_rerank plus one (n, 2) trace array per query.")
      .def("search_knn", &PySearcher::search_knn, py::arg("query"), py::arg("data_load"), py::arg("k"),
           py::arg("rerank_k"), py::arg("num_threads") = 0, py::arg("allow") = py::none(),
           "(distances, ids), both (nq, k): batch_search_rerank plus the exact distances (squared L2, or the "
           "negated inner product; +inf where ids hold -1). num_threads applies to this call only. allow: None "
           "or one uint8/bool per graph node; only nodes with a non-zero entry enter the results, while the walk "
           "still passes through the others.")
      .def("walk_profile", &PySearcher::walk_profile, py::arg("query"), py::arg("grouped") = false, py::arg("time_kernel") = false,
           "Level 4 only, a benchmark probe: searches each query row on this thread and returns where the time "
           "went, summed (nanoseconds of the query tables, the seeding, the walk and the exact re-ranking; codes "
           "the seeding and the walk scanned, 16 per group scored; sub-spaces per code). grouped: the queries "
           "walk in runs whose walks take turns, as a batch search's do (the parts summed over each run's walks), "
           "instead of one after another. time_kernel: also kernel_ns, the part of the walk spent in the scoring "
           "kernel's calls, their waits for the node blocks included; the fences that time each call slow the "
           "walk, so read the other parts from a run without it.")
      .def("search_ranked", &PySearcher::search_ranked, py::arg("query"), py::arg("k"), py::arg("num_threads") = 0,
           py::arg("allow") = py::none(),
           "(distances, ids), both (nq, k), as search_knn gives them, for level 4 only: its walk ends by ranking "
           "its candidates exactly from its own copy of the data, so no data_load is read again. num_threads and "
           "allow as for search_knn.");
}

}  // namespace lumek::py_binding
