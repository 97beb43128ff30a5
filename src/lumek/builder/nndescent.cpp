#include "lumek/builder/nndescent.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

#include "lumek/common/check.h"
#include "lumek/common/log.h"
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
  metric_ = metric_from_name(metric);
  const bool ip = metric_ == Metric::IP;
  distance = ip ? k.inv_ip : k.l2;
  distance_tile = ip ? k.inv_ip_tile : k.l2_tile;
  distance_block = ip ? k.inv_ip_block : k.l2_block;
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

double NNDescent::MemoryNeed(int64_t n, int K, int L) {
  const double id_set = static_cast<double>(size_t{1} << IdSetView::bits_for(static_cast<size_t>(L))) * sizeof(int);
  const double per_point = static_cast<double>(sizeof(Nhood)) + static_cast<double>(L) * sizeof(Neighbor) + id_set +
                           sizeof(float) + static_cast<double>(K) * sizeof(int);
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
  compact_ = CompactVectors(data, n, dim, metric_);
  std::mt19937 engine = make_engine(seed, 6007u, 0);
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    node.sampled = S;
    node.new_list.resize(static_cast<size_t>(2) * S);
    GenRandom(engine, node.new_list.data(), 2 * S, count);
  }
  Checkpoint checkpoint;  // stop only: the random start has no progress of its own to report
#pragma omp parallel
  {
    std::mt19937 rng = make_engine(seed, 7741u, omp_get_thread_num());
    std::vector<int> tmp(static_cast<size_t>(S));
    std::vector<float> dists(static_cast<size_t>(S));
    std::vector<const float*> drawn(static_cast<size_t>(S));
#pragma omp for schedule(static)
    for (int i = 0; i < count; ++i) {
      if (checkpoint.stop()) continue;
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
        if (tmp[k] != i) node.candidates.emplace_back(tmp[k], dists[k], true);
      refill_set(i);
      heapify(i);
    }
  }
  checkpoint.check_stopped();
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
  // Stored only on change: the other threads keep reading this line.
  if (c.front().distance != bounds_[u].load(std::memory_order_relaxed))
    bounds_[u].store(c.front().distance, std::memory_order_relaxed);
}

void NNDescent::prefetch_heap(int u) const {
  const char* heap = reinterpret_cast<const char*>(candidate_block_ + static_cast<size_t>(u) * block_capacity_);
  const size_t bytes = block_capacity_ * sizeof(Neighbor);
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(heap + at);
  __builtin_prefetch(heap + bytes - 1);
  __builtin_prefetch(&nodes[u]);
}

void NNDescent::Insert(int u, int x, float d) {
  if (d > bounds_[u].load(std::memory_order_relaxed)) return;
  // Most offers that pass the bound repeat a candidate. Seen without the lock, x was listed a
  // moment ago, when this offer would have changed nothing; ordering it there is as valid as
  // any other order of concurrent offers. With one thread the answer is simply exact.
  if (id_set(u).contains(x)) return;
  // x will likely enter the heap: fetch all of it at once rather than line by line along the
  // sift path.
  prefetch_heap(u);
  std::lock_guard<std::mutex> guard(nodes[u].lock);
  offer(u, x, d);
}

void NNDescent::InsertMany(int u, const int* ids, const float* dists, size_t count) {
  std::lock_guard<std::mutex> guard(nodes[u].lock);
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
  const size_t set_lines = (sizeof(int) << table_bits_) / 64;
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
    std::vector<int> ids;               // p's new ids, then its old ids
    std::vector<const float*> vectors;  // their vectors, when read as floats
    std::vector<float> block;        // the block's distances, columns from its first new id on
    std::vector<float> fresh_pairs;  // [a * nn + b]: distance between new ids a < b
#pragma omp for schedule(dynamic, 100)
    for (int p = 0; p < count; ++p) {
      if (checkpoint.stop()) continue;
      checkpoint.advance();
      const Nhood& node = nodes[p];
      const std::vector<int>& fresh = node.new_list;
      const std::vector<int>& old = node.old_list;
      const int nn = static_cast<int>(fresh.size());
      const int all = nn + static_cast<int>(old.size());
      if (nn == 0) continue;
      ids.assign(fresh.begin(), fresh.end());
      ids.insert(ids.end(), old.begin(), old.end());
      if (!compact_.active()) {
        vectors.clear();
        for (int w : ids) vectors.push_back(data + w * dim);
      }
      block.resize(static_cast<size_t>(kBlock) * static_cast<size_t>(all));
      fresh_pairs.resize(static_cast<size_t>(nn) * static_cast<size_t>(nn));

      auto compute = [&](int i) {
        const int nq = std::min(kBlock, nn - i);
        const int cols = all - i;
        if (compact_.active())
          compact_.tile(ids.data() + i, nq, ids.data() + i, cols, block.data());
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
          // join); the others probe the partner's id set at v's home slot.
          out.live.resize(np);
          size_t nlive = 0;
          for (size_t k = 0; k < np; ++k) {
            out.live[nlive] = static_cast<int>(k);
            nlive += out.dists[k] <= Bound(out.partners[k]);
          }
          out.nlive = nlive;
          const size_t home = IdSetView::home(v, table_bits_);
          for (size_t t = 0; t < nlive; ++t) {
            const size_t w = static_cast<size_t>(out.partners[static_cast<size_t>(out.live[t])]);
            __builtin_prefetch(table_block_ + (w << table_bits_) + home);
          }
          // v's own offers probe all of its id set and lock its record.
          const char* set = reinterpret_cast<const char*>(id_set(v).slots);
          for (size_t line = 0; line < set_lines; ++line) __builtin_prefetch(set + 64 * line);
          __builtin_prefetch(&nodes[v]);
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
    }
  }
}

