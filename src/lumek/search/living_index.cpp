/*
 * Keeps a nearest-neighbour graph usable while vectors are inserted, removed and searched from
 * several threads. Insertions, removals and searches share resize_; growing, compacting and taking
 * a snapshot hold it exclusively, because they replace the arrays or need them at rest. Under the
 * shared lock, a per-node counter in seq_ lets readers copy a row without locking it, and
 * labels_mutex_ guards the label map; where both are held, resize_ is taken first. An insertion
 * reserves labels and slots, stores the code and vector, walks the graph for candidates, writes
 * its own rows and then links back. Removal only marks a node, which goes on routing walks until
 * Compact repairs the rows around it and renumbers the rest.
 */
#include "lumek/search/living_index.h"

#include <omp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include "lumek/builder/connectivity.h"
#include "lumek/builder/hnsw/level_draw.h"
#include "lumek/builder/occlusion_prune.h"
#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/parallel.h"
#include "lumek/common/system_memory.h"
#include "lumek/search/pool.h"
#include "lumek/search/rerank.h"

namespace lumek {

namespace {

// Zero or a negative count selects OpenMP's own maximum.
int threads_for(int num_threads) { return num_threads > 0 ? num_threads : omp_get_max_threads(); }

// A waiting reader or writer of a node spins briefly, then lets other threads run.
void backoff(int& spins) {
  // The caller keeps spins across its retries, so the first 63 calls pause the processor and every
  // later one yields.
  if (++spins < 64) {
    __builtin_ia32_pause();
  } else {
    std::this_thread::yield();
  }
}

// The values are stored one by one because atomics cannot be copied into place. Relaxed order is
// enough, as no other thread can see the array yet.
template <class T>
std::unique_ptr<std::atomic<T>[]> atomic_array(size_t n, T value) {
  std::unique_ptr<std::atomic<T>[]> a(new std::atomic<T>[n]);
  for (size_t i = 0; i < n; ++i) a[i].store(value, std::memory_order_relaxed);
  return a;
}

}  // namespace

// Copies the graph and vectors into arrays the index owns, checking every node id on the way,
// since walks later use ids as array offsets without a check. own_limit_ caps the neighbours a new
// node picks for its base row: with K = 32 and 16 slots per upper level it is 16, which leaves
// half the row free for links back; with any other ratio it is the whole row.
LivingIndex::LivingIndex(const Graph<int>& graph, const float* data, int n, int dim, const int64_t* labels,
                         Metric metric, int build_width)
    : dim_(dim),
      metric_(metric),
      K_(graph.K),
      K_up_(graph.layers ? graph.layers->K : 0),
      own_limit_(graph.layers && graph.K == 2 * graph.layers->K ? graph.layers->K : graph.K),
      build_width_(build_width),
      dist_(rerank_distance(metric)) {
  check(n >= 1 && dim >= 1, "a living index needs at least one vector of at least one dimension (got %d x %d)", n, dim);
  check(graph.N == n, "the graph has %d nodes but %d vectors were given", graph.N, n);
  check(graph.K >= 1, "the graph has rows of %d slots", graph.K);
  check(build_width >= 1, "the build width L must be positive, got %d", build_width);
  check(!graph.layers || graph.layers->K >= 2,
        "the graph's upper levels have %d slots per level; at least 2 are needed", K_up_);
  // With 16 slots per upper level this is 1 / ln 16, about 0.36. The check above rules out a
  // single slot, whose logarithm of 0 would make the factor infinite.
  if (K_up_ >= 2) level_mult_ = 1.0 / std::log(static_cast<double>(K_up_));

  std::vector<int> identity(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) identity[static_cast<size_t>(i)] = i;
  {
    std::lock_guard<std::mutex> guard(labels_mutex_);
    slot_of_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      check(labels[i] != -1, "label -1 is reserved for 'no result'");
      // emplace does not overwrite, so a repeated label shows up here as a failed insertion.
      check(slot_of_.emplace(labels[i], i).second, "label %lld appears twice", static_cast<long long>(labels[i]));
      // Stays above every label seen: labels 5, 9 and 2 leave it at 10 or more.
      next_label_ = std::max(next_label_, labels[i] + 1);
    }
  }
  capacity_ = n;
  vectors_.reset(new float[static_cast<size_t>(n) * static_cast<size_t>(dim)]);
  std::memcpy(vectors_.get(), data, static_cast<size_t>(n) * static_cast<size_t>(dim) * sizeof(float));
  // Row u takes the K_ slots from u * K_ on, and the first -1 ends it.
  rows_ = atomic_array<int>(graph.slots(), -1);
  for (size_t i = 0; i < graph.slots(); ++i) {
    const int v = graph.data[i];
    check(v >= -1 && v < n, "graph slot %lld holds %d, not a node id", static_cast<long long>(i), v);
    rows_[i].store(v, std::memory_order_relaxed);
  }
  // An even counter means the node's rows are at rest, an odd one that a writer holds them; all
  // nodes start at rest.
  seq_ = atomic_array<uint32_t>(static_cast<size_t>(n), 0u);
  state_ = atomic_array<uint8_t>(static_cast<size_t>(n), kLive);
  labels_.reset(new int64_t[static_cast<size_t>(n)]);
  std::copy(labels, labels + n, labels_.get());
  levels_.assign(static_cast<size_t>(n), 0);
  upper_.resize(static_cast<size_t>(n));
  if (graph.layers) {
    const UpperLayers& layers = *graph.layers;
    check(layers.ep >= 0 && layers.ep < n, "the graph's entry node %d is not a node", layers.ep);
    // Nodes past layers.N, and those with no levels, stay at level 0 with no upper list. A list
    // shorter than its full width leaves -1 in the slots it does not fill.
    for (int i = 0; i < n && i < layers.N; ++i) {
      const int levels = layers.levels[static_cast<size_t>(i)];
      if (levels <= 0) continue;
      levels_[static_cast<size_t>(i)] = levels;
      const size_t width = static_cast<size_t>(levels) * static_cast<size_t>(K_up_);
      upper_[static_cast<size_t>(i)] = atomic_array<int>(width, -1);
      for (size_t s = 0; s < width && s < layers.lists[static_cast<size_t>(i)].size(); ++s) {
        const int v = layers.lists[static_cast<size_t>(i)][s];
        check(v >= -1 && v < n, "an upper-level slot of node %d holds %d, not a node id", i, v);
        upper_[static_cast<size_t>(i)][s].store(v, std::memory_order_relaxed);
      }
    }
    entry_.store(layers.ep, std::memory_order_relaxed);
  } else {
    for (const int e : graph.eps) check(e >= 0 && e < n, "entry point %d is not a node", e);
    // A walk needs somewhere to start, so a graph without entry points gets node 0.
    eps_ = graph.eps.empty() ? std::vector<int>{0} : graph.eps;
  }
  // count_ is the number of slots handed out, removed ones included; live_ counts only those a
  // search may return.
  count_.store(n, std::memory_order_release);
  live_.store(n, std::memory_order_release);
}

