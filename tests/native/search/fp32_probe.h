// Test hook compiled once per instruction-set level: the FP32 quantizer's distances from a
// query to four stored vectors, one at a time (single[0..4)), as a batch of four (batch[0..4))
// and of the last three (batch[4..7)); with bytes, from the store that keeps them as bytes.
#pragma once

namespace lumek {
inline namespace LUMEK_NS {

inline void fp32_probe(bool ip, bool bytes, const float* query, const float* vecs, int dim, float* single, float* batch) {
  auto run = [&](auto quant) {
    quant.train(vecs, 4);
    const auto pq = quant.prepare_query(query);
    static_assert(decltype(pq)::kBatch == 4);
    const int ids[4] = {2, 0, 3, 1};
    for (int t = 0; t < 4; ++t) single[t] = pq.distance(ids[t]);
    pq.template distances<4>(ids, batch);
    pq.template distances<3>(ids + 1, batch + 4);
  };
  if (bytes && ip)
    run(FP32Quantizer<IP, uint8_t>(dim));
  else if (bytes)
    run(FP32Quantizer<L2, uint8_t>(dim));
  else if (ip)
    run(FP32Quantizer<IP>(dim));
  else
    run(FP32Quantizer<L2>(dim));
}

}  // namespace LUMEK_NS
}  // namespace lumek
