// The hierarchical navigable small-world index: every element lives on level 0 and on a random
// number of upper levels, each sparser than the one below. Insertions may run concurrently.
//
// Memory: all elements share one contiguous block array. Element c's block holds its level-0
// link list (a 4-byte header whose low 16 bits are the link count, then 2*M uint32 ids), its
// vector and its 8-byte label, so a level-0 expansion touches one region per neighbour. An
// element with upper levels owns one extra block holding a list of at most M links per level.
// An index over borrowed vectors (a caller's row-major array that outlives it) keeps no copy:
// label i is element i and reads row i, and there is no label map, so the blocks hold links and
// label only (140 bytes instead of 652 at dim 128 and M = 16).
//
// Locking: an insertion holds its label's lock (taken by the caller), holds its own element
// lock throughout, and takes at most one other element lock at a time, to read a list during
// a search or to update a neighbour's list. A thread only ever waits for the lock of an element
// that is already linked at the level it works on, and insertions link level by level from the
// top down, so waits cannot form a cycle. The entry lock guards the entry point and top level;
// an insertion that raises the top level holds it to the end, so promotions are exclusive.
// Vectors are written before their element is linked anywhere and never change afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumek/builder/hnsw/space.h"
#include "lumek/builder/hnsw/visited_list.h"

namespace hnswlib {

using tableint = uint32_t;
using labeltype = size_t;
using linklistsizeint = uint32_t;

template <typename dist_t>
class AlgorithmInterface {
 public:
  // Inserts one vector under `label`. Reusing deleted slots is not supported.
  virtual void addPoint(const void* datapoint, labeltype label, bool replace_deleted = false) = 0;
  // The k nearest stored elements as a max-heap of (distance, label): the farthest on top.
  virtual std::priority_queue<std::pair<dist_t, labeltype>> searchKnn(const void* query, size_t k) const = 0;
  // The same, nearest first.
  virtual std::vector<std::pair<dist_t, labeltype>> searchKnnCloserFirst(const void* query, size_t k) const = 0;
  virtual ~AlgorithmInterface() = default;
};

template <typename dist_t>
class HierarchicalNSW : public AlgorithmInterface<dist_t> {
 public:
  // Orders (distance, id) pairs by distance alone; the heaps below are max-heaps under it.
  struct CompareByFirst {
    bool operator()(const std::pair<dist_t, tableint>& a, const std::pair<dist_t, tableint>& b) const noexcept {
      return a.first < b.first;
    }
  };
  using Heap = std::priority_queue<std::pair<dist_t, tableint>, std::vector<std::pair<dist_t, tableint>>, CompareByFirst>;

  static constexpr tableint kNoEntry = static_cast<tableint>(-1);
  static constexpr size_t kLabelLocks = 65536;

  size_t capacity;
  std::atomic<size_t> inserted{0};
  size_t block_bytes;
  size_t upper_list_bytes;
  size_t M;
  size_t max_links;
  size_t max_links0;
  size_t ef_build;
  double level_mult;
  int top_level = -1;
  std::unique_ptr<VisitedListPool> visited_pool;
  std::mutex entry_lock;
  mutable std::vector<std::mutex> element_locks;
  std::vector<std::mutex> label_locks;
  tableint entry_point = kNoEntry;
  size_t links0_bytes;
  size_t label_start;
  char* blocks = nullptr;
  char** upper_blocks = nullptr;
  std::vector<int> element_level;  // -1 for an element not yet inserted
  size_t vector_bytes;
  const char* borrowed = nullptr;  // the caller's rows, or null when the blocks hold copies
  const char* vector_base = nullptr;  // element c's vector: vector_base + c * vector_stride
  size_t vector_stride = 0;
  DISTFUNC distance;
  const void* distance_param;
  std::mutex label_map_lock;
  std::unordered_map<labeltype, tableint> label_map;  // empty over borrowed vectors
  std::minstd_rand0 level_engine{100};  // multiplier 16807, modulus 2^31 - 1
  std::mutex level_lock;   // serialises the level draws
  size_t ef_search = 10;   // pool size of searchKnn (at least k)

