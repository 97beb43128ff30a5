// Plain and standard headers that the quantizer hot headers (fp32_quantizer-inl.h,
// sq8_quantizer-inl.h, sq8s_quantizer-inl.h, sq4_quantizer-inl.h) rely on. A per-level
// translation unit includes this before lumek/simd/isa_begin.h; the hot headers refuse to
// compile without it.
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

#include "lumek/common/candidate.h"
#include "lumek/common/check.h"
#include "lumek/common/metric.h"
#include "lumek/common/memory.h"
#include "lumek/quant/sq8s_encode.h"
#include "lumek/simd/distance.h"

namespace lumek {

// d rounded up to a multiple of m: the padded width of a code.
inline int align_dim(int d, int m) { return d + m - 1 - (d + m - 1) % m; }

// The dimension d of a quantizer whose integer distance adds at most per_dim in magnitude per
// padded dimension (codes padded to a multiple of align): refuses, with std::invalid_argument,
// a d whose padded width could make the int32 distance wrap, before anything is allocated.
inline int checked_int_distance_dim(int d, int align, int64_t per_dim, const char* what) {
  const int64_t max_dim = std::numeric_limits<int32_t>::max() / per_dim / align * align;
  check(d <= max_dim,
        "%s supports at most %lld dimensions (beyond them its integer distances would overflow int32), got %d", what,
        static_cast<long long>(max_dim), d);
  return d;
}

// Address of code u in a store of code_size-byte codes. The offset is 64-bit and formed on
// integers, so any u, also the empty-slot value -1 handed to a prefetch, is well defined.
inline const char* code_address(const char* codes, int u, int64_t code_size) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(codes) +
                                       static_cast<uintptr_t>(static_cast<int64_t>(u) * code_size));
}

// A new zeroed store of `capacity` codes whose code i is code from[i] of `codes`, i < n: how a
// living index grows its code store or packs it after removals.
inline free_ptr<char> regather_codes(const char* codes, int64_t code_size, const int* from, int n, int capacity) {
  free_ptr<char> store = alloc_code_store(capacity, code_size);
  for (int i = 0; i < n; ++i)
    std::memcpy(store.get() + static_cast<int64_t>(i) * code_size, code_address(codes, from[i], code_size),
                static_cast<size_t>(code_size));
  return store;
}

// What every quantizer's prepared query holds: a read-only view of the quantizer's code store
// (the prefetch the walk calls, the code addresses the distance loops read), the padded code
// width, and the query's own zeroed 64-byte-aligned buffer of Elem (its padded copy or code).
template <class Elem>
class PreparedQueryBase {
 public:
  // Any u, also the empty-slot value -1, is safe: a prefetch never faults.
  void prefetch(int u, int lines) const { mem_prefetch(code_address(codes_, u, code_size_), lines); }
  // Loads u's whole code, every line of it.
  void prefetch_whole(int u) const { mem_prefetch_all(code_address(codes_, u, code_size_), code_lines()); }
  // Cache lines one code spans.
  int code_lines() const { return static_cast<int>((code_size_ + 63) / 64); }

 protected:
  PreparedQueryBase(const char* codes, int64_t code_size, int dim_align, size_t buf_count)
      : dim_align_(dim_align), codes_(codes), code_size_(code_size), buf_(alloc_scratch_array<Elem>(buf_count)) {}

  template <class T>
  const T* code_at(int u) const {
    return reinterpret_cast<const T*>(code_address(codes_, u, code_size_));
  }
  // The codes of ids[0 .. N), for the batched distance loops.
  template <class T, int N>
  void gather(const int* ids, const T** out) const {
    for (int t = 0; t < N; ++t) out[t] = code_at<T>(ids[t]);
  }

  // The query's buffer.
  const Elem* buf() const { return buf_.get(); }
  Elem* buf() { return buf_.get(); }

  int dim_align_;

 private:
  const char* codes_;
  int64_t code_size_;
  free_ptr<Elem> buf_;
};

// The result step of the quantizers whose walk order is final, inherited by them: dst[i] is the
// id of pool entry i (checked flag cleared) for the filled entries, and -1 for slots the search
// never filled. An empty base, so it adds no field to the quantizer.
struct CopyPoolIds {
  template <class Pool>
  void reorder(const Pool& pool, const float* /*query*/, int* dst, int count) const {
    const int filled = pool.size < count ? pool.size : count;
    for (int i = 0; i < filled; ++i) dst[i] = pool.id(i);
    for (int i = filled; i < count; ++i) dst[i] = -1;
  }
};

}  // namespace lumek

#define LUMEK_QUANT_DEPS_INCLUDED 1
