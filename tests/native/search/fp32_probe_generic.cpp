#define LUMEK_ISA 0
#include "lumek/search/search_deps.h"
#include "lumek/simd/isa_begin.h"
#include "lumek/quant/fp32_quantizer-inl.h"
#include "fp32_probe.h"
#include "lumek/simd/isa_end.h"

// Out-of-line entry for the test, outside the per-level namespace.
void fp32_probe_generic(bool ip, bool bytes, const float* query, const float* vecs, int dim, float* single, float* batch) {
  lumek::generic::fp32_probe(ip, bytes, query, vecs, dim, single, batch);
}
