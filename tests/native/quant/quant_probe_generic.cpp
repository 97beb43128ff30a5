// Quantizer probes compiled for the generic level.
#define LUMEK_ISA 0
#include "lumek/quant/quant_deps.h"
#include "quant_probe.h"
#if __has_include("lumek/search/pool.h")
#include "lumek/search/pool.h"
#endif
#include "lumek/quant/isa_begin.h"
#if __has_include("lumek/quant/fp32_quantizer.h")
#include "lumek/quant/fp32_quantizer.h"
#endif
#include "quant_probe_impl.h"
#include "lumek/quant/isa_end.h"
