/*
 * Picks the kernel table compiled for an instruction-set level; the single-pair functions call
 * through the active level's table.
 */
#include "lumek/simd/distance.h"

namespace lumek {

namespace generic { const KernelTable& kernel_table(); }
namespace avx2 { const KernelTable& kernel_table(); }
namespace avx512 { const KernelTable& kernel_table(); }

// The CPU is not checked here, so pass only a level it can run.
const KernelTable& kernel_table(Isa isa) {
  switch (isa) {
    case Isa::AVX512: return avx512::kernel_table();
    case Isa::AVX2: return avx2::kernel_table();
    default: return generic::kernel_table();
  }
}

float L2SqrRef(const float* a, const float* b, int n) { return kernels().l2(a, b, n); }
float IPRef(const float* a, const float* b, int n) { return kernels().ip(a, b, n); }
// For n <= 0 the kernel skips the negation and returns 0.0f, not -0.0f.
float InvIPRef(const float* a, const float* b, int n) { return kernels().inv_ip(a, b, n); }

}  // namespace lumek
