// Body of one level's probe table; included between isa_begin.h and isa_end.h.
#include "lumek/quant/sq4_quantizer-inl.h"
#include "lumek/quant/sq8_quantizer-inl.h"
#include "lumek/quant/sq8s_quantizer-inl.h"

namespace quant_probe {
// A separate namespace per level keeps same-named templates from being merged by the linker across
// instruction sets. It is also how quant_probe.cpp names each level's ops().
inline namespace LUMEK_NS {

// Chosen when PQ has no kBatch member; the specialization below wins when PQ::kBatch is a valid
// expression.
template <class PQ, class = void>
struct has_batch : std::false_type {};
template <class PQ>
struct has_batch<PQ, std::void_t<decltype(PQ::kBatch)>> : std::true_type {};

// Distances of ids [0, n) through distances<N>: batches of 4, then one batch of the rest.
template <class PQ>
std::vector<double> batched(const PQ& pq, int n) {
  static_assert(PQ::kBatch == 4, "the probe walks batches of four");
  std::vector<int> ids(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ids[i] = i;
  // Keeps the query's own distance type, with four spare entries; values widen to double only in
  // the returned copy of the first n.
  std::vector<typename std::remove_reference_t<decltype(pq.distance(0))>> d(static_cast<size_t>(n) + 4);
  int i = 0;
  // With n = 7 this runs once, leaves i = 4, and distances<3> takes the rest; with n = 8 no
  // remainder call runs.
  for (; i + 4 <= n; i += 4) pq.template distances<4>(ids.data() + i, d.data() + i);
  if (n - i == 3) pq.template distances<3>(ids.data() + i, d.data() + i);
  if (n - i == 2) pq.template distances<2>(ids.data() + i, d.data() + i);
  if (n - i == 1) pq.template distances<1>(ids.data() + i, d.data() + i);
  return std::vector<double>(d.begin(), d.begin() + n);
}

// Copies what tests compare out of a trained quantizer, so the result outlives q. The caller must
// have trained q on the same n vectors.
template <class Q>
void inspect(const Q& q, int n, const float* query, const FakePool* pool, int count, Trained& out) {
  out.dim_align = q.dim_align;
  out.code_size = q.code_size;
  const size_t used = static_cast<size_t>(n) * static_cast<size_t>(q.code_size);
  // An empty store counts as one byte, so it still spans one block. With used = 100 the block is
  // 2097152 bytes and the tail copied below is 2097052, which relies on the store being allocated
  // in whole blocks.
  const size_t block = lumek::round_up(used == 0 ? 1 : used, lumek::kHugeBlock);
  const char* codes = q.codes.get();
  out.store_aligned = reinterpret_cast<uintptr_t>(codes) % lumek::kHugeBlock == 0;
  out.codes.assign(codes, codes + used);
  out.store_tail.assign(codes + used, codes + block);
  auto pq = q.prepare_query(query);
  for (int u = 0; u < n; ++u) {
    pq.prefetch(u, 2);
    out.dist.push_back(static_cast<double>(pq.distance(u)));
  }
  pq.prefetch(-1, 2);  // the empty-slot value must be harmless
  // if constexpr discards the call for queries without kBatch, where batched() would not compile.
  if constexpr (has_batch<typename Q::PreparedQuery>::value) out.dist_batched = batched(pq, n);
  if (pool != nullptr) {
    // Prefilled so that a slot reorder() leaves unwritten still shows 12345.
    out.reordered.assign(static_cast<size_t>(count), 12345);
    q.reorder(*pool, query, out.reordered.data(), count);
  }
}

// Any kind other than kSQ8 and kSQ8S falls through to SQ4. Fields that belong to another kind keep
// their defaults from Trained.
template <lumek::Metric M>
Trained train_metric(int kind, const float* base, int n, int dim, const float* query, const FakePool* pool, int count) {
  Trained out;
  if (kind == kSQ8) {
    lumek::SQ8Quantizer<M> q(dim);
    q.train(base, n);
    out.upper.assign(q.upper.begin(), q.upper.end());
    out.lower.assign(q.lower.begin(), q.lower.end());
    out.span.assign(q.span.begin(), q.span.end());
    inspect(q, n, query, pool, count, out);
  } else if (kind == kSQ8S) {
    lumek::SQ8SymmetricQuantizer<M> q(dim);
    q.train(base, n);
    out.abs_max = q.abs_max;
    // Prepared only to copy its code buffer; inspect() prepares the query again for the distances.
    auto pq = q.prepare_query(query);
    out.query_code.assign(pq.code(), pq.code() + q.code_size);
    inspect(q, n, query, pool, count, out);
  } else {
    lumek::SQ4Quantizer<M, lumek::FP32Quantizer<M>> q(dim);
    q.train(base, n);
    out.upper = {q.upper};
    out.lower = {q.lower};
    out.span = {q.span};
    auto pq = q.prepare_query(query);
    // For IP the prepared query holds signed bytes: even dimensions, then odd ones.
    out.query_code.assign(pq.code(), pq.code() + q.code_size * (M == lumek::IP ? 2 : 1));
    inspect(q, n, query, pool, count, out);
  }
  return out;
}

// Turns the run-time metric into a template argument; any value other than IP is taken as L2.
inline Trained train(int kind, int metric, const float* base, int n, int dim, const float* query, const FakePool* pool,
                     int count) {
  return metric == lumek::IP ? train_metric<lumek::IP>(kind, base, n, dim, query, pool, count)
                             : train_metric<lumek::L2>(kind, base, n, dim, query, pool, count);
}

inline int l2sqr_sq4(const uint8_t* a, const uint8_t* b, int d) { return lumek::L2SqrSQ4(a, b, d); }

inline int sq8s_distance(int metric, const int8_t* a, const int8_t* b, int dim_align) {
  return metric == lumek::IP ? lumek::sq8s_distance<lumek::IP>(a, b, dim_align)
                             : lumek::sq8s_distance<lumek::L2>(a, b, dim_align);
}

// Both roundings are separate instantiations, so the flag is resolved here once per call and not
// per element.
inline void sq8s_encode(bool divide, const float* x, int n, float s, int8_t* out) {
  if (divide) {
    lumek::sq8s_encode<true>(x, n, s, out);
  } else {
    lumek::sq8s_encode<false>(x, n, s, out);
  }
}

// Entries are positional and must follow the field order of LevelOps. The two ip_sq4_many entries
// have the same signature, so swapping them would still compile.
const LevelOps* ops() {
  static const LevelOps table = {train,       l2sqr_sq4,           lumek::l2sqr_sq4_many<3>, sq8s_distance,
                                 sq8s_encode, lumek::sq8s_abs_max, lumek::ip_sq4_many<1>,    lumek::ip_sq4_many<3>,
                                 lumek::fastscan_group};
  return &table;
}

}  // namespace LUMEK_NS
}  // namespace quant_probe