int64_t LivingIndex::next_label() const {
  std::lock_guard<std::mutex> guard(labels_mutex_);
  return next_label_;
}

size_t LivingIndex::memory_bytes() const {
  std::unique_lock<std::shared_mutex> lock(resize_);  // insertions write the levels it counts
  const size_t cap = static_cast<size_t>(capacity_);
  // Arrays are counted at full capacity, used or not; the upper lists below are added per node
  // because their size depends on its level.
  size_t bytes = cap * SlotBytes();
  for (size_t i = 0; i < static_cast<size_t>(count_.load()); ++i)
    bytes += static_cast<size_t>(levels_[i]) * static_cast<size_t>(K_up_) * sizeof(int);
  {
    std::lock_guard<std::mutex> guard(labels_mutex_);
    // An estimate of the hash map: a key, a value and two pointers per entry (28 bytes where
    // pointers have 8) and one pointer per bucket.
    bytes += slot_of_.size() * (sizeof(int64_t) + sizeof(int) + 2 * sizeof(void*)) +
             slot_of_.bucket_count() * sizeof(void*);
  }
  return bytes + CodeBytes();
}

// ------------------------------------------------------------------------------------ node access

std::atomic<int>* LivingIndex::Slots(int u, int level) {
  // Level 0 lives in the shared array, levels from 1 up in the node's own: with 16 slots per
  // level, level 3 begins at slot 32. The widening to 64 bits keeps u * K_ from overflowing.
  if (level == 0) return rows_.get() + static_cast<int64_t>(u) * K_;
  return upper_[static_cast<size_t>(u)].get() + static_cast<int64_t>(level - 1) * K_up_;
}

// Copies a row into out, which must have room for RowWidth(level) ids, and returns how many there
// are. It takes no lock: the copy counts only if the node's counter was even before it and
// unchanged after it, otherwise it is made again.
int LivingIndex::ReadRow(int u, int level, int* out) const {
  if (level > levels_[static_cast<size_t>(u)]) return 0;  // named at a level it does not reach
  const std::atomic<int>* slots =
      level == 0 ? rows_.get() + static_cast<int64_t>(u) * K_
                 : upper_[static_cast<size_t>(u)].get() + static_cast<int64_t>(level - 1) * K_up_;
  const int width = RowWidth(level);
  const std::atomic<uint32_t>& seq = seq_[static_cast<size_t>(u)];
  int spins = 0;
  for (;;) {
    // Suppose this reads 6 and a writer comes in during the copy: the counter goes to 7 and then
    // 8, the second read differs from 6, and the possibly mixed copy is dropped.
    const uint32_t before = seq.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      backoff(spins);
      continue;
    }
    // Acquire loads keep the counter's second read after every slot read.
    int n = 0;
    for (; n < width; ++n) {
      const int v = slots[n].load(std::memory_order_acquire);
      if (v == -1) break;
      out[n] = v;
    }
    if (seq.load(std::memory_order_relaxed) == before) return n;
    backoff(spins);
  }
}

