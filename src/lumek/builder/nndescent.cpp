#include "lumek/builder/nndescent.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>

#include "lumek/common/check.h"
#include "lumek/common/log.h"
#include "lumek/common/metric.h"
#include "lumek/common/parallel.h"
#include "lumek/common/random.h"
#include "lumek/common/timer.h"

namespace lumek {

namespace {

// Engine seeds are products taken in unsigned 32-bit arithmetic.
std::mt19937 make_engine(int seed, uint32_t factor, int thread) {
  return std::mt19937(static_cast<uint32_t>(seed) * factor + static_cast<uint32_t>(thread));
}

template <class T, class A>
void release(std::vector<T, A>& v) {
  std::vector<T, A>().swap(v);
}


float front_distance(const NNDescent::CandidateList& heap) {
  return heap.empty() ? std::numeric_limits<float>::infinity() : heap.front().distance;
}

// Max-heap steps (the standard ones, written out so that a replaced top is one sift-down; each
// move carries the entry's tag along).
void sift_up(CandidateList& heap, size_t pos, const Neighbor& e) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!(heap[parent] < e)) break;
    heap.move(pos, parent);
    pos = parent;
  }
  heap.set(pos, e);
}

void sift_down(CandidateList& heap, size_t pos, const Neighbor& e) {
  const size_t size = heap.size();
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= size) break;
    if (child + 1 < size && heap[child] < heap[child + 1]) ++child;
    if (!(e < heap[child])) break;
    heap.move(pos, child);
    pos = child;
  }
  heap.set(pos, e);
}

}  // namespace

NNDescent::NNDescent(int64_t d, const std::string& metric) : dim(d) {
  check(d >= 1, "dim must be at least 1, got %lld", static_cast<long long>(d));
  const KernelTable& k = kernels();
  metric_ = metric_from_name(metric);
  const bool ip = metric_ == Metric::IP;
  distance = ip ? k.inv_ip : k.l2;
  distance_tile = ip ? k.inv_ip_tile : k.l2_tile;
  distance_block = ip ? k.inv_ip_block : k.l2_block;
}

NNDescent::~NNDescent() {
  release(nodes);
  release_blocks();
  release_join_lists();
}

void NNDescent::release_join_lists() {
  join_ids_.reset();
  release(list_at_);
}

void NNDescent::release_blocks() {
  const size_t slots = block_points_ * block_capacity_;
  if (candidate_block_ != nullptr) align_alloc<Neighbor>().deallocate(candidate_block_, slots);
  if (tag_block_ != nullptr)
    align_alloc<uint8_t>().deallocate(tag_block_, block_points_ * CandidateList::tag_stride(block_capacity_));
  tag_block_ = nullptr;
  if (bounds_ != nullptr) align_alloc<std::atomic<float>>().deallocate(bounds_, block_points_);
  candidate_block_ = nullptr;
  bounds_ = nullptr;
  block_points_ = 0;
  block_capacity_ = 0;
}

void NNDescent::CheckLimits(int64_t n, int K, int S, int R, int L, int iterations) {
  check(K >= 1 && S >= 1 && R >= 1 && L >= 1, "NN-descent needs K, S, R and L of at least 1, got %d, %d, %d, %d", K,
        S, R, L);
  check(iterations >= 0, "NN-descent iterations must not be negative, got %d", iterations);
  check(n > 100, "NN-descent needs more than 100 points (its recall sample), got %lld", static_cast<long long>(n));
  check(n > 2 * static_cast<int64_t>(S), "NN-descent needs more than 2S = %lld points, got %lld",
        2 * static_cast<long long>(S), static_cast<long long>(n));
  check(n - 1 >= K, "NN-descent needs at least K + 1 = %lld points for %d neighbours each, got %lld",
        static_cast<long long>(K) + 1, K, static_cast<long long>(n));
  check(L <= (1 << 24), "NN-descent lists hold at most %d candidates, got L = %d", 1 << 24, L);
  // Candidate ids are stored in 31 signed bits.
  constexpr int64_t kMaxPoints = (int64_t{1} << 30) - 1;
  check(n <= kMaxPoints, "NN-descent takes at most %lld points, got %lld", static_cast<long long>(kMaxPoints),
        static_cast<long long>(n));
}

