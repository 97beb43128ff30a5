#include "lumek/builder/nndescent.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

#include "lumek/common/check.h"
#include "lumek/common/metric.h"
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

// Max-heap steps (the standard ones, written out so that a replaced top is one sift-down).
void sift_up(Neighbor* heap, size_t pos) {
  const Neighbor e = heap[pos];
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!(heap[parent] < e)) break;
    heap[pos] = heap[parent];
    pos = parent;
  }
  heap[pos] = e;
}

void sift_down(Neighbor* heap, size_t size, size_t pos) {
  const Neighbor e = heap[pos];
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= size) break;
    if (child + 1 < size && heap[child] < heap[child + 1]) ++child;
    if (!(e < heap[child])) break;
    heap[pos] = heap[child];
    pos = child;
  }
  heap[pos] = e;
}

}  // namespace

NNDescent::NNDescent(int64_t d, const std::string& metric) : dim(d) {
  check(d >= 1, "dim must be at least 1, got %lld", static_cast<long long>(d));
  const KernelTable& k = kernels();
  const bool ip = metric_from_name(metric) == Metric::IP;
  distance = ip ? k.inv_ip : k.l2;
  distance_tile = ip ? k.inv_ip_tile : k.l2_tile;
}

NNDescent::~NNDescent() {
  release(nodes);
  release_blocks();
}

void NNDescent::release_blocks() {
  const size_t slots = block_points_ * block_capacity_;
  if (candidate_block_ != nullptr) align_alloc<Neighbor>().deallocate(candidate_block_, slots);
  if (table_block_ != nullptr) align_alloc<int>().deallocate(table_block_, block_points_ << table_bits_);
  if (bounds_ != nullptr) align_alloc<std::atomic<float>>().deallocate(bounds_, block_points_);
  candidate_block_ = nullptr;
  table_block_ = nullptr;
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
  check(n <= std::numeric_limits<int>::max(), "NN-descent takes at most %d points, got %lld",
        std::numeric_limits<int>::max(), static_cast<long long>(n));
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
  const size_t points = static_cast<size_t>(count);
  const size_t cap = static_cast<size_t>(L);
  {
    std::vector<Nhood, align_alloc<Nhood>> fresh(points);
    nodes.swap(fresh);
  }
  table_bits_ = IdSetView::bits_for(cap);
  candidate_block_ = align_alloc<Neighbor>().allocate(points * cap);
  table_block_ = align_alloc<int>().allocate(points << table_bits_);
  bounds_ = align_alloc<std::atomic<float>>().allocate(points);
  block_points_ = points;
  block_capacity_ = cap;
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < count; ++i) {
    const size_t slot = static_cast<size_t>(i) * cap;
    nodes[i].candidates = CandidateList(SlotAllocator<Neighbor>(candidate_block_ + slot, cap));
    nodes[i].candidates.reserve(cap);
    id_set(static_cast<int>(i)).clear();
    new (&bounds_[i]) std::atomic<float>(std::numeric_limits<float>::infinity());
  }
}

void NNDescent::Init() {
  CheckLimits(n, K, S, R, L, iterations);
  check(data != nullptr, "NN-descent has no data");
  const int count = static_cast<int>(n);
  ResetNodes(count);
  std::mt19937 engine = make_engine(seed, 6007u, 0);
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    node.sampled = S;
    node.new_list.resize(static_cast<size_t>(2) * S);
    GenRandom(engine, node.new_list.data(), 2 * S, count);
  }
#pragma omp parallel
  {
    std::mt19937 rng = make_engine(seed, 7741u, omp_get_thread_num());
    std::vector<int> tmp(static_cast<size_t>(S));
#pragma omp for schedule(static)
    for (int i = 0; i < count; ++i) {
      Nhood& node = nodes[i];
      GenRandom(rng, tmp.data(), S, count);
      for (int id : tmp)
        if (id != i) node.candidates.emplace_back(id, dist(i, id), true);
      refill_set(i);
      heapify(i);
    }
  }
}

void NNDescent::heapify(int u) {
  CandidateList& c = nodes[u].candidates;
  std::make_heap(c.begin(), c.end());
  bounds_[u].store(front_distance(c), std::memory_order_relaxed);
}

void NNDescent::refill_set(int u) {
  const IdSetView set = id_set(u);
  set.clear();
  for (const Neighbor& e : nodes[u].candidates) set.insert(e.id);
}

