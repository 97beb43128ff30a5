// An index that stays searchable while it changes: vectors are inserted into a built graph and
// removed from it while other threads search it.
//
// Storage grows by reallocation, which happens only under the exclusive side of `resize_`;
// searches, insertions and removals hold its shared side, so the arrays they read never move
// under them. Within that, each node's adjacency (its base row and its upper-level lists) is
// guarded by a sequence counter: a writer makes it odd while it rewrites the node's slots and
// even again afterwards, and a reader copies the slots and retries when the counter moved. A
// node is written completely (vector, code, label, own rows) before its id is stored in any
// other node's row, so a search that meets the id sees the whole node. No lock is taken per
// distance. Compaction, export and growth hold the exclusive side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumek/common/candidate.h"
#include "lumek/common/metric.h"
#include "lumek/graph/graph.h"
#include "lumek/simd/distance.h"

namespace lumek {

// Everything a saved index needs, taken at one moment: slot i holds labels[i], its vector, and
// deleted[i] != 0 when it is marked removed.
struct LivingSnapshot {
  Graph<int> graph;
  std::vector<float> vectors;
  std::vector<int64_t> labels;
  std::vector<uint8_t> deleted;
};

class LivingIndex {
 public:
  // Node states: a reserved slot being filled, a searchable node, a node marked removed (the
  // walk still passes through it; results never hold it).
  enum : uint8_t { kPending = 0, kLive = 1, kRemoved = 2 };

  virtual ~LivingIndex() = default;
  LivingIndex(const LivingIndex&) = delete;
  LivingIndex& operator=(const LivingIndex&) = delete;

  int dim() const { return dim_; }
  // Slots in use (live, removed and pending), live nodes, allocated slots.
  int size() const { return count_.load(std::memory_order_acquire); }
  int live() const { return live_.load(std::memory_order_acquire); }
  int capacity() const { return capacity_; }
  // Values of inserted vectors that lay outside the trained code ranges, and values encoded.
  int64_t clamped_values() const { return clamped_.load(std::memory_order_relaxed); }
  int64_t encoded_values() const { return encoded_.load(std::memory_order_relaxed); }
  int64_t next_label() const;
  // Bytes held by the index's arrays (waits for running changes and searches).
  size_t memory_bytes() const;
  // Bytes each slot takes besides its vector, graph row and codes: sequence number, state, label,
  // level and upper-level pointer.
  static constexpr size_t kSlotBookkeeping = sizeof(uint32_t) + sizeof(uint8_t) + sizeof(int64_t) + sizeof(int) + sizeof(void*);

  // Inserts n vectors (dim floats each) with the given labels, spread over num_threads (0: the
  // OpenMP default). Refuses (std::invalid_argument, nothing changed) a label already held or
  // repeated. Ctrl-C (the calling thread's hooks) stops it with Interrupted and marks the vectors
  // this call inserted removed. Returns how many values were clamped to the code ranges.
  int64_t Add(const float* data, int n, const int64_t* labels, int num_threads);
  // Marks the labels removed; refuses (std::invalid_argument, nothing changed) a label not held or
  // repeated.
  void Remove(const int64_t* labels, int n);
  // Repairs every row that names a removed node from that node's own neighbours, packs the live
  // nodes into the lowest slots (so later insertions reuse the freed ones and memory shrinks to
  // the live set), and links any live node the entry points no longer reach. Does nothing while
  // no node is removed or none is live.
  void Compact();
  // Adds slots to the entry points of a graph without upper levels, skipping ones already there
  // (std::invalid_argument for a graph with upper levels or a slot not live). They seed every
  // later walk, insertions' included, and Compact carries them like the graph's own, but they are
  // not part of the Snapshot graph: they are a setting of this index, not of the graph.
  void AddEntryPoints(const std::vector<int>& slots);

  // k nearest live nodes of each of nq queries: the walk at width ef, exact distances (squared
  // L2 or negated inner product) for its best `rerank` candidates, best k written to dists and
  // labels (nq x k; +inf and -1 where fewer were found). allow: nullptr, or labels[0 .. n_allow)
  // only of which may be returned (unknown labels are ignored).
  void Search(const float* queries, int64_t nq, int k, int ef, int rerank, int num_threads, const int64_t* allow,
              int64_t n_allow, float* dists, int64_t* labels) const;

  // The live nodes' labels and (when `vectors` is not null) vectors in slot order.
  void LiveItems(std::vector<int64_t>& labels, std::vector<float>* vectors) const;
  // The vectors of the given labels (all held and live, else std::invalid_argument).
  std::vector<float> VectorsOf(const int64_t* labels, int n) const;
  LivingSnapshot Snapshot() const;

 protected:
  // graph: a built graph over data (n x dim) whose node i has labels[i]; build_width: the L the
  // graph was built with, the candidate-list size of insertion.
  LivingIndex(const Graph<int>& graph, const float* data, int n, int dim, const int64_t* labels, Metric metric,
              int build_width);

