/*
 * Probes the CPU once for its widest usable level and keeps the active level in one process-wide
 * atomic, which starts there and can be set to any level up to it.
 */
#include "lumek/simd/isa.h"

#include <atomic>
#include <cstring>

#include "lumek/common/check.h"

namespace lumek {

namespace {

Isa detect() {
  __builtin_cpu_init();
  // A CPU with AVX-512F but without, say, VL falls through to the AVX2 test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return Isa::AVX512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::AVX2;
  return Isa::Generic;
}

std::atomic<int>& active_slot() {
  // Initialized on first use, so even a caller in another file's static initializer sees a
  // detected level.
  static std::atomic<int> slot{static_cast<int>(cpu_isa())};
  return slot;
}

}  // namespace

Isa cpu_isa() {
  static const Isa best = detect();
  return best;
}

Isa active_isa() { return static_cast<Isa>(active_slot().load(std::memory_order_relaxed)); }

void set_active_isa(Isa isa) {
  // Levels compare by enum value: on an AVX2 CPU (1), Generic (0) passes and AVX512 (2) throws
  // before the slot changes.
  check(static_cast<int>(isa) <= static_cast<int>(cpu_isa()), "instruction set %s is not available on this CPU",
        isa_name(isa));
  active_slot().store(static_cast<int>(isa), std::memory_order_relaxed);
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::AVX512: return "avx512";
    case Isa::AVX2: return "avx2";
    default: return "generic";
  }
}

Isa isa_from_name(const char* name) {
  // Compares against isa_name's own spellings, case-sensitively, so the two functions cannot drift
  // apart.
  for (Isa isa : {Isa::Generic, Isa::AVX2, Isa::AVX512})
    if (std::strcmp(name, isa_name(isa)) == 0) return isa;
  throw std::invalid_argument(format("unknown instruction set \"%s\": expected generic, avx2 or avx512", name));
}

}  // namespace lumek
