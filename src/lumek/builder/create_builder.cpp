/*
 * Compares the type name with the known ones in turn and constructs the matching builder, handing
 * it the dimension, metric, M and L unchanged. A name that matches none, including one in
 * different case, throws with that name in the message.
 */
#include "lumek/builder/builder.h"
#include "lumek/builder/hnsw_builder.h"
#include "lumek/builder/knn.h"
#include "lumek/builder/mergraph.h"
#include "lumek/builder/nsg.h"
#include "lumek/common/check.h"

namespace lumek {

std::unique_ptr<Builder> create_builder(const std::string& index_type, int dim, const std::string& metric, int M,
                                        int L) {
  if (index_type == "MERGRAPH") return std::make_unique<MERGRAPH>(dim, metric, M, L);
  if (index_type == "KNN") return std::make_unique<KNN>(dim, metric, M, L);
  if (index_type == "NSG") return std::make_unique<NSG>(dim, metric, M, L);
  if (index_type == "HNSW") return std::make_unique<HNSW>(dim, metric, M, L);
  throw UnsupportedType(format("Index type [%s] not supported", index_type.c_str()));
}

}  // namespace lumek
