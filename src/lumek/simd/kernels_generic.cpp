// Float kernels compiled for the generic level.
#define LUMEK_ISA 0
#include "lumek/simd/distance.h"
#include "lumek/simd/isa_begin.h"
#include "lumek/simd/fastscan-inl.h"
#include "lumek/simd/fastscan_table-inl.h"
#include "lumek/simd/distance-inl.h"
#include "lumek/simd/isa_end.h"