double NNDescent::MemoryNeed(int64_t n, int K, int L) {
  // Per point: the record, L candidate slots with their tags, the bound, the list offset and
  // the update's counters; then the join lists (typically about L ids; at most S + 3R) or, once
  // they are gone, the result row of K ids while the candidate slots are handed back.
  const double lists = static_cast<double>(std::max(L, K)) * sizeof(int);
  const double per_point = static_cast<double>(sizeof(Nhood)) + static_cast<double>(L) * sizeof(Neighbor) +
                           static_cast<double>(CandidateList::tag_stride(static_cast<size_t>(L))) + sizeof(float) +
                           sizeof(int64_t) + 5 * sizeof(int) + lists;
  return per_point * static_cast<double>(n);
}

void NNDescent::Run(const float* points, int64_t count, int k, int s, int r, int iters) {
  data = points;
  n = count;
  K = k;
  S = s;
  R = r;
  iterations = iters;
  L = k + 50;
  Init();
  Descent();
  Extract();
}

void NNDescent::ResetNodes(int64_t count) {
  check(count >= 0 && L >= 1, "NN-descent records need a count of at least 0 and L of at least 1");
  release(nodes);
  release_blocks();
  release_join_lists();
  const size_t points = static_cast<size_t>(count);
  const size_t cap = static_cast<size_t>(L);
  {
    std::vector<Nhood, align_alloc<Nhood>> fresh(points);
    nodes.swap(fresh);
  }
  const size_t stride = CandidateList::tag_stride(cap);
  candidate_block_ = align_alloc<Neighbor>().allocate(points * cap);
  tag_block_ = align_alloc<uint8_t>().allocate(points * stride);
  bounds_ = align_alloc<std::atomic<float>>().allocate(points);
  block_points_ = points;
  block_capacity_ = cap;
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < count; ++i) {
    const size_t slot = static_cast<size_t>(i) * cap;
    uint8_t* tags = tag_block_ + static_cast<size_t>(i) * stride;
    std::memset(tags, 0, stride);
    nodes[i].candidates = CandidateList(candidate_block_ + slot, tags, static_cast<uint32_t>(cap));
    new (&bounds_[i]) std::atomic<float>(std::numeric_limits<float>::infinity());
  }
}

void NNDescent::Init() {
  CheckLimits(n, K, S, R, L, iterations);
  check(data != nullptr, "NN-descent has no data");
  const int count = static_cast<int>(n);
  ResetNodes(count);
  compact_ = CompactVectors(data, n, dim, metric_);
  std::mt19937 engine = make_engine(seed, 6007u, 0);
  const int64_t first = 2 * static_cast<int64_t>(S);  // random new ids per point
  list_at_.resize(static_cast<size_t>(count) + 1);
  join_ids_.reset(new int[static_cast<size_t>(count) * static_cast<size_t>(first)]);
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    node.sampled = S;
    node.new_count = static_cast<int>(first);
    node.old_count = 0;
    list_at_[static_cast<size_t>(i)] = i * first;
    GenRandom(engine, join_ids_.get() + i * first, 2 * S, count);
  }
  list_at_[static_cast<size_t>(count)] = count * first;
  Checkpoint checkpoint;  // stop only: the random start has no progress of its own to report
  ParallelErrors errors;
