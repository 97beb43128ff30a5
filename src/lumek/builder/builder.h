// The graph builder interface and the factory that picks a builder by index type name.
#pragma once

#include <memory>
#include <string>

#include "lumek/graph/graph.h"

namespace lumek {

class Builder {
 public:
  // Builds the graph over n row-major vectors of the builder's dim. Each builder checks its
  // input limits first and throws std::invalid_argument before doing any work.
  virtual void Build(float* data, int n) = 0;
  // Bytes the build over n points holds at its peak beyond the input (its dominant structures:
  // a lower estimate), checked against the memory available before any work.
  virtual double MemoryNeed(int n) const = 0;
  // A deep copy of the built graph.
  virtual Graph<int> GetGraph() = 0;
  virtual ~Builder() = default;
};

// "MERGRAPH", "KNN", "NSG" or "HNSW" (exact match); UnsupportedType for any other name. Throws
// std::invalid_argument for an unknown metric or parameters the builder cannot use.
std::unique_ptr<Builder> create_builder(const std::string& index_type, int dim, const std::string& metric, int M,
                                        int L);

}  // namespace lumek