  // --- the parts that depend on the code level (living_index-inl.h)
  // Writes the code of slot u; returns how many values were clamped.
  virtual int64_t EncodeSlot(const float* x, int u) = 0;
  // Replaces the code store by one of `capacity` codes, code i = old code from[i] (i < n).
  virtual void RegatherCodes(const int* from, int n, int capacity) = 0;
  // Best-first walk of the base rows from `start` (or the entry points when start is -1, after
  // the upper-level descent for a hierarchical graph) at width `width`, with the codes: the ids
  // of the final pool, nearest first.
  virtual void WalkCandidates(const float* x, int start, int width, std::vector<int>& out) const = 0;
  // One query: the best `width` live, allowed (allow == nullptr or allow[v] != 0 for v < n_allow)
  // slots by code distance, nearest first, -1 after the last.
  virtual void WalkLive(const float* query, int width, const uint8_t* allow, int n_allow, int* out) const = 0;
  virtual size_t CodeBytes() const = 0;
  // Bytes each slot's vector, graph row and bookkeeping take (its codes apart).
  size_t SlotBytes() const {
    return static_cast<size_t>(dim_) * sizeof(float) + static_cast<size_t>(K_) * sizeof(int) + kSlotBookkeeping;
  }

  // --- adjacency access for walks
  // Copies node u's slots at `level` (0: base row of K slots; l >= 1: upper list l of K_up
  // slots) into out up to the first -1, consistently; returns how many.
  int ReadRow(int u, int level, int* out) const;
  int RowWidth(int level) const { return level == 0 ? K_ : K_up_; }
  bool Hierarchical() const { return K_up_ > 0; }
  int Entry() const { return entry_.load(std::memory_order_acquire); }
  int LevelOf(int u) const { return levels_[static_cast<size_t>(u)]; }
  const std::vector<int>& EntryPoints() const { return eps_; }
  const std::vector<int>& AddedEntryPoints() const { return added_eps_; }
  uint8_t StateOf(int u) const { return state_[static_cast<size_t>(u)].load(std::memory_order_acquire); }
  float Exact(const float* x, int u) const { return dist_(x, Vector(u), dim_); }

  int dim_;
  Metric metric_;

 private:
  const float* Vector(int u) const { return vectors_.get() + static_cast<int64_t>(u) * dim_; }
  float* Vector(int u) { return vectors_.get() + static_cast<int64_t>(u) * dim_; }
  float Between(int a, int b) const { return dist_(Vector(a), Vector(b), dim_); }
  bool Twins(int a, int b, float d) const;

  // Sequence-counter writer side: at most one node lock per thread at a time.
  void LockNode(int u);
  void UnlockNode(int u);
  std::atomic<int>* Slots(int u, int level);
  // Under u's lock: writes ids[0 .. n) into u's slots at `level`, -1 after them.
  void WriteRow(int u, int level, const Candidate<float>* ids, size_t n);

  // Reserves n slots and the labels; returns the first slot. Called without resize_ held;
  // returns holding it shared in `lock`.
  int Reserve(int n, const int64_t* labels, std::shared_lock<std::shared_mutex>& lock);
  // Grows every array to at least `need` slots; resize_ held exclusively.
  void Grow(int need);
  // Moves slots from[0 .. n) to 0 .. n-1 in arrays of `capacity` slots; resize_ held exclusively.
  void Repack(const std::vector<int>& from, int capacity, std::vector<std::unique_ptr<std::atomic<int>[]>>& upper);
  void InsertOne(const float* x, int u);
  // Keeps a diverse subset of the sorted candidates as u's slots at `level` (into `kept`).
  void SetOwn(int u, int level, std::vector<Candidate<float>>& sorted, std::vector<Candidate<float>>& kept);
  // Links u back from each kept neighbour at `level`, pruning a full row by the same rule.
  void LinkBack(int u, int level, const std::vector<Candidate<float>>& kept);
  // Exact best-first search of one upper level from `start` with pool size width.
  void SearchLevel(const float* x, int start, int level, int width, std::vector<Candidate<float>>& out) const;
  int DrawLevel();
  void Prune(std::vector<Candidate<float>>& sorted, size_t limit, int self, std::vector<Candidate<float>>& kept) const;

  int K_;          // base row width
  int K_up_;       // upper-level list width (0: no upper levels)
  int own_limit_;  // neighbours a new node keeps in its base row
  int build_width_;
  DistFn dist_;

  mutable std::shared_mutex resize_;
  int capacity_ = 0;
  std::atomic<int> count_{0};
  std::atomic<int> live_{0};
  std::unique_ptr<float[]> vectors_;
  std::unique_ptr<std::atomic<int>[]> rows_;
  std::unique_ptr<std::atomic<uint32_t>[]> seq_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  std::unique_ptr<int64_t[]> labels_;
  std::vector<int> levels_;
  std::vector<std::unique_ptr<std::atomic<int>[]>> upper_;
  std::atomic<int> entry_{-1};  // hierarchical graphs: where the descent starts
  std::mutex entry_mutex_;
  std::vector<int> eps_;        // flat graphs: the entry points (changed only by Compact)
  std::vector<int> added_eps_;  // flat graphs: entry points added beside them (resize_ held exclusively)

  mutable std::mutex labels_mutex_;
  std::unordered_map<int64_t, int> slot_of_;  // labels of pending and live slots
  int64_t next_label_ = 0;

  std::mutex level_mutex_;
  std::minstd_rand0 level_engine_{100};
  double level_mult_ = 0.0;

  std::atomic<int64_t> clamped_{0};
  std::atomic<int64_t> encoded_{0};
};

// The living index for a graph and its data at a code level (0 fp32, 1 sq8, 2 sq4, 3 sq8s) and a
// metric name ("L2"/"IP"), compiled for the active instruction-set level. build_width: the L the
// graph was built with.
std::unique_ptr<LivingIndex> create_living_index(const Graph<int>& graph, const float* data, int n, int dim,
                                                 const int64_t* labels, const std::string& metric, int level,
                                                 int build_width);

}  // namespace lumek
