// Every plain and standard header that the hot search headers (searcher-inl.h, the quantizers, the
// per-level factory) rely on. A per-level translation unit includes this first, then
// lumek/simd/isa_begin.h, then the hot headers, then lumek/simd/isa_end.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/log.h"
#include "lumek/common/metric.h"
#include "lumek/common/parallel.h"
#include "lumek/common/random.h"
#include "lumek/common/timer.h"
#include "lumek/graph/graph.h"
#include "lumek/graph/walk_order.h"
#include "lumek/simd/isa.h"
#include "lumek/common/memory.h"
#include "lumek/common/byte_values.h"
#include "lumek/quant/pq4_blocks.h"
#include "lumek/quant/pq4_codebook.h"
#include "lumek/quant/quant_deps.h"
#include "lumek/search/free_slots.h"
#include "lumek/search/sub_cells.h"
#include "lumek/search/pool.h"
#include "lumek/search/epoch_set.h"
#include "lumek/search/prefetch_tuning.h"
#include "lumek/search/entry_points.h"
#include "lumek/search/searcher_base.h"
#include "lumek/search/living_index.h"
