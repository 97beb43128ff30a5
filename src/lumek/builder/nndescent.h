// Approximate K-nearest-neighbour graph by neighbourhood descent: every point keeps a bounded
// max-heap of the best neighbours found so far, and repeated local joins (comparing pairs of a
// point's neighbours with each other) improve all lists at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>
#include <string>
#include <vector>

#include "lumek/builder/compact_vectors.h"
#include "lumek/builder/id_set.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/metric.h"
#include "lumek/graph/graph.h"
#include "lumek/common/memory.h"
#include "lumek/simd/distance.h"

namespace lumek {

// A candidate neighbour. flag = true: not yet handed to a local join ("new"). The flag is why
// this is not the search's Candidate: the joins need it beside the id and distance.
struct Neighbor {
  int id = 0;
  float distance = 0.0f;
  bool flag = false;

  Neighbor() = default;
  Neighbor(int i, float d, bool f) : id(i), distance(d), flag(f) {}
  bool operator<(const Neighbor& other) const { return distance < other.distance; }
};

// Allocator of NN-descent's fixed-capacity lists. A list bound to a slot of a shared block gets
// that slot for its one allocation of exactly the slot's capacity; unbound lists and any other
// request use the heap. Keeping all lists in one block advised for huge pages spares the joins,
// which touch the lists of random points, most of their page-table walks.
template <class T>
struct SlotAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  T* slot = nullptr;
  size_t capacity = 0;

  SlotAllocator() noexcept = default;
  SlotAllocator(T* s, size_t c) noexcept : slot(s), capacity(c) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (slot != nullptr && count == capacity) return slot;
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* p, size_t count) noexcept {
    if (p != slot) std::allocator<T>().deallocate(p, count);
  }
  bool operator==(const SlotAllocator& other) const noexcept { return slot == other.slot; }
  bool operator!=(const SlotAllocator& other) const noexcept { return slot != other.slot; }
};

class NNDescent {
 public:
  using CandidateList = std::vector<Neighbor, SlotAllocator<Neighbor>>;

  // An offer reads the candidates' bounds and takes the lock: both sit in the first cache line.
  struct alignas(64) Nhood {
    CandidateList candidates;  // max-heap by distance outside the update phases
    std::mutex lock;           // guards candidates, writes to the id set, and the reverse lists
    int sampled = 0;           // leading window turned into join lists by the next update
    std::vector<int> new_list;
    std::vector<int> old_list;
    std::vector<int> reverse_new;
    std::vector<int> reverse_old;
  };

  std::vector<Nhood, align_alloc<Nhood>> nodes;
  Graph<int> graph;  // filled by Extract()
  int64_t dim = 0;
  int64_t n = 0;
  const float* data = nullptr;
  int K = 0;
  int S = 10;
  int R = 100;
  int iterations = 10;
  int seed = 347;
  int L = 0;
  DistFn distance = nullptr;
  DistTileFn distance_tile = nullptr;    // the same kernel over blocks of pairs
  DistBlockFn distance_block = nullptr;  // and over consecutive queries x consecutive vectors

  // Throws std::invalid_argument for a metric other than "L2" or "IP" or a dim below 1.
  NNDescent(int64_t dim, const std::string& metric);
  NNDescent(const NNDescent&) = delete;
  NNDescent& operator=(const NNDescent&) = delete;
  ~NNDescent();

  // Refuses (std::invalid_argument) settings the sampling cannot serve: n <= 100 (the recall
  // sample), n <= 2S (the initial join lists), n - 1 < K (the truth lists), and K, S, R, L < 1
  // or iterations < 0. Called by Init before any work; builders call it first too.
  static void CheckLimits(int64_t n, int K, int S, int R, int L, int iterations);
  // Bytes a run over n points with lists of L candidates and K-wide results holds at its peak:
  // each point's record, candidate slots, id set and bound, and the result rows.
  static double MemoryNeed(int64_t n, int K, int L);

  // The whole build as both builders run it: sets the inputs with L = K + 50, then Init,
  // Descent and Extract; graph holds the result.
  void Run(const float* data, int64_t n, int K, int S, int R, int iterations);

  // Creates the n records with random initial lists.
  void Init();
  // Replaces the records by `count` empty ones with their storage for L candidates each
  // (the first step of Init).
  void ResetNodes(int64_t count);
  // Runs the iterations, printing one recall line each and the total time.
  void Descent();
  // Exact K nearest ids of each sample point (for the recall line).
  std::vector<std::vector<int>> GenEvalGt(const std::vector<int>& sample) const;
  // One local join over every point; points after a stop request are skipped.
  void Join(Checkpoint& checkpoint);
  void Join() {
    Checkpoint checkpoint;
    Join(checkpoint);
  }
  // Rebuilds the join lists from the candidates; leaves each list sorted farthest first.
  void Update();
  // Offers id x at distance d to point u's candidates (the insertion rule), under u's lock.
  void Insert(int u, int x, float d);
  // Offers ids[i] at dists[i] to point u, in order, under one hold of u's lock.
  void InsertMany(int u, const int* ids, const float* dists, size_t count);
  // Whether x is among u's candidates, by u's id set.
  bool Holds(int u, int x) const { return id_set(u).contains(x); }
  // u's largest candidate distance (infinity while its list is empty).
  float Bound(int u) const { return bounds_[u].load(std::memory_order_relaxed); }
  // Writes graph: n rows of K ids nearest-first (-1 where a list is short), then releases nodes;
  // the id sets and join lists go before the rows are allocated.
  void Extract();

 private:
  Metric metric_ = Metric::L2;
  CompactVectors compact_;  // a byte copy of data when that is lossless (built by Init)
  // Per point, in blocks advised for huge pages (the joins touch random points): the slots of
  // its candidates (L entries), an id set of those candidates (table_bits_ slots), and its
  // largest candidate distance, which is readable without the lock and never grows during a
  // join, so an offer beyond a value read at any earlier time is refused.
  Neighbor* candidate_block_ = nullptr;
  int* table_block_ = nullptr;
  std::atomic<float>* bounds_ = nullptr;
  size_t block_points_ = 0;
  size_t block_capacity_ = 0;
  unsigned table_bits_ = 1;
  void release_blocks();

  IdSetView id_set(int u) const {
    return IdSetView{table_block_ + (static_cast<size_t>(u) << table_bits_), table_bits_};
  }
  // The insertion rule; the caller holds u's lock.
  void offer(int u, int x, float d);
  // Fetches u's record and the whole of its heap slots.
  void prefetch_heap(int u) const;
  // Turns u's candidates into a heap and refreshes its bound.
  void heapify(int u);
  // Refills u's id set from its candidates.
  void refill_set(int u);
};

}  // namespace lumek
