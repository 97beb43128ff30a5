// Memory helpers shared by the graph store, the quantizers and the search pools.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lumek {

constexpr size_t kHugeBlock = size_t{1} << 21;  // 2 MiB

inline size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// Issues T0 prefetches for `lines` consecutive cache lines from ptr; counts outside [0, 27]
// prefetch 28 lines. Prefetching never faults.
inline void mem_prefetch(const char* ptr, int lines) {
  if (lines < 0 || lines > 27) lines = 28;
  for (int i = 0; i < lines; ++i) __builtin_prefetch(ptr + 64 * i, 0, 3);
}

// Aligned storage or std::bad_alloc; release with free().
inline void* aligned_or_throw(size_t alignment, size_t bytes) {
  void* p = std::aligned_alloc(alignment, bytes == 0 ? alignment : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// A zero-filled, 2 MiB-aligned block whose length is rounded up to a multiple of 2 MiB.
// Backs graph adjacency and quantizer code stores.
inline void* alloc_huge_zeroed(size_t bytes) {
  if (bytes > SIZE_MAX - kHugeBlock) throw std::bad_alloc();
  size_t size = round_up(bytes == 0 ? 1 : bytes, kHugeBlock);
  void* p = aligned_or_throw(kHugeBlock, size);
  std::memset(p, 0, size);
  return p;
}

// A zero-filled 64-byte-aligned scratch buffer (per-query buffers).
inline void* alloc_scratch_zeroed(size_t bytes) {
  if (bytes > SIZE_MAX - 64) throw std::bad_alloc();
  size_t size = round_up(bytes == 0 ? 1 : bytes, 64);
  void* p = aligned_or_throw(64, size);
  std::memset(p, 0, size);
  return p;
}

// Standard-library allocator: 64-byte alignment for up to 16384 elements, otherwise a 2 MiB
// block advised for transparent huge pages. Memory is not zeroed.
template <class T>
struct align_alloc {
  using value_type = T;
  align_alloc() noexcept = default;
  template <class U>
  align_alloc(const align_alloc<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    size_t bytes = n * sizeof(T);
    if (n <= 16384) return static_cast<T*>(aligned_or_throw(64, round_up(bytes, 64)));
    size_t size = round_up(bytes, kHugeBlock);
    void* p = aligned_or_throw(kHugeBlock, size);
    madvise(p, size, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }

  template <class U>
  bool operator==(const align_alloc<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const align_alloc<U>&) const noexcept { return false; }
};

}  // namespace lumek
