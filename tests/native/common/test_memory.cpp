/*
 * Exercises the aligned allocator, the zeroed block allocators and the prefetch helper for
 * alignment, usable size, zero fill and failure by exception. Blocks are touched at their last
 * rounded-up element, not just the last requested one.
 */
#include <cstdint>
#include <vector>

#include "../harness.h"
#include "lumek/common/memory.h"

namespace {
bool aligned(const void* p, uintptr_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }
}  // namespace

LUMEK_TEST(align_alloc_switches_to_huge_blocks_above_16384_elements) {
  lumek::align_alloc<uint64_t> alloc;
  uint64_t* small = alloc.allocate(16384);
  CHECK(aligned(small, 64));
  small[16383] = 1;  // 131072 bytes are usable
  alloc.deallocate(small, 16384);
  // One element more makes 131080 bytes, just past the small-block limit.
  uint64_t* big = alloc.allocate(16385);
  CHECK(aligned(big, lumek::kHugeBlock));
  big[lumek::kHugeBlock / 8 - 1] = 1;  // the block is rounded up to 2 MiB
  alloc.deallocate(big, 16385);
  std::vector<int, lumek::align_alloc<int>> v(100, 7);
  CHECK(aligned(v.data(), 64));
}

LUMEK_TEST(huge_block_is_rounded_up_and_zeroed) {
  auto* p = static_cast<unsigned char*>(lumek::alloc_huge_zeroed(1));
  CHECK(aligned(p, lumek::kHugeBlock));
  bool zero = true;
  for (size_t i = 0; i < lumek::kHugeBlock; ++i) zero = zero && p[i] == 0;
  CHECK(zero);
  std::free(p);
  auto* s = static_cast<unsigned char*>(lumek::alloc_scratch_zeroed(100));
  CHECK(aligned(s, 64));
  // 100 bytes round up to 128, so byte 127 still belongs to the block.
  CHECK_EQ(int(s[127]), 0);
  std::free(s);
}

LUMEK_TEST(failed_allocation_throws_bad_alloc) {
  lumek::align_alloc<double> alloc;
  // With 64-bit sizes, (2^62 - 1) * 8 bytes does not fit in size_t.
  CHECK_THROWS(alloc.allocate(SIZE_MAX / 4));
  CHECK_THROWS(lumek::alloc_huge_zeroed(size_t{1} << 50));  // 1 PiB
}

LUMEK_TEST(prefetch_never_faults) {
  // There is no CHECK: returning without a fault is the pass.
  for (int lines : {0, 5, 27, 28, 100, -1}) {
    lumek::mem_prefetch(nullptr, lines);
    lumek::mem_prefetch(reinterpret_cast<const char*>(uintptr_t{0xdead0000}), lines);
  }
}