// Takes the node by moving its counter from even to odd. It is not recursive: a thread locking a
// node it already holds would spin for ever.
void LivingIndex::LockNode(int u) {
  std::atomic<uint32_t>& seq = seq_[static_cast<size_t>(u)];
  int spins = 0;
  for (;;) {
    uint32_t v = seq.load(std::memory_order_relaxed);
    // The weak exchange may fail even when the value matches, which costs just one more round.
    if ((v & 1u) == 0 && seq.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    backoff(spins);
  }
}

// The counter becomes even again but not the value it had before, so a reader that began before
// the write notices it. The release order publishes the new slots with it.
void LivingIndex::UnlockNode(int u) { seq_[static_cast<size_t>(u)].fetch_add(1, std::memory_order_release); }

// The caller must hold the node. The whole width is written, so no id of a longer earlier row is
// left behind the new end; ids past the width are dropped.
void LivingIndex::WriteRow(int u, int level, const Candidate<float>* ids, size_t n) {
  std::atomic<int>* slots = Slots(u, level);
  const size_t width = static_cast<size_t>(RowWidth(level));
  // Release stores: a reader that sees a new slot value also sees the odd counter.
  for (size_t i = 0; i < width; ++i) slots[i].store(i < n ? ids[i].id : -1, std::memory_order_release);
}

// Tells whether two nodes hold equal vectors. A squared L2 distance of 0 answers that, but an
// inner product says nothing about equality, so there the stored floats are compared byte by byte
// and d is ignored.
bool LivingIndex::Twins(int a, int b, float d) const {
  if (metric_ == L2) return d == 0.0f;
  return std::memcmp(Vector(a), Vector(b), static_cast<size_t>(dim_) * sizeof(float)) == 0;
}

// Expects sorted to run from nearest to farthest; each caller sees to that, by sorting or by
// keeping the order of a sorted list.
void LivingIndex::Prune(std::vector<Candidate<float>>& sorted, size_t limit, int self,
                        std::vector<Candidate<float>>& kept) const {
  occlusion_prune(sorted.data(), sorted.size(), limit, self, [&](int a, int b) { return Between(a, b); },
                  [&](int a, int b, float d) { return Twins(a, b, d); }, kept);
}

int LivingIndex::DrawLevel() {
  uint32_t g1, g2;
  {
    // Inserting threads share one random engine. Both draws are made under one lock, so no other
    // thread's draw falls between them; the level is computed after it is released.
    std::lock_guard<std::mutex> guard(level_mutex_);
    g1 = static_cast<uint32_t>(level_engine_());
    g2 = static_cast<uint32_t>(level_engine_());
  }
  return level_from_draws(g1, g2, level_mult_);
}

// ------------------------------------------------------------------------------------ insertion

int LivingIndex::Reserve(int n, const int64_t* labels, std::shared_lock<std::shared_mutex>& lock) {
  {
    // Labels are claimed before slots, so a bad batch fails without using up any slot. The claim
    // stores -1 as the slot, which Search, Remove and VectorsOf treat as not present.
    std::lock_guard<std::mutex> guard(labels_mutex_);
    int i = 0;
    try {
      for (; i < n; ++i) {
        check(labels[i] != -1, "id -1 is reserved for 'no result'");
        check(slot_of_.emplace(labels[i], -1).second, "id %lld is already in the index%s",
              static_cast<long long>(labels[i]), " (or repeated in the input)");
      }
    } catch (...) {
      // Only labels before the failing one were claimed by this call. The failing one may belong
      // to an item already in the index, so its entry must stay.
      for (int j = 0; j < i; ++j) slot_of_.erase(labels[j]);
      throw;
    }
  }
  int first = 0;
  try {
    for (;;) {
      // On success this shared lock goes back to the caller still held, so the arrays cannot be
      // replaced while the reserved slots are being filled.
      lock = std::shared_lock<std::shared_mutex>(resize_);
      first = count_.load(std::memory_order_acquire);
      if (static_cast<int64_t>(first) + n <= capacity_) {
        // Moving count_ in one exchange gives slots first to first + n - 1 to this call alone,
        // even when several insertions reserve at once.
        if (count_.compare_exchange_strong(first, first + n, std::memory_order_acq_rel)) break;
        continue;
      }
      // A shared lock cannot be turned into an exclusive one, and keeping it would block the line
      // below for ever. Another thread may get in between, so the need is worked out afresh and
      // the loop then tries to reserve again.
      lock.unlock();
      std::unique_lock<std::shared_mutex> grow(resize_);
      const int64_t need = static_cast<int64_t>(count_.load()) + n;
      check(need <= std::numeric_limits<int32_t>::max() / 4, "an index holds fewer than 2^29 vectors");
      if (need > capacity_) Grow(static_cast<int>(need));
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(labels_mutex_);
    for (int i = 0; i < n; ++i) slot_of_.erase(labels[i]);
    throw;
  }
  // Labels become findable now, though their slots are still pending; a Remove may therefore reach
  // a slot before its insertion does.
  std::lock_guard<std::mutex> guard(labels_mutex_);
  for (int i = 0; i < n; ++i) {
    slot_of_[labels[i]] = first + i;
    labels_[static_cast<size_t>(first + i)] = labels[i];
    next_label_ = std::max(next_label_, labels[i] + 1);
  }
  return first;
}

void LivingIndex::Grow(int need) {
  const int old = count_.load();
  // Growing by half keeps the copying per added vector bounded when items come one at a time. From
  // 100 slots, a need of 101 gives 166 and a need of 500 gives 500.
  const int cap = std::max(need, capacity_ + capacity_ / 2 + 16);
  // The larger copy is made beside the one in use: checked first, so that an insertion the
  // memory cannot hold fails with MemoryError rather than the process being killed halfway.
  const double slot = static_cast<double>(SlotBytes()) + static_cast<double>(CodeBytes()) / std::max(capacity_, 1);
  check_fits_in_memory(slot * cap, format("growing a living index to %d slots of dimension %d", cap, dim_).c_str());
  std::vector<int> identity(static_cast<size_t>(old));
  for (int i = 0; i < old; ++i) identity[static_cast<size_t>(i)] = i;
  // Node ids do not change in growth, so the upper lists are handed over as they are; Compact
  // passes rewritten ones instead.
  std::vector<std::unique_ptr<std::atomic<int>[]>> upper = std::move(upper_);
  upper.resize(static_cast<size_t>(cap));
  Repack(identity, cap, upper);
}

// Rebuilds the arrays for cap slots, with old slot from[i] becoming slot i. The caller holds
// resize_ exclusively, and upper must already have cap entries in the new numbering. Row contents
// are copied as they stand, so any renumbering of neighbours has to be done beforehand.
void LivingIndex::Repack(const std::vector<int>& from, int cap,
                         std::vector<std::unique_ptr<std::atomic<int>[]>>& upper) {
  const size_t m = from.size();
  const size_t c = static_cast<size_t>(cap);
  const size_t d = static_cast<size_t>(dim_);
  RegatherCodes(from.data(), static_cast<int>(m), cap);
  std::unique_ptr<float[]> vectors(new float[c * d]());
  auto rows = atomic_array<int>(c * static_cast<size_t>(K_), -1);
  auto seq = atomic_array<uint32_t>(c, 0u);
  // Slots past the kept ones start out pending, which is the state InsertOne expects to find.
  auto state = atomic_array<uint8_t>(c, kPending);
  std::unique_ptr<int64_t[]> labels(new int64_t[c]());
  std::vector<int> levels(c, 0);
  for (size_t i = 0; i < m; ++i) {
    const int u = from[i];
    std::memcpy(vectors.get() + i * d, Vector(u), d * sizeof(float));
    state[i].store(state_[static_cast<size_t>(u)].load(std::memory_order_relaxed), std::memory_order_relaxed);
    labels[i] = labels_[static_cast<size_t>(u)];
    levels[i] = levels_[static_cast<size_t>(u)];
  }
  // The loop above reads the old arrays through members such as state_ and labels_, so they are
  // replaced only once it is done.
  vectors_ = std::move(vectors);
  seq_ = std::move(seq);
  state_ = std::move(state);
  labels_ = std::move(labels);
  levels_ = std::move(levels);
  upper_ = std::move(upper);
  // Rows last: a repack after compaction has written its new rows into `rows_` beforehand.
  for (size_t i = 0; i < m; ++i)
    for (size_t s = 0; s < static_cast<size_t>(K_); ++s)
      rows[i * static_cast<size_t>(K_) + s].store(
          rows_[static_cast<size_t>(from[i]) * static_cast<size_t>(K_) + s].load(std::memory_order_relaxed),
          std::memory_order_relaxed);
  rows_ = std::move(rows);
  capacity_ = cap;
}

// Inserts n vectors in parallel and returns the sum of what EncodeSlot reported. The shared lock
// taken in Reserve is held to the end, so searches and other insertions go on meanwhile, but
// growth and compaction wait.
int64_t LivingIndex::Add(const float* data, int n, const int64_t* labels, int num_threads) {
  check(n >= 1, "nothing to add");
  check_thread_count(num_threads);
  std::shared_lock<std::shared_mutex> lock;
  const int first = Reserve(n, labels, lock);
  Checkpoint checkpoint(n);
  ParallelErrors errors;
  std::atomic<int64_t> clamped{0};
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads_for(num_threads))
  for (int i = 0; i < n; ++i) {
    // An OpenMP loop cannot be left with break, so after a stop the remaining rounds pass without
    // work.
    if (checkpoint.stop()) continue;
    // An exception must not leave a parallel region; it is held in errors and thrown again after
    // the loop.
    errors.run([&] {
      const float* x = data + static_cast<int64_t>(i) * dim_;
      // The code has to be in place before InsertOne links the node, because walks score nodes by
      // their codes.
      const int64_t c = EncodeSlot(x, first + i);
      clamped.fetch_add(c, std::memory_order_relaxed);
      InsertOne(x, first + i);
    });
    checkpoint.advance();
  }
  try {
    errors.rethrow();
    checkpoint.finish();
  } catch (...) {
    // What this call inserted is taken out again: marked removed, its labels free.
    std::lock_guard<std::mutex> guard(labels_mutex_);
    for (int i = 0; i < n; ++i) {
      slot_of_.erase(labels[i]);
      // Slots not yet reached are still pending and were never counted: if 6 of 10 items had gone
      // live, live_ falls by 6. The slots themselves stay in use until Compact.
      if (state_[static_cast<size_t>(first + i)].exchange(kRemoved) == kLive) live_.fetch_sub(1);
    }
    throw;
  }
  clamped_.fetch_add(clamped.load(), std::memory_order_relaxed);
  // Counted in vector components, so 10 vectors of dimension 128 add 1280; a failed call adds
  // nothing.
  encoded_.fetch_add(static_cast<int64_t>(n) * dim_, std::memory_order_relaxed);
  return clamped.load();
}

// Stores the vector, draws a level and joins the node to the graph. Without upper levels, one walk
// from the entry points supplies the candidates. Otherwise the search descends: with the top at
// level 4 and a node of level 1, levels 4 to 2 are only passed through, level 1 gets a wider
// search and a row, and the base walk starts from the best node found there.
void LivingIndex::InsertOne(const float* x, int u) {
  std::memcpy(Vector(u), x, static_cast<size_t>(dim_) * sizeof(float));
  const int level = Hierarchical() ? DrawLevel() : 0;
  levels_[static_cast<size_t>(u)] = level;
  if (level > 0)
    upper_[static_cast<size_t>(u)] = atomic_array<int>(static_cast<size_t>(level) * static_cast<size_t>(K_up_), -1);
  // Complete before anything links to it: then it may be found.
  uint8_t pending = kPending;
  // An exchange rather than a plain store: if a Remove has already marked this slot, it must stay
  // removed and not be counted as live.
  if (state_[static_cast<size_t>(u)].compare_exchange_strong(pending, kLive, std::memory_order_acq_rel))
    live_.fetch_add(1, std::memory_order_acq_rel);

  std::vector<Candidate<float>> cands;
  std::vector<int> ids;
  // Removed nodes are no neighbours, unless the walk met nothing else: then they still route.
  auto keep_live = [&](std::vector<Candidate<float>>& list) {
    // The stable partition keeps the survivors in order of distance, which Prune relies on.
    // Pending nodes stay in, since only removed ones are moved out.
    const auto live_end = std::stable_partition(list.begin(), list.end(), [&](const Candidate<float>& c) {
      return StateOf(c.id) != kRemoved;
    });
    if (live_end != list.begin()) list.erase(live_end, list.end());
  };
  // The walk's nearest candidates by code distance, scored exactly; like the NSG builder's pruning
  // window, the first own_limit + 100 are enough for a row of own_limit diverse neighbours.
  const size_t window = static_cast<size_t>(own_limit_) + 100;
  auto exact_candidates = [&](const std::vector<int>& found) {
    cands.clear();
    for (size_t i = 0; i < found.size() && i < window; ++i)
      if (found[i] != u) cands.push_back(Candidate<float>{found[i], Exact(x, found[i])});
    keep_live(cands);
    // The walk ordered them by code distance, which can differ from the exact order Prune needs.
    std::sort(cands.begin(), cands.end());
  };
  if (!Hierarchical()) {
    WalkCandidates(x, -1, build_width_, ids);
    exact_candidates(ids);
    std::vector<Candidate<float>> kept;
    SetOwn(u, 0, cands, kept);
    LinkBack(u, 0, kept);
    return;
  }
  // The entry is read once, so top and the starting node belong together even if another insertion
  // raises the entry meanwhile.
  const int ep = Entry();
  const int top = LevelOf(ep);
  int cur = ep;
  float cur_dist = Exact(x, cur);
  std::vector<int> buf(static_cast<size_t>(K_up_));
  for (int level_now = top; level_now > level; --level_now) {
    for (bool moved = true; moved;) {
      moved = false;
      // buf is a copy of the row, so when cur moves in the middle of a scan the rest of the old
      // row is still tried; the next round reads the row of the new cur.
      const int cnt = ReadRow(cur, level_now, buf.data());
      for (int i = 0; i < cnt; ++i) {
        const float d = Exact(x, buf[static_cast<size_t>(i)]);
        if (d < cur_dist) {
          cur_dist = d;
          cur = buf[static_cast<size_t>(i)];
          moved = true;
        }
      }
    }
  }
  // Own lists first, every level; the links back, which make the node reachable, only after the
  // base row is written, so that a walk entering it at any level can go on from it.
  std::vector<Candidate<float>> found;
  // kept[0] is for the base row. A node drawn at level 3 under a top of 1 gets two entries, and
  // its rows at levels 2 and 3 are left empty by this call.
  std::vector<std::vector<Candidate<float>>> kept(static_cast<size_t>(std::min(level, top)) + 1);
  for (int level_now = std::min(level, top); level_now >= 1; --level_now) {
    SearchLevel(x, cur, level_now, build_width_, found);
    // found holds at least one node, as the search begins with cur in its pool and the width is at
    // least 1. The nearest may be a removed node, which is still good for routing.
    cur = found.front().id;
    cands.clear();
    for (const auto& c : found)
      if (c.id != u) cands.push_back(c);
    keep_live(cands);
    SetOwn(u, level_now, cands, kept[static_cast<size_t>(level_now)]);
  }
  WalkCandidates(x, cur, build_width_, ids);
  exact_candidates(ids);
  SetOwn(u, 0, cands, kept[0]);
  for (size_t level_now = 0; level_now < kept.size(); ++level_now)
    LinkBack(u, static_cast<int>(level_now), kept[level_now]);
  if (level > top) {
    std::lock_guard<std::mutex> guard(entry_mutex_);
    // Checked again under the lock: if nodes of levels 5 and 6 both arrive above a top of 4, the
    // one of level 6 ends up as the entry whichever comes first.
    if (level > LevelOf(Entry())) entry_.store(u, std::memory_order_release);
  }
}

// Best-first search of one upper level by exact distance. It returns up to width nodes, nearest
// first, with start among those considered; removed nodes are included, and the caller filters
// them.
void LivingIndex::SearchLevel(const float* x, int start, int level, int width,
                              std::vector<Candidate<float>>& out) const {
  struct Entry {
    Candidate<float> c;
    bool expanded;
  };
  std::vector<Entry> pool{{Candidate<float>{start, Exact(x, start)}, false}};
  std::unordered_set<int> seen{start};
  std::vector<int> buf(static_cast<size_t>(K_up_));
  for (;;) {
    // The scan restarts at the front each round, because a node just inserted may rank ahead of
    // ones already expanded. The search ends when everything in the pool is expanded.
    size_t next = 0;
    while (next < pool.size() && pool[next].expanded) ++next;
    if (next == pool.size()) break;
    pool[next].expanded = true;
    const int cnt = ReadRow(pool[next].c.id, level, buf.data());
    for (int i = 0; i < cnt; ++i) {
      const int v = buf[static_cast<size_t>(i)];
      if (!seen.insert(v).second) continue;
      const Candidate<float> c{v, Exact(x, v)};
      // With a width of 2 and distances 1 and 4 in the pool, a node at 5 is skipped, while one at
      // 3 enters and pushes out the 4.
      if (pool.size() >= static_cast<size_t>(width) && !(c < pool.back().c)) continue;
      auto at = std::upper_bound(pool.begin(), pool.end(), c,
                                 [](const Candidate<float>& a, const Entry& e) { return a < e.c; });
      pool.insert(at, Entry{c, false});
      if (pool.size() > static_cast<size_t>(width)) pool.pop_back();
    }
  }
  out.clear();
  for (const Entry& e : pool) out.push_back(e.c);
}

void LivingIndex::SetOwn(int u, int level, std::vector<Candidate<float>>& sorted, std::vector<Candidate<float>>& kept) {
  const size_t own = level == 0 ? static_cast<size_t>(own_limit_) : static_cast<size_t>(RowWidth(level));
  // Pruning computes distances and is done before the node is locked, so readers wait only for the
  // slot writes. The same kept list then tells LinkBack which nodes to link from.
  Prune(sorted, own, u, kept);
  LockNode(u);
  WriteRow(u, level, kept.data(), kept.size());
  UnlockNode(u);
}

// Enters u in the row of each neighbour it kept. A row that already has u is left alone, one with
// a free slot gets u at its end, and a full one is pruned again with u among the candidates: 32
// ids plus u make 33, of which at most 32 stay. That pruning may drop u itself.
void LivingIndex::LinkBack(int u, int level, const std::vector<Candidate<float>>& kept) {
  const size_t cap = static_cast<size_t>(RowWidth(level));
  std::vector<Candidate<float>> list, pruned;
  std::vector<int> row(cap);
  for (const Candidate<float>& c : kept) {
    const int b = c.id;
    std::atomic<uint32_t>& seq = seq_[static_cast<size_t>(b)];
    int spins = 0;
    // Optimistic: read and prune without the lock, then write only if the row did not change.
    for (;;) {
      // The counter is read before the row, and the later exchange succeeds only from this same
      // value. A change at any point since then makes it fail, and the row is read and judged
      // afresh.
      uint32_t seen = seq.load(std::memory_order_acquire);
      if ((seen & 1u) != 0) {
        backoff(spins);
        continue;
      }
      const int n = ReadRow(b, level, row.data());
      if (std::find(row.begin(), row.begin() + n, u) != row.begin() + n) break;
      if (static_cast<size_t>(n) < cap) {
        if (!seq.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) continue;
        // Only slot n changes: it held the ending -1, and so does the slot after it, if there is
        // one.
        Slots(b, level)[n].store(u, std::memory_order_release);
        UnlockNode(b);
        break;
      }
      list.clear();
      for (int i = 0; i < n; ++i) {
        const int v = row[static_cast<size_t>(i)];
        // Rows store ids without distances, so those from b are computed again; for u the distance
        // found during its insertion serves, as both metrics are symmetric.
        list.push_back(Candidate<float>{v, Between(b, v)});
      }
      list.push_back(Candidate<float>{u, c.dist});
      std::sort(list.begin(), list.end());
      Prune(list, cap, b, pruned);
      if (!seq.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) continue;
      WriteRow(b, level, pruned.data(), pruned.size());
      UnlockNode(b);
      break;
    }
  }
}

// ------------------------------------------------------------------------------------ removal

void LivingIndex::Remove(const int64_t* labels, int n) {
  std::shared_lock<std::shared_mutex> lock(resize_);
  std::lock_guard<std::mutex> guard(labels_mutex_);
  std::unordered_set<int64_t> batch;
  // The whole batch is checked before anything changes, so one unknown or repeated label leaves
  // the index as it was. The second loop relies on this when it uses what find returns without a
  // test.
  for (int i = 0; i < n; ++i) {
    const auto it = slot_of_.find(labels[i]);
    check(it != slot_of_.end() && it->second >= 0, "id %lld is not in the index", static_cast<long long>(labels[i]));
    check(batch.insert(labels[i]).second, "id %lld is repeated in the ids to remove",
          static_cast<long long>(labels[i]));
  }
  for (int i = 0; i < n; ++i) {
    const auto it = slot_of_.find(labels[i]);
    const int u = it->second;
    slot_of_.erase(it);
    // A slot whose insertion has not gone live yet is still pending and was not counted; InsertOne
    // then finds it removed and leaves it so.
    if (state_[static_cast<size_t>(u)].exchange(kRemoved, std::memory_order_acq_rel) == kLive)
      live_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Drops removed nodes for good and closes the gaps, keeping the order of the rest. The steps
// depend on each other: rows are repaired and renumbered, entry points chosen, unreachable nodes
// attached, and only then are the arrays repacked.
void LivingIndex::Compact() {
  std::unique_lock<std::shared_mutex> lock(resize_);
  const int n = count_.load();
  std::vector<int> keep;
  for (int u = 0; u < n; ++u)
    if (state_[static_cast<size_t>(u)].load(std::memory_order_relaxed) == kLive) keep.push_back(u);
  const int m = static_cast<int>(keep.size());
  // Nothing to drop, or nothing to keep: an index whose nodes are all removed stays as it is.
  if (m == n || m == 0) return;
  auto live = [&](int v) { return state_[static_cast<size_t>(v)].load(std::memory_order_relaxed) == kLive; };
  // With nodes 0, 2 and 4 of five live, keep is {0, 2, 4} and new_id is {0, -1, 1, -1, 2}.
  std::vector<int> new_id(static_cast<size_t>(n), -1);
  for (int i = 0; i < m; ++i) new_id[static_cast<size_t>(keep[static_cast<size_t>(i)])] = i;

  // A row naming removed nodes takes their live neighbours as candidates and keeps a diverse set
  // of all of them; other rows stay as they are. Written into fresh storage, so every repair
  // reads the rows as they were.
  Graph<int> base(m, K_);
  std::vector<std::unique_ptr<std::atomic<int>[]>> upper(static_cast<size_t>(m));
  ParallelErrors errors;
#pragma omp parallel
  {
    std::vector<int> row(static_cast<size_t>(std::max(K_, K_up_))), hop(row.size());
    std::vector<Candidate<float>> cands, kept;
#pragma omp for schedule(dynamic, 64)
    for (int i = 0; i < m; ++i) {
      errors.run([&] {
        const int u = keep[static_cast<size_t>(i)];
        const int levels = levels_[static_cast<size_t>(u)];
        const size_t up = static_cast<size_t>(K_up_);
        if (levels > 0) upper[static_cast<size_t>(i)] = atomic_array<int>(static_cast<size_t>(levels) * up, -1);
        for (int level = 0; level <= levels; ++level) {
          const int cnt = ReadRow(u, level, row.data());
          bool touched = false;
          for (int s = 0; s < cnt; ++s) touched |= !live(row[static_cast<size_t>(s)]);
          cands.clear();
          for (int s = 0; s < cnt; ++s) {
            const int v = row[static_cast<size_t>(s)];
            if (live(v)) {
              // A row without removed neighbours is copied in its present order, so its distances
              // are not needed and 0 stands in.
              cands.push_back(Candidate<float>{v, touched ? Between(u, v) : 0.0f});
              continue;
            }
            // Repair looks one step past a removed node. Its own removed neighbours are not
            // followed further, and u is left out so that it does not list itself.
            const int hops = ReadRow(v, level, hop.data());
            for (int t = 0; t < hops; ++t) {
              const int w = hop[static_cast<size_t>(t)];
              if (w != u && live(w)) cands.push_back(Candidate<float>{w, Between(u, w)});
            }
          }
          if (touched) {
            std::sort(cands.begin(), cands.end());
            Prune(cands, static_cast<size_t>(RowWidth(level)), u, kept);  // also drops repeats
          } else {
            kept = cands;
          }
          int* out = level == 0 ? base.row(i) : nullptr;
          for (size_t s = 0; s < kept.size(); ++s) {
            const int id = new_id[static_cast<size_t>(kept[s].id)];
            if (out != nullptr) {
              out[s] = id;
            } else {
              upper[static_cast<size_t>(i)][static_cast<size_t>(level - 1) * up + s].store(id, std::memory_order_relaxed);
            }
          }
        }
      });
    }
  }
  errors.rethrow();

  // Entry points: a removed one gives way to a live node (for a hierarchical graph, one of the
  // highest level).
  std::vector<int> entries, added;
  if (Hierarchical()) {
    int ep = entry_.load();
    if (!live(ep)) {
      // Starting at keep[0] and replacing it only by a strictly higher node, the lowest slot wins
      // among equals.
      ep = keep[0];
      for (const int u : keep)
        if (levels_[static_cast<size_t>(u)] > levels_[static_cast<size_t>(ep)]) ep = u;
    }
    entries.push_back(new_id[static_cast<size_t>(ep)]);
  } else {
    std::vector<int> row(static_cast<size_t>(K_));
    // The new id of the live node standing for entry e: e itself, else its first live
    // neighbour; -1 when there is none.
    auto stand_in = [&](int e) {
      // A live entry skips the row scan altogether, and the scan stops at the first live
      // neighbour.
      int pick = live(e) ? e : -1;
      for (int s = 0, cnt = pick == -1 ? ReadRow(e, 0, row.data()) : 0; s < cnt && pick == -1; ++s)
        if (live(row[static_cast<size_t>(s)])) pick = row[static_cast<size_t>(s)];
      return pick == -1 ? -1 : new_id[static_cast<size_t>(pick)];
    };
    for (const int e : eps_) {
      const int id = stand_in(e);
      if (id != -1 && std::find(entries.begin(), entries.end(), id) == entries.end()) entries.push_back(id);
    }
    // With no entry point left, new node 0 serves; m is at least 1 here.
    if (entries.empty()) entries.push_back(0);
    // Added entry points follow the same rule, after the graph's own and without repeats; only
    // the graph's own are the ones every live node must stay reachable from.
    std::vector<uint8_t> taken(static_cast<size_t>(m), 0);
    for (const int id : entries) taken[static_cast<size_t>(id)] = 1;
    for (const int e : added_eps_) {
      const int id = stand_in(e);
      if (id == -1 || taken[static_cast<size_t>(id)] != 0) continue;
      taken[static_cast<size_t>(id)] = 1;
      added.push_back(id);
    }
  }
  // base is already in new ids while the vectors still lie in their old slots, so keep translates
  // each id before the distance is taken.
  attach_unreachable(base, entries,
                     [&](int a, int b) { return Between(keep[static_cast<size_t>(a)], keep[static_cast<size_t>(b)]); });

  for (int i = 0; i < m; ++i)
    for (int s = 0; s < K_; ++s)
      rows_[static_cast<size_t>(keep[static_cast<size_t>(i)]) * static_cast<size_t>(K_) + static_cast<size_t>(s)].store(
          base.row(i)[s], std::memory_order_relaxed);
  // The loop above put each new row into its node's old slot, and Repack moves it to the new one
  // along with the vector, label and codes.
  Repack(keep, m, upper);
  if (Hierarchical()) {
    entry_.store(entries[0], std::memory_order_release);
  } else {
    eps_ = entries;
    added_eps_ = added;
  }
  std::lock_guard<std::mutex> guard(labels_mutex_);
  slot_of_.clear();
  // labels_ is in the new order by now, so position i is the new slot. Capacity equals the count
  // after this, and the next insertion has to grow: from 1000 slots to 1516.
  for (int i = 0; i < m; ++i) slot_of_.emplace(labels_[static_cast<size_t>(i)], i);
  count_.store(m, std::memory_order_release);
  live_.store(m, std::memory_order_release);
#if defined(__GLIBC__)
  malloc_trim(0);  // hand the freed arrays back to the system, not only to the allocator
#endif
}

// ------------------------------------------------------------------------------------ search

void LivingIndex::Search(const float* queries, int64_t nq, int k, int ef, int rerank_k, int num_threads,
                         const int64_t* allow, int64_t n_allow, float* dists, int64_t* labels) const {
  check(k >= 1 && k <= ef, "k must be between 1 and ef = %d, got %d", ef, k);
  check(rerank_k >= k && rerank_k <= ef, "rerank must be between k = %d and ef = %d, got %d", k, ef, rerank_k);
  check_thread_count(num_threads);
  std::shared_lock<std::shared_mutex> lock(resize_);
  std::vector<uint8_t> mask;
  // The allowed labels become one byte per slot, so the walk can test a node without the label
  // map. Unknown labels are ignored, and a list that is given but empty allows nothing.
  if (allow != nullptr) {
    mask.assign(static_cast<size_t>(capacity_), 0);
    std::lock_guard<std::mutex> guard(labels_mutex_);
    for (int64_t i = 0; i < n_allow; ++i) {
      const auto it = slot_of_.find(allow[i]);
      if (it != slot_of_.end() && it->second >= 0) mask[static_cast<size_t>(it->second)] = 1;
    }
  }
  const int width = ef;
  Checkpoint checkpoint(nq);
  ParallelErrors errors;
#pragma omp parallel num_threads(threads_for(num_threads))
  {
    // One more than the walk writes, so that the list ends in -1 even when all ef places are
    // filled.
    std::vector<int> cand(static_cast<size_t>(width) + 1);
    searcher::LPool<float> pool(k);
#pragma omp for schedule(dynamic, 1)
    for (int64_t i = 0; i < nq; ++i) {
      if (checkpoint.stop()) continue;
      errors.run([&] {
        const float* q = queries + i * dim_;
        WalkLive(q, width, allow == nullptr ? nullptr : mask.data(), static_cast<int>(mask.size()), cand.data());
        cand[static_cast<size_t>(width)] = -1;
        rerank(cand.data(), q, vectors_.get(), pool, k, rerank_k, dim_, dist_);
        for (int j = 0; j < k; ++j) {
          // If only 7 nodes are found for k = 10, the last three places get label -1 and an
          // infinite distance.
          const bool filled = j < pool.size;
          labels[i * k + j] = filled ? labels_[static_cast<size_t>(pool.data[static_cast<size_t>(j)].id)] : -1;
          dists[i * k + j] = filled ? pool.data[static_cast<size_t>(j)].dist : std::numeric_limits<float>::infinity();
        }
      });
      checkpoint.advance();
    }
  }
  errors.rethrow();
  checkpoint.finish();
}

// ------------------------------------------------------------------------------------ export

void LivingIndex::LiveItems(std::vector<int64_t>& labels, std::vector<float>* vectors) const {
  std::shared_lock<std::shared_mutex> lock(resize_);
  const int n = count_.load();
  labels.clear();
  if (vectors != nullptr) vectors->clear();
  for (int u = 0; u < n; ++u) {
    if (StateOf(u) != kLive) continue;
    labels.push_back(labels_[static_cast<size_t>(u)]);
    if (vectors != nullptr) vectors->insert(vectors->end(), Vector(u), Vector(u) + dim_);
  }
}

// Returns the vectors in the order of the labels asked for; a label given twice yields its vector
// twice. One that is unknown, or whose insertion has not gone live, makes the whole call fail.
std::vector<float> LivingIndex::VectorsOf(const int64_t* labels, int n) const {
  std::shared_lock<std::shared_mutex> lock(resize_);
  std::lock_guard<std::mutex> guard(labels_mutex_);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n) * static_cast<size_t>(dim_));
  for (int i = 0; i < n; ++i) {
    const auto it = slot_of_.find(labels[i]);
    check(it != slot_of_.end() && it->second >= 0 && StateOf(it->second) == kLive, "id %lld is not in the index",
          static_cast<long long>(labels[i]));
    out.insert(out.end(), Vector(it->second), Vector(it->second) + dim_);
  }
  return out;
}

// Takes the exclusive lock because walks read the entry lists under the shared one alone. All
// slots are checked before the first is added.
void LivingIndex::AddEntryPoints(const std::vector<int>& slots) {
  std::unique_lock<std::shared_mutex> lock(resize_);
  check(!Hierarchical(),
        "added entry points are for graphs without upper levels; this graph's walk descends its upper levels");
  const int n = count_.load();
  for (const int u : slots)
    check(u >= 0 && u < n && StateOf(u) == kLive, "entry point %d is not a live node (%d slots in use)", u, n);
  std::vector<uint8_t> listed(static_cast<size_t>(n), 0);
  for (const std::vector<int>* list : {&eps_, &added_eps_})
    for (const int u : *list) listed[static_cast<size_t>(u)] = 1;
  for (const int u : slots) {
    // Marking as it goes also drops repeats within slots: for {4, 4, 9} with 9 already an entry
    // point, only one 4 is added.
    if (listed[static_cast<size_t>(u)] != 0) continue;
    listed[static_cast<size_t>(u)] = 1;
    added_eps_.push_back(u);
  }
}

// Copies the used slots with their numbering unchanged. Removed nodes are included and flagged,
// because rows may still name them. The exclusive lock means no row is being written, so relaxed
// loads are enough.
LivingSnapshot LivingIndex::Snapshot() const {
  std::unique_lock<std::shared_mutex> lock(resize_);
  const int n = count_.load();
  LivingSnapshot s;
  s.graph = Graph<int>(n, K_);
  for (size_t i = 0; i < s.graph.slots(); ++i) s.graph.data[i] = rows_[i].load(std::memory_order_relaxed);
  if (Hierarchical()) {
    auto layers = std::make_unique<UpperLayers>(n, K_up_, entry_.load());
    for (int u = 0; u < n; ++u) {
      const int levels = levels_[static_cast<size_t>(u)];
      layers->levels[static_cast<size_t>(u)] = levels;
      const size_t width = static_cast<size_t>(levels) * static_cast<size_t>(K_up_);
      layers->lists[static_cast<size_t>(u)].resize(width);
      for (size_t j = 0; j < width; ++j)
        layers->lists[static_cast<size_t>(u)][j] = upper_[static_cast<size_t>(u)][j].load(std::memory_order_relaxed);
    }
    s.graph.layers = std::move(layers);
  } else {
    // Only the graph's own entry points are copied here, not those in added_eps_.
    s.graph.eps = eps_;
  }
  s.vectors.assign(vectors_.get(), vectors_.get() + static_cast<size_t>(n) * static_cast<size_t>(dim_));
  s.labels.assign(labels_.get(), labels_.get() + n);
  s.deleted.resize(static_cast<size_t>(n));
  // Any state other than live counts as deleted.
  for (int u = 0; u < n; ++u) s.deleted[static_cast<size_t>(u)] = StateOf(u) != kLive;
  return s;
}

}  // namespace lumek
