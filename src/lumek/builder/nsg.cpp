#include "lumek/builder/nsg.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "lumek/builder/occlusion_prune.h"
#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/log.h"
#include "lumek/common/memory.h"
#include "lumek/common/metric.h"
#include "lumek/common/system_memory.h"
#include "lumek/common/timer.h"

namespace lumek {

namespace {

// Leaves in `out` the first min(need, list.size()) entries of list as std::sort orders it. Entries
// of equal distance are left in an order of std::sort's own, which shapes the graphs, unless they
// are copies of one entry (a node's own kNN row repeats ids its search found), whose order shows
// nowhere. So when no two different entries tie at or before the need-th place, the front is
// the same whatever the sorting method, and it is selected and only it is sorted (the lists run
// to thousands of entries); otherwise the whole list is sorted as it stands.
void sort_front(const std::vector<Node>& list, size_t need, std::vector<Node>& out) {
  out.assign(list.begin(), list.end());
  if (need < list.size() && need > 0) {
    const auto cut = out.begin() + static_cast<std::ptrdiff_t>(need);
    std::nth_element(out.begin(), cut - 1, out.end());
    const Node last = *(cut - 1);
    auto same = [](const Node& a, const Node& b) { return a.id == b.id; };  // equal distances given
    bool settled = std::all_of(cut, out.end(), [&](const Node& x) { return last.dist < x.dist || same(x, last); });
    if (settled) {
      std::sort(out.begin(), cut);
      for (size_t i = 1; i < need && settled; ++i)
        settled = out[i - 1].dist < out[i].dist || same(out[i - 1], out[i]);
    }
    if (settled) {
      out.resize(need);
      return;
    }
    out.assign(list.begin(), list.end());
  }
  std::sort(out.begin(), out.end());
}

}  // namespace

NSG::NSG(int d, const std::string& m, int M, int pool)
    : dim(d), metric(m), R(M), L(pool), engine(2307u) {
  check(d >= 1, "dim must be at least 1, got %d", d);
  check(M >= 1, "NSG needs M (the maximum out-degree) of at least 1, got %d", M);
  check(M <= std::numeric_limits<int>::max() - 100, "NSG M is too large: %d", M);
  check(pool >= 1, "NSG needs L (the search pool size) of at least 1, got %d", pool);
  C = M + 100;
  const KernelTable& k = kernels();
  const bool ip = metric_from_name(m) == Metric::IP;
  distance = ip ? k.inv_ip : k.l2;
  distance_gather = ip ? k.inv_ip_gather : k.l2_gather;
}

int NSG::InsertIntoPool(Neighbor* pool, int P, const Neighbor& nn) {
  if (nn.distance < pool[0].distance) {
    std::memmove(static_cast<void*>(pool + 1), pool, static_cast<size_t>(P) * sizeof(Neighbor));
    pool[0] = nn;
    return 0;
  }
  int left = 0, right = P - 1;
  while (left < right - 1) {
    const int mid = (left + right) / 2;
    if (pool[mid].distance > nn.distance)
      right = mid;
    else
      left = mid;
  }
  while (left > 0) {
    if (pool[left].distance < nn.distance) break;
    if (pool[left].id == nn.id) return P + 1;
    --left;
  }
  if (pool[left].id == nn.id || pool[right].id == nn.id) return P + 1;
  std::memmove(static_cast<void*>(pool + right + 1), pool + right, static_cast<size_t>(P - right) * sizeof(Neighbor));
  pool[right] = nn;
  return right;
}

template <bool Collect>
void NSG::search_on_graph(const float* query, const Graph<int>& graph, NodeFlags& visited, int start, int P,
                          std::vector<Neighbor>& result, std::vector<Node>& fullset, int query_id) const {
  std::mt19937 rng(4660u);
  result.resize(static_cast<size_t>(P) + 1);

  std::vector<int> init;
  init.reserve(static_cast<size_t>(P));
  const int* row = graph.row(start);
  const int head = std::min(P, graph.K);
  for (int s = 0; s < head; ++s) {
    const int id = row[s];
    if (id < 0 || id >= n || visited.test(id)) continue;
    init.push_back(id);
    visited.set(id);
  }
  while (static_cast<int>(init.size()) < P) {
    const int id = static_cast<int>(rng() % static_cast<uint32_t>(n));
    if (visited.test(id)) continue;
    init.push_back(id);
    visited.set(id);
  }

  // Distances are computed a batch at a time (every initial id, then every unvisited id of an
  // expanded row) and then handled in slot order, exactly as one at a time.
  // The vectors lie at random places: each group of eight is requested while the group before
  // it is summed.
  std::vector<const float*> vectors;
  std::vector<float> dists(static_cast<size_t>(std::max(P, graph.K)));
  const int vector_lines = static_cast<int>(std::min<int64_t>(27, (static_cast<int64_t>(dim) * 4 + 63) / 64));
  const int row_lines = static_cast<int>(std::min<int64_t>(27, (static_cast<int64_t>(graph.K) * 4 + 63) / 64));
  const bool bytes = query_id >= 0 && compact_.active();
  auto evaluate = [&](const std::vector<int>& ids) {
    if (bytes) {
      dist_many(query_id, ids.data(), ids.size(), vectors, dists.data());
      return;
    }
    constexpr int kGroup = 8;
    vectors.clear();
    for (int id : ids) vectors.push_back(data + static_cast<int64_t>(id) * dim);
    const int count = static_cast<int>(ids.size());
    for (int j = 0; j < std::min(kGroup, count); ++j)
      mem_prefetch(reinterpret_cast<const char*>(vectors[j]), vector_lines);
    for (int j = 0; j < count; j += kGroup) {
      for (int t = j + kGroup; t < std::min(j + 2 * kGroup, count); ++t)
        mem_prefetch(reinterpret_cast<const char*>(vectors[t]), vector_lines);
      distance_gather(query, vectors.data() + j, std::min(kGroup, count - j), dim, dists.data() + j);
    }
  };

  evaluate(init);
  for (int i = 0; i < P; ++i) {
    result[i] = Neighbor(init[i], dists[i], true);
    if constexpr (Collect) fullset.emplace_back(init[i], dists[i]);
  }
  std::sort(result.begin(), result.begin() + P);

  std::vector<int>& fresh = init;
  int k = 0;
  while (k < P) {
    int nk = P;
    if (result[k].flag) {
      result[k].flag = false;
      // The next node due for expansion (unless this one's neighbours displace it): its row is
      // requested now, to arrive while these distances are computed.
      for (int m = k + 1; m < P; ++m)
        if (result[m].flag) {
          mem_prefetch(reinterpret_cast<const char*>(graph.row(result[m].id)), row_lines);
          break;
        }
      const int* nbrs = graph.row(result[k].id);
      fresh.clear();
      for (int s = 0; s < graph.K; ++s) {
        const int id = nbrs[s];
        if (id < 0 || id >= n || visited.test(id)) continue;
        visited.set(id);
        fresh.push_back(id);
      }
      evaluate(fresh);
      for (size_t i = 0; i < fresh.size(); ++i) {
        const int id = fresh[i];
        const float d = dists[i];
        if constexpr (Collect) fullset.emplace_back(id, d);
        if (d >= result[P - 1].distance) continue;
        const int r = InsertIntoPool(result.data(), P, Neighbor(id, d, true));
        nk = std::min(nk, r);
      }
    }
    if (nk <= k)
      k = nk;
    else
      ++k;
  }
}

template void NSG::search_on_graph<true>(const float*, const Graph<int>&, NodeFlags&, int, int,
                                         std::vector<Neighbor>&, std::vector<Node>&, int) const;
template void NSG::search_on_graph<false>(const float*, const Graph<int>&, NodeFlags&, int, int,
                                          std::vector<Neighbor>&, std::vector<Node>&, int) const;

void NSG::dist_many(int a, const int* ids, size_t count, std::vector<const float*>& vectors, float* out) const {
  if (compact_.active()) {
    compact_.tile(&a, 1, ids, static_cast<int>(count), out);
    return;
  }
  vectors.resize(count);
  for (size_t k = 0; k < count; ++k) vectors[k] = data + static_cast<int64_t>(ids[k]) * dim;
  distance_gather(data + static_cast<int64_t>(a) * dim, vectors.data(), static_cast<int>(count), dim, out);
}

void NSG::occlusion_select(const std::vector<Node>& list, size_t start, size_t window, int self,
                           std::vector<Node>& kept, PruneBuffers& buffers) const {
  // The window counts from the list's start and always admits the first candidate, which is
  // never the point itself.
  const size_t end = std::min(list.size(), std::max(window, start + 1));
  const bool l2 = metric == "L2";
  const EqualRowsTwin equal{reinterpret_cast<const char*>(data), static_cast<size_t>(dim) * sizeof(float)};
  auto between_many = [&](int a, const int* ids, size_t count, float* out) {
    dist_many(a, ids, count, buffers.vectors, out);
  };
  occlusion_prune_batched(list.data() + start, end > start ? end - start : 0, static_cast<size_t>(R), self,
                          between_many, [&](int a, int b, float d) { return l2 ? d == 0.0f : equal(a, b, d); }, kept,
                          buffers.prune);
}

void NSG::link(const Graph<int>& knn, Graph<Node>& pruned) {
  WallTimer timer;
  std::atomic<int> done{0};
  Checkpoint pruning(2 * static_cast<int64_t>(n));
#pragma omp parallel
  {
    NodeFlags visited(static_cast<size_t>(n));
    std::vector<Neighbor> pool;
    std::vector<Node> fullset, kept;
    PruneBuffers buffers;
#pragma omp for schedule(dynamic, 1)
    for (int q = 0; q < n; ++q) {
      if (pruning.stop()) continue;
      pruning.advance();
      fullset.clear();
      search_on_graph<true>(data + static_cast<int64_t>(q) * dim, knn, visited, ep, L, pool, fullset, q);
      // Every marked id is in fullset, so this clears the set for the next node.
      for (const Node& f : fullset) visited.unset(f.id);
      const int* row = knn.row(q);
      for (int s = 0; s < knn.K; ++s) {
        const int id = row[s];
        if (id >= 0 && id < n && !visited.test(id)) fullset.emplace_back(id, dist(q, id));
      }
      // Only the first C entries of the sorted list are pruned.
      sort_front(fullset, static_cast<size_t>(C), buffers.order);
      const std::vector<Node>& sorted = buffers.order;
      const size_t start = (!sorted.empty() && sorted[0].id == q) ? 1 : 0;
      // A node never lists itself, even where a duplicate vector (or the inner product) sorts
      // it after another node.
      occlusion_select(sorted, start, static_cast<size_t>(C), q, kept, buffers);
      Node* out = pruned.row(q);
      for (int t = 0; t < R; ++t) out[t] = t < static_cast<int>(kept.size()) ? kept[t] : Node(-1, 0.0f);
      const int finished = ++done;
      if (finished % 10000 == 0) {
        log_line("NSG building progress: [%d/%d]", finished, n);
      }
    }
  }
  pruning.check_stopped();
  log_line("NSG building cost: %.2lfs", timer.seconds());

  std::vector<std::mutex> locks(static_cast<size_t>(n));
#pragma omp parallel
  {
    std::vector<Node> own, list, kept;
    PruneBuffers buffers;
#pragma omp for schedule(dynamic, 1)
    for (int q = 0; q < n; ++q) {
      if (pruning.stop()) continue;
      pruning.advance();
      // q's own row may be rewritten by threads adding reverse edges to it: work on a copy.
      own.clear();
      {
        std::lock_guard<std::mutex> guard(locks[q]);
        const Node* row = pruned.row(q);
        for (int s = 0; s < R && row[s].id != -1; ++s) own.push_back(row[s]);
      }
      for (const Node& e : own) {
        const int des = e.id;
        Node* drow = pruned.row(des);
        list.clear();
        bool present = false;
        {
          std::lock_guard<std::mutex> guard(locks[des]);
          for (int s = 0; s < R && drow[s].id != -1; ++s) {
            if (drow[s].id == q) present = true;
            list.push_back(drow[s]);
          }
        }
        if (present) continue;
        const Node reverse(q, e.dist);
        list.push_back(reverse);
        if (list.size() > static_cast<size_t>(R)) {
          std::sort(list.begin(), list.end());
          occlusion_select(list, 0, list.size(), des, kept, buffers);
          std::lock_guard<std::mutex> guard(locks[des]);
          // The slots after the kept entries are emptied, or their old ids would list twice.
          std::copy(kept.begin(), kept.end(), drow);
          std::fill(drow + kept.size(), drow + R, Node(-1, 0.0f));
        } else {
          std::lock_guard<std::mutex> guard(locks[des]);
          for (int s = 0; s < R; ++s) {
            if (drow[s].id == -1) {
              drow[s] = reverse;
              break;
            }
          }
        }
      }
    }
  }
  pruning.finish();
}

int NSG::dfs(NodeFlags& flags, int root, int count) {
  if (tree_parent_.size() != static_cast<size_t>(n)) {
    tree_parent_.assign(static_cast<size_t>(n), -1);
    tree_slot_.assign(static_cast<size_t>(n), -1);
  }
  const int K = result_graph.K;
  if (!flags.test(root)) {
    flags.set(root);
    ++count;
    tree_parent_[root] = -1;
    tree_slot_[root] = -1;
    marked_.push_back(root);
  }
  // (node, next slot to scan); slots before the cursor hold only marked ids.
  std::vector<std::pair<int, int>> stack{{root, 0}};
  while (!stack.empty()) {
    const int node = stack.back().first;
    int slot = stack.back().second;
    const int* row = result_graph.row(node);
    while (slot < K && (row[slot] < 0 || row[slot] >= n || flags.test(row[slot]))) ++slot;
    if (slot == K) {
      stack.pop_back();
      continue;
    }
    const int next = row[slot];
    stack.back().second = slot + 1;
    flags.set(next);
    ++count;
    tree_parent_[next] = node;
    tree_slot_[next] = slot;
    marked_.push_back(next);
    stack.emplace_back(next, 0);
  }
  return count;
}

int NSG::redirect_edge(int j, const std::vector<Node>& near, const NodeFlags& reached,
                       const std::vector<int>& degree) {
  // A tree slot is the one through which dfs first reached its target; every other slot of a
  // reached node can be pointed elsewhere without losing any reached node.
  auto try_node = [&](int a) {
    int* row = result_graph.row(a);
    int best = -1;
    float best_d = 0.0f;
    for (int s = 0; s < degree[a]; ++s) {
      const int x = row[s];
      if (tree_parent_[x] == a && tree_slot_[x] == s) continue;
      const float d = dist(a, x);
      if (best < 0 || d > best_d) {
        best = s;
        best_d = d;
      }
    }
    if (best < 0) return false;
    row[best] = j;
    return true;
  };
  for (const Node& c : near)
    if (c.id != j && reached.test(c.id) && try_node(c.id)) return c.id;
  for (int a = 0; a < n; ++a)
    if (reached.test(a) && try_node(a)) return a;
  // Unreachable while R >= 1: r reached nodes with full rows hold r * R slots but only r - 1
  // tree edges.
  throw std::logic_error("NSG connectivity repair found no edge to redirect");
}

void NSG::repair_connectivity() {
  const int K = result_graph.K;
  std::vector<int> degree(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) degree[i] = result_graph.degree(i);
  NodeFlags reached(static_cast<size_t>(n)), visited(static_cast<size_t>(n));
  tree_parent_.assign(static_cast<size_t>(n), -1);
  tree_slot_.assign(static_cast<size_t>(n), -1);
  marked_.clear();
  std::vector<Neighbor> pool;
  std::vector<Node> fullset;
  int root = ep, count = 0, next = 0;
  int spare = 0;  // reached nodes with a free slot
  while (true) {
    const size_t before = marked_.size();
    count = dfs(reached, root, count);
    for (size_t k = before; k < marked_.size(); ++k)
      if (degree[marked_[k]] < K) ++spare;
    if (count >= n) break;
    while (reached.test(next)) ++next;
    const int j = next;

    fullset.clear();
    search_on_graph<true>(data + static_cast<int64_t>(j) * dim, result_graph, visited, ep, L, pool, fullset, j);
    for (const Node& f : fullset) visited.unset(f.id);
    std::sort(fullset.begin(), fullset.end());

    // Only a node ep already reaches can pass reachability on to j.
    int a = -1;
    for (const Node& f : fullset) {
      if (f.id != j && reached.test(f.id) && degree[f.id] < K) {
        a = f.id;
        break;
      }
    }
    if (a < 0 && spare > 0) {
      do {
        a = static_cast<int>(engine() % static_cast<uint32_t>(n));
      } while (!(reached.test(a) && degree[a] < K && a != j));
    }
    if (a >= 0) {
      result_graph.row(a)[degree[a]++] = j;
      if (degree[a] == K) --spare;
    } else {
      a = redirect_edge(j, fullset, reached, degree);
    }
    root = a;
  }
  std::vector<int>().swap(marked_);
  std::vector<int>().swap(tree_parent_);
  std::vector<int>().swap(tree_slot_);
}

void NSG::CheckInput(int count) const {
  check(count >= L, "NSG needs at least L = %d points for its search pool, got %d", L, count);
  NNDescent::CheckLimits(count, nnd_K, nnd_S, nnd_R, nnd_K + 50, nnd_iterations);
  check_fits_in_memory(MemoryNeed(count), format("NSG with M = %d over %d points", R, count).c_str());
}

double NSG::MemoryNeed(int count) const {
  // NN-descent first; then its K-wide rows, the pruned rows (Node slots), the result rows (int
  // slots) of count x R and the byte copy of the data (counted whether or not the data allows
  // one) side by side.
  const double n_ = static_cast<double>(count);
  const double prune = n_ * nnd_K * sizeof(int) + n_ * R * static_cast<double>(sizeof(Node) + 2 * sizeof(int)) +
                       n_ * dim;
  return std::max(NNDescent::MemoryNeed(count, nnd_K, nnd_K + 50), prune);
}

void NSG::Build(float* points, int count) {
  CheckInput(count);
  n = count;
  data = points;

  Graph<int> knn;
  {
    NNDescent nnd(dim, metric);
    nnd.Run(points, count, nnd_K, nnd_S, nnd_R, nnd_iterations);
    knn = std::move(nnd.graph);
  }

  // The byte copy lives for the rest of this build only (also when it stops or throws).
  struct DropCompact {
    CompactVectors& c;
    ~DropCompact() { c = CompactVectors(); }
  } drop{compact_};
  compact_ = CompactVectors(data, n, dim, metric_from_name(metric));

  {
    std::vector<float> center(static_cast<size_t>(dim), 0.0f);
    for (int i = 0; i < n; ++i) {
      const float* v = data + static_cast<int64_t>(i) * dim;
      for (int t = 0; t < dim; ++t) center[t] += v[t];
    }
    const float inv = 1.0f / static_cast<float>(n);
    for (float& c : center) c *= inv;
    const int start = static_cast<int>(engine() % static_cast<uint32_t>(n));
    NodeFlags visited(static_cast<size_t>(n));
    std::vector<Neighbor> pool;
    std::vector<Node> unused;
    search_on_graph<false>(center.data(), knn, visited, start, L, pool, unused);
    ep = pool[0].id;
  }

  {
    Graph<Node> pruned = Graph<Node>::zeroed(n, R);
    link(knn, pruned);
    knn = Graph<int>();  // before the result rows are allocated
    Graph<int> result(n, R);
    result.eps = {ep};
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
      const Node* src = pruned.row(i);
      int* dst = result.row(i);
      int d = 0;
      for (int s = 0; s < R; ++s)
        if (src[s].id != -1) dst[d++] = src[s].id;
    }
    result_graph = std::move(result);
  }

  repair_connectivity();

  int max_degree = 0, min_degree = 1000000;
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    const int d = result_graph.degree(i);
    max_degree = std::max(max_degree, d);
    min_degree = std::min(min_degree, d);
    total += d;
  }
  log_line("Degree Statistics: Max = %d, Min = %d, Avg = %lf", max_degree, min_degree, total / static_cast<double>(n));
}

Graph<int> NSG::GetGraph() {
  check(result_graph.data != nullptr, "GetGraph called before Build");
  return Graph<int>(result_graph);
}

}  // namespace lumek