void NNDescent::Update() {
  const int count = static_cast<int>(n);
  const size_t cap = static_cast<size_t>(L);

  // Each list is sorted farthest first: read backwards it is the ascending order the sampling
  // walks, and as it stands it is already a max-heap, so no heap needs rebuilding afterwards;
  // a list the join left untouched is still sorted and is not sorted again. The farthest
  // distance of every point is kept aside, for other points' threads to read in the next phase.
  // The previous join lists are released in the same pass (each point's own business).
  std::vector<float> farthest(static_cast<size_t>(count));
  auto farther = [](const Neighbor& a, const Neighbor& b) { return b < a; };
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    release(node.new_list);
    release(node.old_list);
    CandidateList& c = node.candidates;
    if (!std::is_sorted(c.begin(), c.end(), farther)) std::sort(c.begin(), c.end(), farther);
    if (c.size() > cap) {
      c.erase(c.begin(), c.end() - static_cast<std::ptrdiff_t>(cap));  // keep the nearest L
      refill_set(i);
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

#pragma omp parallel
  {
    std::mt19937 rng = make_engine(seed, 5081u, omp_get_thread_num());
#pragma omp for schedule(static)
    for (int u = 0; u < count; ++u) {
      Nhood& node = nodes[u];
      CandidateList& c = node.candidates;
      Neighbor* nearest = c.data() + c.size() - 1;  // nearest[-k]: the k-th nearest
      int fresh_count = 0;
      for (int k = 0; k < node.sampled; ++k) fresh_count += nearest[-k].flag;
      node.new_list.reserve(static_cast<size_t>(fresh_count));
      node.old_list.reserve(static_cast<size_t>(node.sampled - fresh_count));
      for (int k = 0; k < node.sampled; ++k) {
        Neighbor& e = nearest[-k];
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
  const size_t stride = static_cast<size_t>(dim);
  std::vector<std::vector<int>> truth(static_cast<size_t>(s));
  // The sample vectors side by side, so that each block of the base is read once for all the
  // samples of a thread rather than once per sample.
  std::vector<float> queries(static_cast<size_t>(s) * stride);
  for (int k = 0; k < s; ++k)
    std::copy(data + sample[k] * dim, data + (sample[k] + 1) * dim, queries.begin() + static_cast<ptrdiff_t>(k * stride));
  constexpr int kBase = 64;
  Checkpoint checkpoint;
#pragma omp parallel
  {
    const int threads = omp_get_num_threads();
    const int thread = omp_get_thread_num();
    const int lo = static_cast<int>(static_cast<int64_t>(s) * thread / threads);
    const int hi = static_cast<int>(static_cast<int64_t>(s) * (thread + 1) / threads);
    const size_t nq = static_cast<size_t>(hi - lo);
    if (nq > 0) {
      std::vector<float> rows(nq * static_cast<size_t>(count));  // [k - lo][j]
      std::vector<float> block(nq * kBase);
      for (int b0 = 0; b0 < count; b0 += kBase) {
        if (checkpoint.stop()) break;
        const int cnt = std::min(kBase, count - b0);
        distance_block(queries.data() + static_cast<size_t>(lo) * stride, static_cast<int>(nq), data + b0 * dim, cnt,
                       static_cast<int>(dim), block.data());
        for (size_t q = 0; q < nq; ++q)
          std::copy(block.begin() + static_cast<ptrdiff_t>(q * cnt), block.begin() + static_cast<ptrdiff_t>((q + 1) * cnt),
                    rows.begin() + static_cast<ptrdiff_t>(q * count + b0));
      }
      std::vector<Neighbor> all;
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
  }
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
  // The id sets and the join lists are done with: they go before the result rows are
  // allocated, which would otherwise come on top of them at the run's peak.
  if (table_block_ != nullptr) align_alloc<int>().deallocate(table_block_, block_points_ << table_bits_);
  table_block_ = nullptr;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    Nhood& node = nodes[i];
    release(node.new_list);
    release(node.old_list);
    release(node.reverse_new);
    release(node.reverse_old);
  }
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
  compact_ = CompactVectors();
  release(nodes);
  release_blocks();
}

}  // namespace lumek
