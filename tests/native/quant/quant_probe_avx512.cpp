// Quantizer probes compiled for the avx512 level.
#define LUMEK_ISA 2
#include <type_traits>

#include "lumek/quant/quant_deps.h"
#include "quant_probe.h"
#include "lumek/search/pool.h"
#include "lumek/simd/isa_begin.h"
#include "lumek/quant/fp32_quantizer-inl.h"
#include "lumek/simd/fastscan-inl.h"
#include "quant_probe-inl.h"
#include "lumek/simd/isa_end.h"
