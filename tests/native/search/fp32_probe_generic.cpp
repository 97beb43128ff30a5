#define LUMEK_ISA 0
#include "lumek/search/search_deps.h"
#include "lumek/quant/isa_begin.h"
#include "lumek/quant/fp32_quantizer.h"
#include "fp32_probe.h"
#include "lumek/quant/isa_end.h"

// Out-of-line entry for the test, outside the per-level namespace.
float fp32_probe_generic(bool ip, const float* query, const float* vec, int dim) { return lumek::generic::fp32_probe(ip, query, vec, dim); }
