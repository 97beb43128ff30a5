/*
 * Finds the nodes a walk from the entries can reach, then gives each remaining node an in-edge
 * from a reached one. Both phases share the reached marks and one stack, which spread drains
 * completely before returning.
 */
#include "lumek/builder/connectivity.h"

#include <cstdint>

namespace lumek {

namespace {

// Marks everything reachable from the nodes on `queue` (already marked).
void spread(const Graph<int>& g, std::vector<char>& reached, std::vector<int>& queue) {
  while (!queue.empty()) {
    const int u = queue.back();
    queue.pop_back();
    const int* row = g.row(u);
    for (int s = 0; s < g.K && row[s] != -1; ++s) {
      const int v = row[s];
      // Marking a node before it is pushed puts it on the stack at most once, so cycles end.
      if (v < 0 || v >= g.N || reached[v]) continue;
      reached[v] = 1;
      queue.push_back(v);
    }
  }
}

}  // namespace

int attach_unreachable(Graph<int>& g, const std::vector<int>& entries, const std::function<float(int, int)>& dist) {
  const int n = g.N;
  std::vector<char> reached(static_cast<size_t>(n), 0);
  std::vector<int> queue;
  for (const int e : entries)
    if (e >= 0 && e < n && !reached[e]) {
      reached[e] = 1;
      queue.push_back(e);
    }
  spread(g, reached, queue);

  int linked = 0;
  std::vector<int> near;
  for (int j = 0; j < n; ++j) {
    if (reached[j]) continue;
    // Hosts near j: its row, then their rows.
    near.clear();
    const int* row = g.row(j);
    for (int s = 0; s < g.K && row[s] != -1; ++s) {
      const int a = row[s];
      if (a < 0 || a >= n) continue;
      near.push_back(a);
      const int* second = g.row(a);
      for (int t = 0; t < g.K && second[t] != -1; ++t)
        if (second[t] >= 0 && second[t] < n) near.push_back(second[t]);
    }
    auto best_of = [&](auto&& each) {
      int host = -1;
      float best = 0.0f;
      each([&](int a) {
        if (a == j || !reached[a] || g.degree(a) == g.K) return;
        const float d = dist(a, j);
        // The strict comparison keeps the first host visited on a tie, which is the smallest id in
        // the full scan.
        if (host < 0 || d < best) {
          host = a;
          best = d;
        }
      });
      return host;
    };
    int host = best_of([&](auto&& visit) {
      for (const int a : near) visit(a);
    });
    if (host < 0)
      host = best_of([&](auto&& visit) {
        for (int a = 0; a < n; ++a) visit(a);
      });
    if (host < 0) continue;
    // For K = 4 and a row of 7, 2, -1, -1 the degree is 2, so j goes to index 2.
    g.row(host)[g.degree(host)] = j;  // its first empty slot
    ++linked;
    reached[j] = 1;
    queue.push_back(j);
    // The walk continues through j's own links, so later nodes that j leads to count as reached
    // and get no extra edge.
    spread(g, reached, queue);
  }
  return linked;
}

}  // namespace lumek
