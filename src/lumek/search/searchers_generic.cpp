// The searchers compiled for the generic instruction-set level.
#define LUMEK_ISA 0
#include "lumek/search/search_deps.h"
#include "lumek/quant/isa_begin.h"
#include "lumek/quant/fp32_quantizer.h"
#include "lumek/quant/sq4_quantizer.h"
#include "lumek/quant/sq8_quantizer.h"
#include "lumek/quant/sq8s_quantizer.h"
#include "lumek/search/searcher.h"
#include "lumek/search/searcher_factory.h"
#include "lumek/quant/isa_end.h"
