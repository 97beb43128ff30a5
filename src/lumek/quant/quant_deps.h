// Plain and standard headers that the scalar-quantizer hot headers (sq8_quantizer.h,
// sq8s_quantizer.h, sq4_quantizer.h) rely on. A per-level translation unit includes this before
// lumek/quant/isa_begin.h; the hot headers refuse to compile without it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumek/common/metric.h"
#include "lumek/quant/memory.h"
#include "lumek/quant/sq8s_encode.h"
#include "lumek/search/pool.h"

namespace lumek {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// Owns a block from aligned_alloc (scratch buffers, code stores).
template <class T>
using free_ptr = std::unique_ptr<T, FreeDeleter>;

// Address of code u in a store of code_size-byte codes. The offset is 64-bit and formed on
// integers, so any u, also the empty-slot value -1 handed to a prefetch, is well defined.
inline const char* code_address(const char* codes, int u, int64_t code_size) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(codes) +
                                       static_cast<uintptr_t>(static_cast<int64_t>(u) * code_size));
}

// The result step of the quantizers whose walk order is final: dst[i] is the id of pool entry i
// (checked flag cleared) for the filled entries, and -1 for slots the search never filled.
template <class Pool>
void copy_pool_ids(const Pool& pool, int* dst, int count) {
  const int filled = pool.size < count ? pool.size : count;
  for (int i = 0; i < filled; ++i) dst[i] = pool.id(i);
  for (int i = filled; i < count; ++i) dst[i] = -1;
}

}  // namespace lumek

#define LUMEK_QUANT_DEPS_INCLUDED 1