#pragma omp parallel
  {
    std::mt19937 rng = make_engine(seed, 7741u, omp_get_thread_num());
    std::vector<int> tmp;
    std::vector<float> dists;
    std::vector<const float*> drawn;
    errors.run([&] {
      tmp.resize(static_cast<size_t>(S));
      dists.resize(static_cast<size_t>(S));
      drawn.resize(static_cast<size_t>(S));
    });
#pragma omp for schedule(static)
    for (int i = 0; i < count; ++i) {
      if (checkpoint.stop() || errors.failed()) continue;
      Nhood& node = nodes[i];
      GenRandom(rng, tmp.data(), S, count);
      if (compact_.active()) {
        compact_.tile(&i, 1, tmp.data(), S, dists.data());
      } else {
        const float* point = data + i * dim;
        for (int k = 0; k < S; ++k) drawn[k] = data + tmp[k] * dim;
        distance_tile(&point, 1, drawn.data(), S, static_cast<int>(dim), dists.data());
      }
      for (int k = 0; k < S; ++k)
        if (tmp[k] != i) node.candidates.push_back(Neighbor(tmp[k], dists[k], true));
      heapify(i);
    }
  }
  errors.rethrow();
  checkpoint.check_stopped();
}

void NNDescent::heapify(int u) {
  CandidateList& c = nodes[u].candidates;
  std::make_heap(c.begin(), c.end());
  c.retag();
  bounds_[u].store(front_distance(c), std::memory_order_relaxed);
}

void NNDescent::offer(int u, int x, float d) {
  // The bound mirrors the heap top, in a line more likely cached.
  if (d > bounds_[u].load(std::memory_order_relaxed)) return;
  CandidateList& c = nodes[u].candidates;
  if (c.contains(x)) return;
  const size_t size = c.size();
  if (size < static_cast<size_t>(L)) {
    c.push_back(Neighbor(x, d, true));
    sift_up(c, size, Neighbor(x, d, true));
  } else {
    // The largest entry leaves and the new one takes its place.
    sift_down(c, 0, Neighbor(x, d, true));
  }
  // Stored only on change: the other threads keep reading this line.
  if (c.front().distance != bounds_[u].load(std::memory_order_relaxed))
    bounds_[u].store(c.front().distance, std::memory_order_relaxed);
}

void NNDescent::prefetch_heap(int u) const {
  const char* heap = reinterpret_cast<const char*>(candidate_block_ + static_cast<size_t>(u) * block_capacity_);
  const size_t bytes = block_capacity_ * sizeof(Neighbor);
  for (size_t at = 0; at < bytes; at += 64) prefetch_line(heap + at);
  prefetch_line(heap + bytes - 1);
  prefetch_line(&nodes[u]);
}

void NNDescent::prefetch_tags(int u) const {
  // The address comes from the block, not from u's record: that would be a load that misses.
  const size_t bytes = CandidateList::tag_stride(block_capacity_);
  const char* tags = reinterpret_cast<const char*>(tag_block_ + static_cast<size_t>(u) * bytes);
  for (size_t at = 0; at < bytes; at += 64) prefetch_line(tags + at);
  prefetch_line(&nodes[u]);
}

void NNDescent::Insert(int u, int x, float d) {
  if (d > bounds_[u].load(std::memory_order_relaxed)) return;
  std::lock_guard<SpinLock> guard(nodes[u].lock);
  offer(u, x, d);
}

void NNDescent::InsertMany(int u, const int* ids, const float* dists, size_t count) {
  std::lock_guard<SpinLock> guard(nodes[u].lock);
  // Offers beyond the bound as it stands are refused whatever comes before them (the bound only
  // shrinks): skip them without the call.
  const float bound = Bound(u);
  for (size_t i = 0; i < count; ++i)
    if (dists[i] <= bound) offer(u, ids[i], dists[i]);
}

