/*
 * Selects a level's probe table at run time, giving null for levels above the CPU's own, so that
 * tests can loop over what can run.
 */
#include "quant_probe.h"

namespace quant_probe {

namespace generic { const LevelOps* ops(); }
namespace avx2 { const LevelOps* ops(); }
namespace avx512 { const LevelOps* ops(); }

const LevelOps* level_ops(lumek::Isa isa) {
  // Relies on Isa's numeric order: an AVX2 CPU also gets Generic.
  if (static_cast<int>(isa) > static_cast<int>(lumek::cpu_isa())) return nullptr;
  switch (isa) {
    case lumek::Isa::AVX512: return avx512::ops();
    case lumek::Isa::AVX2: return avx2::ops();
    default: return generic::ops();
  }
}

std::vector<lumek::Isa> levels() {
  std::vector<lumek::Isa> out;
  for (lumek::Isa isa : {lumek::Isa::Generic, lumek::Isa::AVX2, lumek::Isa::AVX512})
    if (level_ops(isa) != nullptr) out.push_back(isa);
  return out;
}

}  // namespace quant_probe
