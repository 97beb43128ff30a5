#include "lumek/builder/knn.h"

#include "lumek/common/check.h"
#include "lumek/common/metric.h"

namespace lumek {

KNN::KNN(int d, const std::string& m, int, int) : dim(d), metric(m) {
  check(d >= 1, "dim must be at least 1, got %d", d);
  metric_from_name(m);
}

void KNN::Build(float* points, int count) {
  const int L = K + 50;
  NNDescent::CheckLimits(count, K, S, R, L, iterations);
  auto fresh = std::make_unique<NNDescent>(dim, metric);
  fresh->data = points;
  fresh->n = count;
  fresh->K = K;
  fresh->S = S;
  fresh->R = R;
  fresh->iterations = iterations;
  fresh->L = L;
  n = count;
  data = points;
  nndescent = std::move(fresh);
  nndescent->Init();
  nndescent->Descent();
  nndescent->Extract();
  nndescent->graph.eps = {ep};
}

Graph<int> KNN::GetGraph() {
  check(nndescent != nullptr, "GetGraph called before Build");
  return Graph<int>(nndescent->graph);
}

}  // namespace lumek
