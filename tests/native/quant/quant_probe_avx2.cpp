// Quantizer probes compiled for the avx2 level.
#define LUMEK_ISA 1
#include <type_traits>

#include "lumek/quant/quant_deps.h"
#include "quant_probe.h"
#include "lumek/search/pool.h"
#include "lumek/quant/isa_begin.h"
#include "lumek/quant/fp32_quantizer.h"
#include "quant_probe_impl.h"
#include "lumek/quant/isa_end.h"