void NNDescent::offer(int u, int x, float d) {
  // The bound mirrors the heap top, in a line more likely cached.
  if (d > bounds_[u].load(std::memory_order_relaxed)) return;
  const IdSetView set = id_set(u);
  if (set.contains(x)) return;
  CandidateList& c = nodes[u].candidates;
  const size_t size = c.size();
  if (size < static_cast<size_t>(L)) {
    c.emplace_back(x, d, true);
    sift_up(c.data(), size);
  } else {
    // The largest entry leaves and the new one takes its place.
    set.erase(c[0].id);
    c[0] = Neighbor(x, d, true);
    sift_down(c.data(), size, 0);
  }
  set.insert(x);
  bounds_[u].store(c.front().distance, std::memory_order_relaxed);
}

void NNDescent::Insert(int u, int x, float d) {
  if (d > bounds_[u].load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(nodes[u].lock);
  offer(u, x, d);
}

void NNDescent::InsertMany(int u, const int* ids, const float* dists, size_t count) {
  std::lock_guard<std::mutex> guard(nodes[u].lock);
  for (size_t i = 0; i < count; ++i) offer(u, ids[i], dists[i]);
}

// For each v of p's new list, the partners w are the later new ids and every other old id.
// Distances are computed in blocks of two v's against all of p's ids. v receives its offers in
// partner order under one lock hold, then each w receives v: every record sees its offers in
// the same order as with one offer pair per partner.
void NNDescent::Join() {
  const int count = static_cast<int>(n);
  constexpr int kBlock = 2;
  constexpr size_t kAhead = 16;  // prefetch distance in the offers to partners
#pragma omp parallel
  {
    std::vector<const float*> vectors;
    std::vector<float> block;
    std::vector<int> partners;
    std::vector<float> dists;
#pragma omp for schedule(dynamic, 100)
    for (int p = 0; p < count; ++p) {
      const Nhood& node = nodes[p];
      const std::vector<int>& fresh = node.new_list;
      const std::vector<int>& old = node.old_list;
      const int nn = static_cast<int>(fresh.size());
      const int all = nn + static_cast<int>(old.size());
      vectors.clear();
      for (int w : fresh) vectors.push_back(data + w * dim);
      for (int w : old) vectors.push_back(data + w * dim);
      block.resize(static_cast<size_t>(kBlock) * static_cast<size_t>(all));
      for (int i = 0; i < nn; i += kBlock) {
        const int nq = std::min(kBlock, nn - i);
        distance_tile(vectors.data() + i, nq, vectors.data(), all, static_cast<int>(dim), block.data());
        for (int r = 0; r < nq; ++r) {
          const int v = fresh[i + r];
          const float* row = block.data() + static_cast<size_t>(r) * static_cast<size_t>(all);
          partners.clear();
          dists.clear();
          for (int j = 0; j < nn; ++j) {
            if (v < fresh[j]) {
              partners.push_back(fresh[j]);
              dists.push_back(row[j]);
            }
          }
          for (int j = nn; j < all; ++j) {
            if (old[j - nn] != v) {
              partners.push_back(old[j - nn]);
              dists.push_back(row[j]);
            }
          }
          InsertMany(v, partners.data(), dists.data(), partners.size());
          // The offers that pass a bound will lock the record and probe its id set at v's
          // home slot: fetch those lines a few partners ahead. Only
          // addresses are computed, from blocks that no join moves.
          const size_t np = partners.size();
          const size_t home = IdSetView::home(v, table_bits_);
          auto fetch = [&](size_t k) {
            const int w = partners[k];
            if (dists[k] > Bound(w)) return;
            __builtin_prefetch(&nodes[w]);
            __builtin_prefetch(table_block_ + (static_cast<size_t>(w) << table_bits_) + home);
          };
          for (size_t k = 0; k < std::min(np, kAhead); ++k) fetch(k);
          for (size_t k = 0; k < np; ++k) {
            if (k + kAhead < np) fetch(k + kAhead);
            Insert(partners[k], v, dists[k]);
          }
        }
      }
    }
  }
}

void NNDescent::Update() {
  const int count = static_cast<int>(n);
  const size_t cap = static_cast<size_t>(L);

#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    release(nodes[i].new_list);
    release(nodes[i].old_list);
  }

  // Farthest candidate distance of every point as sorted below, read by other points' threads
  // in the next phase while each point's own thread turns its list back into a heap.
  std::vector<float> farthest(static_cast<size_t>(count));
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    CandidateList& c = node.candidates;
    std::sort(c.begin(), c.end());
    if (c.size() > cap) {
      c.resize(cap);
      refill_set(i);
    }
    farthest[i] = c.empty() ? -std::numeric_limits<float>::infinity() : c.back().distance;
    const int window = std::min(node.sampled + S, static_cast<int>(c.size()));
    int l = 0;
    if (window > 0) {
      int fresh = 0;
      while (l < window) {
        if (c[l].flag) ++fresh;
        ++l;
        if (fresh >= S) break;
      }
    }
    node.sampled = l;
  }

