// Full-precision float distance kernels. Every instruction-set level sums in one fixed order
// (eight lane accumulators, a four-lane fold, a pairwise reduction, a scalar tail), so all
// levels return bit-identical values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumek/simd/isa.h"

namespace lumek {

using DistFn = float (*)(const float*, const float*, int);
// Distances from one query to `count` consecutive vectors of `dim` floats, each pair summed
// exactly as the single-pair kernel sums it.
using DistManyFn = void (*)(const float* query, const float* base, int count, int dim, float* out);
// Distances from each of `nq` consecutive queries to `count` consecutive vectors:
// out[i * count + j] for query i and vector j, each pair summed like the single-pair kernel.
using DistBlockFn = void (*)(const float* queries, int nq, const float* base, int count, int dim, float* out);
// The same two forms for vectors (and queries) at arbitrary addresses.
using DistGatherFn = void (*)(const float* query, const float* const* vectors, int count, int dim, float* out);
using DistTileFn = void (*)(const float* const* queries, int nq, const float* const* vectors, int count, int dim,
                            float* out);
// Byte rows at codes + id * stride, bytes read as unsigned: for query row q_ids[i] and vector
// row v_ids[j], out[i * count + j] = float(scale * dot + bias[q_ids[i]] + bias[v_ids[j]]) where
// dot is the sum of the dim byte products. Exact integer arithmetic rounded once, so every
// level returns the same values; dim * 255 * 255 must stay below 2^31 (dim up to kByteTileMaxDim).
constexpr int kByteTileMaxDim = 33025;
using ByteTileFn = void (*)(const uint8_t* codes, size_t stride, const int32_t* bias, int scale, const int* q_ids,
                            int nq, const int* v_ids, int count, int dim, float* out);

// Fast-scan sums of one group of 16 4-bit codes against a byte table (see fastscan-inl.h).
using FastScanFn = void (*)(const uint8_t* codes, const uint8_t* table, int nsub, uint16_t* out);
// A fast-scan query's byte table and its scale and bias (see fastscan_table-inl.h).
using FastScanTableFn = void (*)(const float* query, const float* by_dim, int dsub, int nsub, int nsub_pad, const int* starts,
                                 float factor, const float* lows, const float* highs, uint8_t* bytes, float* scale,
                                 float* bias);

struct KernelTable {
  Isa isa;
  DistFn l2;       // sum of (a - b)^2
  DistFn ip;       // sum of a * b
  DistFn inv_ip;   // -(sum of a * b)
  DistManyFn l2_many;
  DistManyFn inv_ip_many;
  DistBlockFn l2_block;
  DistBlockFn inv_ip_block;
  DistGatherFn l2_gather;
  DistGatherFn inv_ip_gather;
  DistTileFn l2_tile;
  DistTileFn inv_ip_tile;
  ByteTileFn byte_tile;
  FastScanFn fastscan_group;
  FastScanTableFn fastscan_table;
};

const KernelTable& kernel_table(Isa isa);
// The table of the active level, looked up once by each caller that stores its kernels.
inline const KernelTable& kernels() { return kernel_table(active_isa()); }

float L2SqrRef(const float* a, const float* b, int n);
float IPRef(const float* a, const float* b, int n);
float InvIPRef(const float* a, const float* b, int n);

}  // namespace lumek
