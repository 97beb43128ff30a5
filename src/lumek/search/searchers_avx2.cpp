// The searchers compiled for the avx2 instruction-set level.
#define LUMEK_ISA 1
#include "lumek/search/search_deps.h"
#include "lumek/simd/isa_begin.h"
#include "lumek/quant/fp32_quantizer-inl.h"
#include "lumek/quant/sq4_quantizer-inl.h"
#include "lumek/quant/sq8_quantizer-inl.h"
#include "lumek/quant/sq8s_quantizer-inl.h"
#include "lumek/simd/fastscan-inl.h"
#include "lumek/search/searcher-inl.h"
#include "lumek/search/fastscan_searcher-inl.h"
#include "lumek/search/searcher_factory-inl.h"
#include "lumek/search/living_index-inl.h"
#include "lumek/simd/isa_end.h"
