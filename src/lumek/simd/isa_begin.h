// Opens the instruction-set region of a per-level translation unit. Define LUMEK_ISA to 0
// (portable), 1 (AVX2+FMA) or 2 (AVX-512) and include every plain header first; headers
// included after this one are compiled for that level and live in the inline namespace
// lumek::LUMEK_NS, so the three copies never collide at link time.
#ifndef LUMEK_ISA
#error "define LUMEK_ISA before including isa_begin.h"
#endif
// GCC 12 reports its own _mm512_undefined_* placeholders as (maybe-)uninitialized inside target
// regions (fixed in GCC 13); silence that one false positive for the region only.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define LUMEK_ISA_DIAG_PUSHED 1
#endif
#include <immintrin.h>

// Clang has no target pragma; it attaches the same target attribute to every function the
// region declares.
#if LUMEK_ISA == 2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma,bmi,bmi2,popcnt,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma,bmi,bmi2,popcnt,f16c")
#endif
#define LUMEK_NS avx512
#elif LUMEK_ISA == 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,bmi,bmi2,popcnt,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,bmi,bmi2,popcnt,f16c")
#endif
#define LUMEK_NS avx2
#else
#define LUMEK_NS generic
#endif
