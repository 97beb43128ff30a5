// Float kernels compiled for the avx2 level.
#define LUMEK_ISA 1
#include "lumek/simd/distance.h"
#include "lumek/simd/isa_begin.h"
#include "lumek/simd/fastscan-inl.h"
#include "lumek/simd/fastscan_table-inl.h"
#include "lumek/simd/distance-inl.h"
#include "lumek/simd/isa_end.h"
