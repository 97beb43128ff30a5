#include "lumek/quant/sq8s_encode.h"

#include <memory>

#include "lumek/common/memory.h"
#include "lumek/quant/quant_deps.h"
#include "lumek/common/thread_pool.h"

namespace lumek {

std::vector<VectorRange> sq8s_blocks(int n) {
  std::vector<VectorRange> blocks;
  for (int begin = 0; begin < n; begin += kSQ8SBlock)
    blocks.push_back({begin, n - begin > kSQ8SBlock ? begin + kSQ8SBlock : n});
  return blocks;
}

SQ8SEncoded sq8s_encode_base(const float* data, int n, int dim, int64_t code_size, const SQ8SKernels& kernels) {
  // Declared before the pool so that, should anything throw, the pool (whose destructor lets
  // the queued tasks finish) is gone before the store they write into is released.
  free_ptr<char> store;
  ctpl::thread_pool pool(32);

  const float abs_max = kernels.abs_max(data, static_cast<int64_t>(n) * dim);

  store = alloc_code_store(n, code_size);
  char* codes = store.get();
  for (const VectorRange& block : sq8s_blocks(n)) {
    pool.push([=, encode = kernels.encode](int /*worker*/) {
      for (int i = block.begin; i < block.end; ++i)
        encode(data + static_cast<int64_t>(i) * dim, dim, abs_max,
               reinterpret_cast<int8_t*>(codes + static_cast<int64_t>(i) * code_size));
    });
  }
  pool.stop(true);
  return {abs_max, std::move(store)};
}

}  // namespace lumek