// For each v of p's new list, the partners w are the later new ids and every other old id.
// Distances are computed in blocks of two v's against p's ids from the block on: a distance
// between two new ids comes out the same either way round, so the ones before the block are
// taken from the rows computed earlier. v receives its offers in partner order under one lock
// hold, then each w receives v: every record sees its offers in the same order as with one
// offer pair per partner.
//
// The offers touch the records of random points, so they are software-pipelined against the
// distances: a block's offers are prepared and the lines they will touch requested, the next
// block's distances are computed meanwhile, and only then are the offers made.
void NNDescent::Join(Checkpoint& checkpoint) {
  const int count = static_cast<int>(n);
  constexpr int kBlock = 2;
  ParallelErrors errors;
#pragma omp parallel
  {
    // The offers of one v of the block: its partners with their distances, and which of them
    // are within the partner's bound.
    struct Row {
      std::vector<int> partners;
      std::vector<float> dists;
      std::vector<int> live;
      size_t np = 0;
      size_t nlive = 0;
    };
    Row rows[kBlock];
    std::vector<const float*> vectors;  // p's ids' vectors, when read as floats
    std::vector<float> block;        // the block's distances, columns from its first new id on
    std::vector<float> fresh_pairs;  // [a * nn + b]: distance between new ids a < b
    auto join_point = [&](int p) {
      const IdSpan fresh = NewList(p);
      const IdSpan old = OldList(p);
      const int nn = static_cast<int>(fresh.size());
      const int all = nn + static_cast<int>(old.size());
      if (nn == 0) return;
      const int* ids = fresh.begin();  // p's new ids, then its old ids: the lists lie side by side
      if (!compact_.active()) {
        vectors.clear();
        for (int j = 0; j < all; ++j) vectors.push_back(data + ids[j] * dim);
      }
      block.resize(static_cast<size_t>(kBlock) * static_cast<size_t>(all));
      fresh_pairs.resize(static_cast<size_t>(nn) * static_cast<size_t>(nn));

      auto compute = [&](int i) {
        const int nq = std::min(kBlock, nn - i);
        const int cols = all - i;
        if (compact_.active())
          compact_.tile(ids + i, nq, ids + i, cols, block.data());
        else
          distance_tile(vectors.data() + i, nq, vectors.data() + i, cols, static_cast<int>(dim), block.data());
        for (int r = 0; r < nq; ++r) {
          const float* row = block.data() + static_cast<size_t>(r) * static_cast<size_t>(cols);
          float* kept = fresh_pairs.data() + static_cast<size_t>(i + r) * static_cast<size_t>(nn);
          for (int b = i + r + 1; b < nn; ++b) kept[b] = row[b - i];
        }
      };

      auto prepare = [&](int i) {
        const int nq = std::min(kBlock, nn - i);
        const int cols = all - i;
        for (int r = 0; r < nq; ++r) {
          const int a = i + r;
          const int v = fresh[a];
          const float* row = block.data() + static_cast<size_t>(r) * static_cast<size_t>(cols);  // column j at j - i
          Row& out = rows[r];
          // Partners and distances, written branch-free: which ids pass is data.
          out.partners.resize(static_cast<size_t>(all));
          out.dists.resize(static_cast<size_t>(all));
          size_t np = 0;
          for (int j = 0; j < nn; ++j) {
            out.partners[np] = fresh[j];
            out.dists[np] = j > a ? row[j - i] : fresh_pairs[static_cast<size_t>(j) * static_cast<size_t>(nn) + a];
            np += v < fresh[j];
          }
          for (int j = nn; j < all; ++j) {
            out.partners[np] = old[j - nn];
            out.dists[np] = row[j - i];
            np += old[j - nn] != v;
          }
          out.np = np;
          // Offers to partners beyond their bound can never count (bounds only shrink during a
          // join); the others check the partner's tags.
          out.live.resize(np);
          size_t nlive = 0;
          for (size_t k = 0; k < np; ++k) {
            out.live[nlive] = static_cast<int>(k);
            nlive += out.dists[k] <= Bound(out.partners[k]);
          }
          out.nlive = nlive;
          // Their duplicate checks read the tags, then the entries whose tags match.
          for (size_t t = 0; t < nlive; ++t) {
            const int w = out.partners[static_cast<size_t>(out.live[t])];
            prefetch_tags(w);
            prefetch_heap(w);
          }
        }
      };

      auto apply = [&](int i) {
        const int nq = std::min(kBlock, nn - i);
        for (int r = 0; r < nq; ++r) {
          const int v = fresh[i + r];
          const Row& row = rows[r];
          // v's own offers come after those to its partners: no point receives offers from
          // both sides of one v, so every point still sees its offers in order, and v's heap,
          // requested now, has time to arrive for the insertions.
          prefetch_heap(v);
          for (size_t t = 0; t < row.nlive; ++t) {
            const size_t k = static_cast<size_t>(row.live[t]);
            Insert(row.partners[k], v, row.dists[k]);
          }
          InsertMany(v, row.partners.data(), row.dists.data(), row.np);
        }
      };

      compute(0);
      for (int i = 0; i < nn; i += kBlock) {
        prepare(i);
        if (i + kBlock < nn) compute(i + kBlock);
        apply(i);
      }
    };
#pragma omp for schedule(dynamic, 100)
    for (int p = 0; p < count; ++p) {
      if (checkpoint.stop()) continue;
      checkpoint.advance();
      errors.run([&] { join_point(p); });
    }
  }
  errors.rethrow();
}

