// Float kernels compiled for the avx512 level.
#define LUMEK_ISA 2
#include "lumek/quant/distance.h"
#include "lumek/quant/isa_begin.h"
#include "lumek/quant/distance_impl.h"
#include "lumek/quant/isa_end.h"
