#include "lumek/builder/builder.h"

namespace lumek {

std::unique_ptr<Builder> create_builder(const std::string& index_type, int dim, const std::string& metric, int M,
                                        int L) {
  (void)index_type;
  (void)dim;
  (void)metric;
  (void)M;
  (void)L;
  return nullptr;
}

}  // namespace lumek