void NNDescent::Update() {
  const int count = static_cast<int>(n);
  const size_t points = static_cast<size_t>(count);
  release_join_lists();

  // Each list is sorted farthest first: read backwards it is the ascending order the sampling
  // walks, and as it stands it is already a max-heap, so no heap needs rebuilding afterwards;
  // a list the join left untouched is still sorted and is not sorted again. The farthest
  // distance of every point is kept aside, for other points' threads to read in the next phase.
  std::vector<float> farthest(points);
  auto farther = [](const Neighbor& a, const Neighbor& b) { return b < a; };
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    CandidateList& c = node.candidates;
    // (A list never holds more than its capacity L, so there is nothing to cut.)
    if (!std::is_sorted(c.begin(), c.end(), farther)) {
      std::sort(c.begin(), c.end(), farther);
      c.retag();
    }
    bounds_[i].store(front_distance(c), std::memory_order_relaxed);
    farthest[i] = c.empty() ? -std::numeric_limits<float>::infinity() : c.front().distance;
    const int size = static_cast<int>(c.size());
    const int window = std::min(node.sampled + S, size);
    int l = 0;
    if (window > 0) {
      int fresh = 0;
      while (l < window) {
        if (c[static_cast<size_t>(size - 1 - l)].flag) ++fresh;
        ++l;
        if (fresh >= S) break;
      }
    }
    node.sampled = l;
  }

  // The join lists are laid out in one block, so the sampling runs twice: a first pass counts
  // each point's forward entries and the reverse entries it will receive, and a second, after
  // the block is laid out, writes them. Point u's part of the block:
  //   [forward new | reverse new | forward old | reverse old]
  // where each reverse part has room for min(received, R) ids. The second pass makes exactly
  // the first's choices, so each reverse part fills up exactly as a list capped at R would,
  // overwriting a random entry once full.
  std::unique_ptr<std::atomic<int>[]> reverse_new(new std::atomic<int>[points]());
  std::unique_ptr<std::atomic<int>[]> reverse_old(new std::atomic<int>[points]());
  std::vector<int> new_room(points), old_room(points);
  list_at_.resize(points + 1);
#pragma omp parallel for schedule(static)
  for (int u = 0; u < count; ++u) {
    Nhood& node = nodes[u];
    const Neighbor* nearest = node.candidates.data() + node.candidates.size() - 1;  // nearest[-k]: k-th nearest
    int fresh_count = 0;
    for (int k = 0; k < node.sampled; ++k) {
      const Neighbor& e = nearest[-k];
      fresh_count += e.flag;
      if (e.distance > farthest[e.id]) (e.flag ? reverse_new : reverse_old)[e.id].fetch_add(1, std::memory_order_relaxed);
    }
    node.new_count = fresh_count;  // forward parts for now
    node.old_count = node.sampled - fresh_count;
  }
  list_at_[0] = 0;
  for (size_t u = 0; u < points; ++u) {
    new_room[u] = std::min(reverse_new[u].load(std::memory_order_relaxed), R);
    old_room[u] = std::min(reverse_old[u].load(std::memory_order_relaxed), R);
    reverse_new[u].store(0, std::memory_order_relaxed);  // now how many each part holds
    reverse_old[u].store(0, std::memory_order_relaxed);
    list_at_[u + 1] = list_at_[u] + nodes[u].new_count + new_room[u] + nodes[u].old_count + old_room[u];
  }
  join_ids_.reset(new int[static_cast<size_t>(list_at_[points])]);
  int* block = join_ids_.get();

