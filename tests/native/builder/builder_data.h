// Small data sets and graph checks shared by the builder tests.
#pragma once

#include <omp.h>

#include <random>
#include <vector>

#include "lumek/graph/graph.h"

namespace lumek_test {

// n points of `dim` floats around `clusters` random centres.
inline std::vector<float> clustered(int n, int dim, int clusters, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(static_cast<size_t>(clusters) * dim);
  for (float& c : centres) c = 6.0f * normal(rng);
  std::vector<float> out(static_cast<size_t>(n) * dim);
  for (int i = 0; i < n; ++i) {
    const float* c = centres.data() + static_cast<size_t>(rng() % clusters) * dim;
    for (int t = 0; t < dim; ++t) out[static_cast<size_t>(i) * dim + t] = c[t] + normal(rng);
  }
  return out;
}

// Runs the body with one OpenMP thread and restores the previous count.
template <class F>
void single_threaded(F&& body) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  try {
    body();
  } catch (...) {
    omp_set_num_threads(before);
    throw;
  }
  omp_set_num_threads(before);
}

// Number of nodes reachable from `root` by following rows (-1 slots skipped).
inline int reachable_from(const lumek::Graph<int>& g, int root) {
  std::vector<char> seen(static_cast<size_t>(g.N), 0);
  std::vector<int> stack{root};
  seen[root] = 1;
  int count = 1;
  while (!stack.empty()) {
    const int u = stack.back();
    stack.pop_back();
    for (int s = 0; s < g.K; ++s) {
      const int v = g.row(u)[s];
      if (v < 0 || seen[v]) continue;
      seen[v] = 1;
      ++count;
      stack.push_back(v);
    }
  }
  return count;
}

inline bool same_graph(const lumek::Graph<int>& a, const lumek::Graph<int>& b) {
  if (a.N != b.N || a.K != b.K || a.eps != b.eps) return false;
  for (size_t i = 0; i < a.slots(); ++i)
    if (a.data[i] != b.data[i]) return false;
  return true;
}

}  // namespace lumek_test
