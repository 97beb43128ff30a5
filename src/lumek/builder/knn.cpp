/*
 * Delegates graph construction to a fresh NNDescent on each Build; GetGraph copies the result out
 * of that object, so Build must come first.
 */
#include "lumek/builder/knn.h"

#include "lumek/common/check.h"
#include "lumek/common/metric.h"
#include "lumek/common/system_memory.h"

namespace lumek {

KNN::KNN(int d, const std::string& m, int, int) : dim(d), metric(m) {
  check(d >= 1, "dim must be at least 1, got %d", d);
  // The result is dropped; the call only rejects an unknown metric name early.
  metric_from_name(m);
}

double KNN::MemoryNeed(int count) const { return NNDescent::MemoryNeed(count, K, K + 50); }

void KNN::Build(float* points, int count) {
  // Both checks precede any member change, so a refused call keeps the previous graph.
  NNDescent::CheckLimits(count, K, S, R, K + 50, iterations);
  check_fits_in_memory(MemoryNeed(count), format("KNN with K = %d over %d points", K, count).c_str());
  n = count;
  data = points;
  nndescent = std::make_unique<NNDescent>(dim, metric);
  nndescent->Run(points, count, K, S, R, iterations);
  nndescent->graph.eps = {ep};
}

Graph<int> KNN::GetGraph() {
  check(nndescent != nullptr, "GetGraph called before Build");
  return Graph<int>(nndescent->graph);
}

}  // namespace lumek
