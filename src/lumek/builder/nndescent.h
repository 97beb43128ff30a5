// Approximate K-nearest-neighbour graph by neighbourhood descent: every point keeps a bounded
// max-heap of the best neighbours found so far, and repeated local joins (comparing pairs of a
// point's neighbours with each other) improve all lists at once.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "lumek/builder/compact_vectors.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/metric.h"
#include "lumek/graph/graph.h"
#include "lumek/common/memory.h"
#include "lumek/common/spin_lock.h"
#include "lumek/simd/distance.h"

namespace lumek {

// A candidate neighbour. flag = true: not yet handed to a local join ("new"). The flag is why
// this is not the search's Candidate: the joins need it beside the id and distance. Packed in
// eight bytes (the flag shares the id's word), since a million points hold over a hundred
// million of them at the build's peak.
struct Neighbor {
  int32_t id : 31;  // ids below 2^30 (NNDescent::CheckLimits)
  uint32_t flag : 1;
  float distance;

  Neighbor() : id(0), flag(0), distance(0.0f) {}
  Neighbor(int i, float d, bool f) : id(i), flag(f ? 1u : 0u), distance(d) {}
  bool operator<(const Neighbor& other) const { return distance < other.distance; }
};
static_assert(sizeof(Neighbor) == 8, "candidate entries are packed in eight bytes");

// A point's candidates: a list of fixed capacity over its slot of a shared block, so that
// joins never reallocate and the record itself stays small. Beside each entry sits a one-byte
// tag hashed from its id, in a block of its own: the duplicate check ("is x already listed?",
// asked tens of millions of times per build, mostly with the answer yes) compares 32 tags at
// a time and reads an entry only where a tag matches.
class CandidateList {
 public:
  // Tag bytes per point for lists of `capacity` entries: whole 32-byte runs (contains reads two
  // 16-byte groups at a time).
  static size_t tag_stride(size_t capacity) { return (capacity + 31) / 32 * 32; }
  static uint8_t tag_of(int id) { return static_cast<uint8_t>((static_cast<uint32_t>(id) * 0x9E3779B1u) >> 24); }

  CandidateList() = default;
  // `tags` holds tag_stride(capacity) bytes, 16-byte aligned.
  CandidateList(Neighbor* slot, uint8_t* tags, uint32_t capacity) : data_(slot), tags_(tags), capacity_(capacity) {}

  // Callers that reorder the entries through these call retag() afterwards.
  Neighbor* begin() { return data_; }
  Neighbor* end() { return data_ + size_; }
  Neighbor* data() { return data_; }
  Neighbor& operator[](size_t i) { return data_[i]; }

  const Neighbor* begin() const { return data_; }
  const Neighbor* end() const { return data_ + size_; }
  const Neighbor* data() const { return data_; }
  const Neighbor& operator[](size_t i) const { return data_[i]; }
  const Neighbor& front() const { return data_[0]; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* tags() const { return tags_; }

  // The caller keeps size() below capacity().
  void push_back(const Neighbor& e) {
    tags_[size_] = tag_of(e.id);
    data_[size_++] = e;
  }
  // Entry `to` takes entry `from`'s place, tag and all (the heap steps).
  void move(size_t to, size_t from) {
    data_[to] = data_[from];
    tags_[to] = tags_[from];
  }
  void set(size_t at, const Neighbor& e) {
    data_[at] = e;
    tags_[at] = tag_of(e.id);
  }
  void retag() {
    for (uint32_t i = 0; i < size_; ++i) tags_[i] = tag_of(data_[i].id);
  }
  // Whether id x is listed.
  bool contains(int x) const {
    const __m128i want = _mm_set1_epi8(static_cast<char>(tag_of(x)));
    for (uint32_t base = 0; base < size_; base += 32) {
      const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(tags_ + base));
      const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(tags_ + base + 16));
      uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, want))) |
                      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, want))) << 16;
      const uint32_t left = size_ - base;
      if (left < 32) hits &= (1u << left) - 1;
      for (; hits != 0; hits &= hits - 1)
        if (data_[base + static_cast<uint32_t>(__builtin_ctz(hits))].id == x) return true;
    }
    return false;
  }

 private:
  Neighbor* data_ = nullptr;
  uint8_t* tags_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

class NNDescent {
 public:
  using CandidateList = lumek::CandidateList;

  struct Nhood {
    CandidateList candidates;  // max-heap by distance outside the update phases
    SpinLock lock;             // guards candidates and, during an update, the reverse entries
    int sampled = 0;           // leading window turned into join lists by the next update
    // Lengths of the point's join lists, which lie side by side in one shared block: the new
    // ids, then the old ones.
    int new_count = 0;
    int old_count = 0;
  };

  // A point's join list as Join reads it.
  struct IdSpan {
    const int* ids = nullptr;
    size_t count = 0;
    const int* begin() const { return ids; }
    const int* end() const { return ids + count; }
    size_t size() const { return count; }
    int operator[](size_t i) const { return ids[i]; }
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
  // each point's record, candidate slots and bound, its forward join lists, and the result rows.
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
  // u's join lists: ids taking part in the next local join as "new", and as "old".
  IdSpan NewList(int u) const { return IdSpan{join_ids_.get() + list_at_[u], static_cast<size_t>(nodes[u].new_count)}; }
  IdSpan OldList(int u) const {
    return IdSpan{join_ids_.get() + list_at_[u] + nodes[u].new_count, static_cast<size_t>(nodes[u].old_count)};
  }
  // Whether x is among u's candidates.
  bool Holds(int u, int x) const { return nodes[u].candidates.contains(x); }
  // u's largest candidate distance (infinity while its list is empty).
  float Bound(int u) const { return bounds_[u].load(std::memory_order_relaxed); }
  // Writes graph: n rows of K ids nearest-first (-1 where a list is short), then releases nodes;
  // the join lists go before the rows are allocated, and the candidate block is returned to the
  // system piece by piece as the rows are written.
  void Extract();

 private:
  Metric metric_ = Metric::L2;
  CompactVectors compact_;  // a byte copy of data when that is lossless (built by Init)
  // Per point, in blocks advised for huge pages (the joins touch random points): the slots of
  // its candidates (L entries), and its largest candidate distance, which is readable without
  // the lock and never grows during a join, so an offer beyond a value read at any earlier time
  // is refused.
  Neighbor* candidate_block_ = nullptr;
  uint8_t* tag_block_ = nullptr;  // CandidateList::tag_stride(L) bytes per point
  // Every point's join lists, point after point: point u's from list_at_[u] on. Rebuilt whole
  // by each update at exactly the size it needs, so no list carries slack or a header.
  std::unique_ptr<int[]> join_ids_;
  std::vector<int64_t> list_at_;
  void release_join_lists();
  std::atomic<float>* bounds_ = nullptr;
  size_t block_points_ = 0;
  size_t block_capacity_ = 0;
  void release_blocks();
  // The insertion rule; the caller holds u's lock.
  void offer(int u, int x, float d);
  // Fetches u's record and the whole of its heap slots.
  void prefetch_heap(int u) const;
  // Fetches what the duplicate check on u reads first: its tags and its record.
  void prefetch_tags(int u) const;
  // Turns u's candidates into a heap and refreshes its bound.
  void heapify(int u);
};

}  // namespace lumek
