// Memory helpers shared by the graph store, the quantizers and the search pools.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace lumek {

constexpr size_t kHugeBlock = size_t{1} << 21;  // 2 MiB

inline size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// One T0 prefetch of the cache line holding p; never faults. An asm statement rather than
// __builtin_prefetch: the compiler models the builtin as touching no memory, so it infers that a
// function doing nothing but prefetch has no effect and deletes every call to it. That silently
// removed the fast-scan walk's block prefetch, the re-ranking prefetch and the builders'.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p, 0, 3);
#endif
}

// The most lines one mem_prefetch issues.
constexpr int kPrefetchCallLines = 28;

// Issues T0 prefetches for `lines` consecutive cache lines from ptr; counts outside [0, 27]
// prefetch 28 lines. Prefetching never faults.
inline void mem_prefetch(const char* ptr, int lines) {
  if (lines < 0 || lines >= kPrefetchCallLines) lines = kPrefetchCallLines;
  for (int i = 0; i < lines; ++i) prefetch_line(ptr + 64 * i);
}

// Every one of `lines` consecutive cache lines from ptr, however many (mem_prefetch in runs).
inline void mem_prefetch_all(const char* ptr, int64_t lines) {
  for (int64_t at = 0; at < lines; at += kPrefetchCallLines)
    mem_prefetch(ptr + 64 * at, static_cast<int>(std::min<int64_t>(lines - at, kPrefetchCallLines)));
}

// Hands the whole pages inside [begin, end) back to the system while the block stays allocated:
// resident memory drops, and what those pages held reads as zeros afterwards.
inline void discard_pages(void* begin, void* end) {
  const uintptr_t page = 4096;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// Aligned storage or std::bad_alloc; release with free().
inline void* aligned_or_throw(size_t alignment, size_t bytes) {
  void* p = std::aligned_alloc(alignment, bytes == 0 ? alignment : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The bytes a vector reserves (what the memory_bytes counts add up).
template <class V>
size_t capacity_bytes(const V& v) {
  return v.capacity() * sizeof(typename V::value_type);
}

// The length alloc_huge_zeroed allocates for a request of `bytes`.
inline size_t huge_block_bytes(size_t bytes) { return round_up(bytes == 0 ? 1 : bytes, kHugeBlock); }

// A zero-filled, 2 MiB-aligned block whose length is rounded up to a multiple of 2 MiB, advised
// for transparent huge pages (where the system grants them only on request): a walk reads it at
// random, and with 4 KiB pages nearly every read of a large store also missed the TLB.
// Backs graph adjacency and quantizer code stores.
inline void* alloc_huge_zeroed(size_t bytes) {
  if (bytes > SIZE_MAX - kHugeBlock) throw std::bad_alloc();
  const size_t size = huge_block_bytes(bytes);
  void* p = aligned_or_throw(kHugeBlock, size);
  madvise(p, size, MADV_HUGEPAGE);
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

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// Move-only owner of a block from aligned_alloc (scratch buffers, code stores).
template <class T>
using free_ptr = std::unique_ptr<T, FreeDeleter>;

// An owned zero-filled store of n codes of code_size bytes (alloc_huge_zeroed).
inline free_ptr<char> alloc_code_store(int n, int64_t code_size) {
  return free_ptr<char>(static_cast<char*>(alloc_huge_zeroed(static_cast<size_t>(n) * static_cast<size_t>(code_size))));
}
// The bytes such a store of n codes holds (none while it is not allocated).
inline size_t code_store_bytes(const free_ptr<char>& store, int n, int64_t code_size) {
  return store ? huge_block_bytes(static_cast<size_t>(n) * static_cast<size_t>(code_size)) : 0;
}

// An owned zero-filled 64-byte-aligned buffer of count elements (alloc_scratch_zeroed).
template <class T>
free_ptr<T> alloc_scratch_array(size_t count) {
  return free_ptr<T>(static_cast<T*>(alloc_scratch_zeroed(count * sizeof(T))));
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