#pragma omp parallel
  {
    std::mt19937 rng = make_engine(seed, 5081u, omp_get_thread_num());
#pragma omp for schedule(static)
    for (int u = 0; u < count; ++u) {
      Nhood& node = nodes[u];
      CandidateList& c = node.candidates;
      for (int k = 0; k < node.sampled; ++k) {
        Neighbor& e = c[k];
        Nhood& other = nodes[e.id];
        const bool fresh = e.flag;
        (fresh ? node.new_list : node.old_list).push_back(e.id);
        if (e.distance > farthest[e.id]) {
          std::lock_guard<std::mutex> guard(other.lock);
          std::vector<int>& reverse = fresh ? other.reverse_new : other.reverse_old;
          if (reverse.size() < static_cast<size_t>(R))
            reverse.push_back(u);
          else
            reverse[rng() % static_cast<uint32_t>(R)] = u;
        }
        e.flag = false;
      }
      heapify(u);
    }
  }

#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    node.new_list.insert(node.new_list.end(), node.reverse_new.begin(), node.reverse_new.end());
    node.old_list.insert(node.old_list.end(), node.reverse_old.begin(), node.reverse_old.end());
    if (node.old_list.size() > static_cast<size_t>(2) * R) node.old_list.resize(static_cast<size_t>(2) * R);
    release(node.reverse_new);
    release(node.reverse_old);
  }
}

std::vector<std::vector<int>> NNDescent::GenEvalGt(const std::vector<int>& sample) const {
  const int s = static_cast<int>(sample.size());
  const int count = static_cast<int>(n);
  std::vector<std::vector<int>> truth(static_cast<size_t>(s));
#pragma omp parallel
  {
    std::vector<Neighbor> all;
    all.reserve(static_cast<size_t>(count));
#pragma omp for schedule(static)
    for (int k = 0; k < s; ++k) {
      const int c = sample[k];
      all.clear();
      for (int j = 0; j < count; ++j)
        if (j != c) all.emplace_back(j, dist(c, j), true);
      const size_t top = std::min(static_cast<size_t>(K), all.size());
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end());
      truth[k].resize(top);
      for (size_t t = 0; t < top; ++t) truth[k][t] = all[t].id;
    }
  }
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
  for (int t = 1; t <= iterations; ++t) {
    Join();
    Update();
    float sum = 0.0f;
    for (int k = 0; k < s; ++k) {
      const std::vector<int>& gt = truth[k];
      int hits = 0;
      for (const Neighbor& e : nodes[sample[k]].candidates)
        if (std::find(gt.begin(), gt.end(), e.id) != gt.end()) ++hits;
      sum += static_cast<float>(hits) / static_cast<float>(gt.size());
    }
    std::printf("NNDescent iter: [%d/%d], recall: %f\n", t, iterations, static_cast<double>(sum / static_cast<float>(s)));
    std::fflush(stdout);
  }
  std::printf("NNDescent cost: %.2lfs\n", timer.seconds());
  std::fflush(stdout);
}

void NNDescent::Extract() {
  const int count = static_cast<int>(n);
  Graph<int> g(count, K);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    CandidateList& c = nodes[i].candidates;
    std::sort(c.begin(), c.end());
    const size_t take = std::min(c.size(), static_cast<size_t>(K));
    int* row = g.row(i);
    for (size_t t = 0; t < take; ++t) row[t] = c[t].id;
  }
  graph = std::move(g);
  release(nodes);
  release_blocks();
}

}  // namespace lumek