  // `ef_construction` below M is raised to M. With `borrowed_vectors` (max_elements rows of the
  // space's vector size, unchanged while the index lives) label i must be inserted with row i.
  HierarchicalNSW(SpaceInterface<dist_t>* space, size_t max_elements, size_t M = 16, size_t ef_construction = 200,
                  const void* borrowed_vectors = nullptr);
  ~HierarchicalNSW() override;
  HierarchicalNSW(const HierarchicalNSW&) = delete;
  HierarchicalNSW& operator=(const HierarchicalNSW&) = delete;

  // Takes the label's lock and inserts with a drawn level.
  void addPoint(const void* datapoint, labeltype label, bool replace_deleted = false) override;
  // Inserts one element; the caller holds the label's lock. A level above 0 replaces the
  // drawn one (the draw still happens). Throws std::length_error when the index is full and
  // std::invalid_argument for a label that is already present or, over borrowed vectors, for a
  // label that is not a row number or a datapoint that is not that row.
  void addPoint(const void* datapoint, labeltype label, int level);

  std::priority_queue<std::pair<dist_t, labeltype>> searchKnn(const void* query, size_t k) const override;
  std::vector<std::pair<dist_t, labeltype>> searchKnnCloserFirst(const void* query, size_t k) const override;
  void setEf(size_t ef) { ef_search = ef; }

  // Best-first search of one level from `ep`: at most ef_build (distance, id) pairs.
  Heap searchBaseLayer(tableint ep, const void* datapoint, int layer) const;
  // Keeps at most `limit` entries of the heap, nearest first, dropping an entry when an
  // already kept one is closer to it than the query is. Leaves smaller heaps unchanged.
  void getNeighborsByHeuristic2(Heap& top_candidates, size_t limit) const;
  // Links new element c at `level` to the pruned candidates and back; returns the nearest
  // chosen neighbour, the entry for the next level down. c's element lock must be held.
  tableint connect_new_element(const void* datapoint, tableint c, Heap& top_candidates, int level);

  // One level draw from the shared engine: floor(-ln(u) * level_mult), u uniform in (0, 1).
  int getRandomLevel();

  std::mutex& labelLock(labeltype label) { return label_locks[label % kLabelLocks]; }

  // Read access for flattening and tests; lists must not be changing (no insertion running).
  const char* getDataByInternalId(tableint c) const { return vector_base + c * vector_stride; }
  labeltype getExternalLabel(tableint c) const;
  linklistsizeint* linkList(tableint c, int level) const {
    return level == 0 ? reinterpret_cast<linklistsizeint*>(blocks + c * block_bytes)
                      : reinterpret_cast<linklistsizeint*>(upper_blocks[c] + (level - 1) * upper_list_bytes);
  }
  static size_t listCount(const linklistsizeint* list) { return *reinterpret_cast<const uint16_t*>(list); }
  static const tableint* listIds(const linklistsizeint* list) { return list + 1; }
  // Internal id of a label; throws std::out_of_range for an unknown label.
  tableint internalId(labeltype label) const;

 private:
  dist_t dist(const void* a, const void* b) const { return distance(a, b, distance_param); }
  static void setListCount(linklistsizeint* list, size_t count) {
    *reinterpret_cast<uint16_t*>(list) = static_cast<uint16_t>(count);
  }
  // Copies element x's list at `level` into out (room for max_links0 ids) under x's lock.
  size_t copyList(tableint x, int level, tableint* out) const;
  // Greedy walk from cur over levels from_level down to to_level + 1; returns the last
  // element reached, with its distance in cur_dist.
  tableint greedyDescent(tableint cur, dist_t& cur_dist, const void* datapoint, int from_level, int to_level) const;
  Heap searchLayer(tableint ep, const void* datapoint, int layer, size_t ef) const;
  void prefetchVector(tableint id) const;
  void prefetchList(tableint id, int level) const;

  int prefetch_lines_;
};

extern template class HierarchicalNSW<float>;

}  // namespace hnswlib
