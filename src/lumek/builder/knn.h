// The approximate K-nearest-neighbour graph builder: NN-descent's lists, 64 ids per row,
// nearest first.
#pragma once

#include <memory>
#include <string>

#include "lumek/builder/builder.h"
#include "lumek/builder/nndescent.h"

namespace lumek {

class KNN : public Builder {
 public:
  int dim = 0;
  std::string metric;
  int n = 0;
  float* data = nullptr;
  int ep = 0;  // any valid id serves as the single entry point of a kNN graph
  std::unique_ptr<NNDescent> nndescent;
  int K = 64;
  int S = 10;
  int R = 100;
  int iterations = 10;

  // M and L have no meaning for a kNN graph and are ignored. Throws std::invalid_argument for
  // a dim below 1 or a metric other than "L2" or "IP".
  KNN(int dim, const std::string& metric, int M, int L);

  // Refuses inputs NN-descent cannot sample (n <= 100 and the like), and a build the memory
  // available cannot hold, before any work.
  void Build(float* data, int n) override;
  double MemoryNeed(int n) const override;
  Graph<int> GetGraph() override;
};

}  // namespace lumek
