// Test hook compiled once per instruction-set level: the FP32 quantizer's distance between a
// query and one stored vector, through train / prepare_query / distance.
#pragma once

namespace lumek {
inline namespace LUMEK_NS {

inline float fp32_probe(bool ip, const float* query, const float* vec, int dim) {
  auto run = [&](auto quant) {
    quant.train(vec, 1);
    return quant.prepare_query(query).distance(0);
  };
  return ip ? run(FP32Quantizer<IP>(dim)) : run(FP32Quantizer<L2>(dim));
}

}  // namespace LUMEK_NS
}  // namespace lumek