#pragma omp parallel
  {
    std::mt19937 rng = make_engine(seed, 5081u, omp_get_thread_num());
#pragma omp for schedule(static)
    for (int u = 0; u < count; ++u) {
      Nhood& node = nodes[u];
      Neighbor* nearest = node.candidates.data() + node.candidates.size() - 1;
      int* forward_new = block + list_at_[u];
      int* forward_old = forward_new + node.new_count + new_room[u];
      for (int k = 0; k < node.sampled; ++k) {
        Neighbor& e = nearest[-k];
        const int v = e.id;
        const bool fresh = e.flag;
        *(fresh ? forward_new : forward_old)++ = v;
        if (e.distance > farthest[v]) {
          std::lock_guard<SpinLock> guard(nodes[v].lock);
          // v's forward counts stay fixed during this pass, so its parts are where they were.
          int* part = fresh ? block + list_at_[v] + nodes[v].new_count : block + list_at_[v + 1] - old_room[v];
          std::atomic<int>& held = fresh ? reverse_new[v] : reverse_old[v];
          const int size = held.load(std::memory_order_relaxed);
          if (size < R) {
            part[size] = u;
            held.store(size + 1, std::memory_order_relaxed);
          } else {
            part[rng() % static_cast<uint32_t>(R)] = u;
          }
        }
        e.flag = false;
      }
    }
  }

  // Whole lists: the new ids with the reverse ones after them, and the old likewise, cut to 2R.
#pragma omp parallel for schedule(static)
  for (int u = 0; u < count; ++u) {
    Nhood& node = nodes[u];
    const int forward_old = node.old_count;
    node.new_count += new_room[static_cast<size_t>(u)];
    node.old_count = std::min(forward_old + old_room[static_cast<size_t>(u)], 2 * R);
  }
}

std::vector<std::vector<int>> NNDescent::GenEvalGt(const std::vector<int>& sample) const {
  const int s = static_cast<int>(sample.size());
  const int count = static_cast<int>(n);
  const size_t stride = static_cast<size_t>(dim);
  std::vector<std::vector<int>> truth(static_cast<size_t>(s));
  // The sample vectors side by side, so that each block of the base is read once for all the
  // samples of a thread rather than once per sample.
  std::vector<float> queries(static_cast<size_t>(s) * stride);
  for (int k = 0; k < s; ++k)
    std::copy(data + sample[k] * dim, data + (sample[k] + 1) * dim, queries.begin() + static_cast<ptrdiff_t>(k * stride));
  constexpr int kBase = 64;
  // Samples are scored a few at a time: a row of distances to every point per sample would
  // otherwise take 400 bytes per point of the base, on top of the lists.
  constexpr int kGroup = 8;
  Checkpoint checkpoint;
  ParallelErrors errors;
#pragma omp parallel
  errors.run([&] {
    const int threads = omp_get_num_threads();
    const int thread = omp_get_thread_num();
    const int first = static_cast<int>(static_cast<int64_t>(s) * thread / threads);
    const int last = static_cast<int>(static_cast<int64_t>(s) * (thread + 1) / threads);
    std::vector<float> rows;  // [k - lo][j]
    std::vector<float> block;
    std::vector<Neighbor> all;
    for (int lo = first; lo < last; lo += kGroup) {
      const int hi = std::min(last, lo + kGroup);
      const size_t nq = static_cast<size_t>(hi - lo);
      rows.resize(nq * static_cast<size_t>(count));
      block.resize(nq * kBase);
      for (int b0 = 0; b0 < count; b0 += kBase) {
        if (checkpoint.stop()) return;
        const int cnt = std::min(kBase, count - b0);
        distance_block(queries.data() + static_cast<size_t>(lo) * stride, static_cast<int>(nq), data + b0 * dim, cnt,
                       static_cast<int>(dim), block.data());
        for (size_t q = 0; q < nq; ++q)
          std::copy(block.begin() + static_cast<ptrdiff_t>(q * cnt), block.begin() + static_cast<ptrdiff_t>((q + 1) * cnt),
                    rows.begin() + static_cast<ptrdiff_t>(q * count + b0));
      }
      all.reserve(static_cast<size_t>(count));
      for (int k = lo; k < hi; ++k) {
        const int c = sample[k];
        const float* row = rows.data() + static_cast<size_t>(k - lo) * static_cast<size_t>(count);
        all.clear();
        for (int j = 0; j < count; ++j)
          if (j != c) all.emplace_back(j, row[j], true);
        const size_t top = std::min(static_cast<size_t>(K), all.size());
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end());
        truth[k].resize(top);
        for (size_t t = 0; t < top; ++t) truth[k][t] = all[t].id;
      }
    }
  });
  errors.rethrow();
  checkpoint.check_stopped();
  return truth;
}

