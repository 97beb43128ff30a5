// Run-time instruction-set choice. Hot code is compiled once per level (see isa_begin.h) and a
// level is chosen once: per kernel table, per searcher.
#pragma once

namespace lumek {

enum class Isa : int { Generic = 0, AVX2 = 1, AVX512 = 2 };

// Widest level this CPU (and OS) can run: AVX-512 F/DQ/BW/VL, else AVX2+FMA, else portable.
Isa cpu_isa();
// The level used for objects created from now on: cpu_isa() unless a test forced another.
Isa active_isa();
// Forces a level (test hook); throws std::invalid_argument if this CPU cannot run it.
void set_active_isa(Isa isa);
const char* isa_name(Isa isa);
// Parses "generic" / "avx2" / "avx512"; throws std::invalid_argument otherwise.
Isa isa_from_name(const char* name);

}  // namespace lumek