void NNDescent::Descent() {
  const int count = static_cast<int>(n);
  const int s = std::min(count, 100);
  std::vector<int> sample(static_cast<size_t>(s));
  std::mt19937 engine = make_engine(seed, 6577u, omp_get_thread_num());
  GenRandom(engine, sample.data(), s, count);
  const std::vector<std::vector<int>> truth = GenEvalGt(sample);

  WallTimer timer;
  Checkpoint checkpoint(static_cast<int64_t>(iterations) * count);
  for (int t = 1; t <= iterations; ++t) {
    Join(checkpoint);
    checkpoint.check_stopped();
    Update();
    float sum = 0.0f;
    for (int k = 0; k < s; ++k) {
      const std::vector<int>& gt = truth[k];
      int hits = 0;
      for (const Neighbor& e : nodes[sample[k]].candidates)
        if (std::find(gt.begin(), gt.end(), e.id) != gt.end()) ++hits;
      sum += static_cast<float>(hits) / static_cast<float>(gt.size());
    }
    log_line("NNDescent iter: [%d/%d], recall: %f", t, iterations, static_cast<double>(sum / static_cast<float>(s)));
  }
  checkpoint.finish();
  log_line("NNDescent cost: %.2lfs", timer.seconds());
}

void NNDescent::Extract() {
  const int count = static_cast<int>(n);
  // The join lists are done with: they go before the result rows are allocated, which would
  // otherwise come on top of them at the run's peak.
  release_join_lists();
  Graph<int> g(count, K);
  // Rows are written a chunk of points at a time, and each chunk's candidate pages go back to
  // the system once written, so the rows do not come on top of the whole candidate block.
  constexpr int kChunk = 4096;
  for (int lo = 0; lo < count; lo += kChunk) {
    const int hi = std::min(count, lo + kChunk);
#pragma omp parallel for schedule(static)
    for (int i = lo; i < hi; ++i) {
      CandidateList& c = nodes[i].candidates;
      std::sort(c.begin(), c.end());
      const size_t take = std::min(c.size(), static_cast<size_t>(K));
      int* row = g.row(i);
      for (size_t t = 0; t < take; ++t) row[t] = c[t].id;
    }
    discard_pages(candidate_block_ + static_cast<size_t>(lo) * block_capacity_,
                  candidate_block_ + static_cast<size_t>(hi) * block_capacity_);
  }
  graph = std::move(g);
  compact_ = CompactVectors();
  release(nodes);
  release_blocks();
}

}  // namespace lumek
