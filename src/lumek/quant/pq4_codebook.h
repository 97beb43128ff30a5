// The codebook of the fast-scan level. A vector x is coded as a coarse centroid c (one of up to
// 256, k-means on a sample) plus its residual r = x - c, cut into sub-spaces of at most `dsub`
// consecutive dimensions (zero-padded to dsub) with 16 centroids each: one nibble per
// sub-space. Sub-spaces are dsub wide (the last one may be narrower) unless, with the width left
// to training, narrower ones where the residuals vary most and wider ones where they vary least
// code the data better: where a few dimensions carry most of the variance (the centre of a
// digit image), 16 centroids over fewer of them resolve the distances that matter finer.
// Dimensions that hold one value in every row (an image's blank border) are left out of the
// sub-spaces: they add the same to every distance and leave no residual to code.
// On clustered data the coarse step takes out where a vector lies, so the 4-bit codes spend
// their resolution on the small differences between near neighbours; on data without such
// clusters one centroid codes better, so the count is chosen on held-out rows.
//
// Estimated distances, with r' the coded residual:
//   L2: |q - c - r'|^2 = |q - c|^2 + (|r'|^2 + 2 <c, r'>) - 2 <q, r'>
//   IP: -<q, c + r'>    = -<q, c>   + 0                    - <q, r'>
// The first term is the coarse centroid's own (coarse_term), the second is stored
// per vector ("extra"), the third is a sum over the sub-spaces of a per-query byte table (exact
// in 16 bits for up to 256 sub-spaces). Under IP on rows of about one length (embeddings scaled
// to unit length, say), the stored term is (|x'|^2 - |x|^2) / 2 instead of 0, for x' = c + r'
// and the exact |x|: the estimate is then (|q - x'|^2 - |q|^2 - |x|^2) / 2, whose error
// <q - x', e> - |e|^2 / 2 (e = x - x') shrinks with x's distance from the query, where that of
// -<q, x'> is <q, e> however near x is. On rows of very different lengths a query's best
// products lie far from it, and the plain form is kept. The byte table comes from the active
// level's kernel, and every level builds it identically, so every level returns identical
// distances.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lumek/common/memory.h"
#include "lumek/common/metric.h"

namespace lumek {

class PQ4Codebook {
 public:
  static constexpr int kCentroids = 16;
  // Sub-spaces are padded to a multiple of this (zero codes, zero table rows): the octet one
  // 512-bit code load covers; the byte table sums up to kMaxSubspaces rows.
  static constexpr int kSubspaceAlign = 8;
  // n sub-spaces padded to a whole number of kSubspaceAlign, as codes store them.
  static int padded_count(int n) { return (n + kSubspaceAlign - 1) / kSubspaceAlign * kSubspaceAlign; }
  static constexpr int kMaxSubspaces = 256;
  static constexpr int kMaxCoarse = 256;
  // Uneven sub-spaces are at most twice the even width, and at most this wide.
  static constexpr int kMaxGroupWidth = 32;
  // k-means sample and rounds of the training.
  static constexpr int64_t kTrainRows = 65536;
  static constexpr int kTrainIters = 12;

  PQ4Codebook() = default;
  // The layout for d dimensions: sub-spaces of dsub dimensions (0 = automatic: the smallest
  // dsub >= 1 that keeps the count within kMaxSubspaces until train() widens it to suit the
  // data, so the layout is final only after training). Throws std::invalid_argument for a dsub
  // that leaves more than kMaxSubspaces sub-spaces.
  PQ4Codebook(int d, int dsub, Metric metric);

  // Asks train() for exactly n sub-spaces (at most the live dimensions; 0, the default, chooses
  // the width from the data): consecutive dimensions cut to hold about equal shares of the
  // residuals' variance, each at most ceil(live / n) wide. Fewer sub-spaces mean smaller node
  // blocks and a shorter scan per neighbour for coarser estimates; where the walk waits on memory
  // more than it computes, that can pay. Throws std::invalid_argument for n past kMaxSubspaces or
  // one that needs sub-spaces wider than kMaxGroupWidth.
  void set_subspace_count(int n);
  // Throws std::invalid_argument unless codes of d dimensions can take n sub-spaces as
  // set_subspace_count asks (0 always can).
  static void check_subspace_count(int d, int n);

  int dim() const { return dim_; }
  // The widest sub-space (every sub-space's stride in the codebooks).
  int dsub() const { return dsub_; }
  // Sub-space m covers live dimensions starts()[m] .. starts()[m + 1] - 1 (subspaces() + 1
  // entries).
  const std::vector<int>& starts() const { return starts_; }
  // The dimensions the sub-spaces cover: after training, those that vary across the data.
  int live_dim() const { return static_cast<int>(live_.size()); }
  // Sub-spaces holding data, and the padded count the tables and codes are laid out for.
  int subspaces() const { return nsub_; }
  int padded_subspaces() const { return nsub_pad_; }
  // The coarse centroids training chose (0 before training).
  int coarse_count() const { return ncoarse_; }
  // The bytes its centroids and tables take.
  size_t memory_bytes() const;

  // Coarse centroids and residual codebooks from at most kTrainRows rows of data (n rows of
  // dim floats).
  void train(const float* data, int64_t n, uint32_t seed);

  // Sets sub-space m's nibble of code j (0..15) in a group of 16 codes laid out for
  // fastscan_group: byte 64 (m / 8) + 16 (m % 4) + j, its low half for m % 8 < 4, else its high.
  static void put_nibble(uint8_t* group_nibbles, int m, int j, uint8_t code) {
    uint8_t& b = group_nibbles[64 * (m / 8) + 16 * (m % 4) + j];
    b = static_cast<uint8_t>(b | (m % 8 < 4 ? code : code << 4));
  }

  // What a vector is stored as.
  struct Code {
    uint8_t* nibbles;  // one byte 0..15 per padded sub-space
    uint8_t* coarse;   // the coarse centroid
    float* extra;      // the stored term of the estimate
    float* centred;    // the stored term of the centred estimate (below)
  };
  // Codes of the n rows: row i's nibbles at out.nibbles + i * padded_subspaces(), its coarse
  // centroid at out.coarse[i], its stored terms at out.extra[i] and out.centred[i].
  void encode(const float* data, int64_t n, const Code& out) const;

  // A query's table: bytes[m * 16 + c] for centroid c of padded sub-space m (rows beyond the
  // data hold zeros). The estimate of a stored vector is coarse_term(query, its centroid) + its
  // extra + scale * (sum of its bytes) + bias.
  struct Table {
    float scale = 1.0f;
    float bias = 0.0f;
  };
  Table query_table(const float* query, uint8_t* bytes) const;
  // The table of the query centred on coarse centroid j, for vectors coded against that centroid:
  // their residual terms span less than the whole query's (on clustered data, a small fraction),
  // so its bytes resolve them finer. The estimate of such a vector is coarse_term(query, j) + its
  // centred term + scale * (sum of its bytes in this table) + bias:
  //   L2: |q - c|^2 + |r'|^2 - 2 <q - c, r'>      IP: -<q, c> - <c, r'> - <q - c, r'>
  // (under IP on rows of about one length, plus (|x'|^2 - |x|^2) / 2 in the centred term).
  Table centred_table(const float* query, int j, uint8_t* bytes) const;
  // Coarse centroid j's dim() values.
  const float* coarse_centroid(int j) const { return coarse_.data() + static_cast<size_t>(j) * static_cast<size_t>(dim_); }
  // The coarse term of centroid j: |q - c_j|^2 under L2, -<q, c_j> under IP.
  float coarse_term(const float* query, int j) const;
  // Every coarse centroid's term at once, out[j] for centroid j (as coarse_term gives it).
  void coarse_terms(const float* query, float* out) const;

  // The coarse centroids' own 4-bit codes (with several of them), which rank the centroids for a
  // query in one fast-scan pass: the query's cell is then the best of the few ranked first, by
  // their exact terms, instead of an exact term for every centroid on every query. Groups of 16
  // centroids in the layout of fastscan_group over coarse_code_subspaces() sub-spaces (a multiple
  // of 8); centroid j's rank estimate is coarse_code_terms()[j] + scale * (sum of its bytes in
  // coarse_code_table()) + bias, which differs from its coarse term by one constant per query
  // (|q - mean|^2 under L2, -<q, mean> under IP) and the codes' error. Terms past the last
  // centroid are +inf.
  int coarse_code_subspaces() const { return coarse_code_nsub_pad_; }
  int coarse_code_groups() const { return (ncoarse_ + 15) / 16; }
  const uint8_t* coarse_code_group(int g) const {
    return coarse_codes_.data() + static_cast<size_t>(g) * 8 * static_cast<size_t>(coarse_code_nsub_pad_);
  }
  const float* coarse_code_terms() const { return coarse_code_terms_.data(); }
  // Writes coarse_code_subspaces() rows of 16 bytes to bytes (64-byte aligned).
  Table coarse_code_table(const float* query, uint8_t* bytes) const;

 private:
  // Coarse centroids (ncoarse x dim) fitted on count rows, and the rows' residuals to them.
  void fit_coarse(const float* rows, int64_t count, int ncoarse, int iters, uint32_t seed, std::vector<float>& coarse,
                  std::vector<float>& resid) const;
  // Residuals of count rows to their nearest of the coarse centroids.
  void residuals_to_nearest(const float* rows, int64_t count, const std::vector<float>& coarse,
                            std::vector<float>& resid) const;
  // Sub-space codebooks at the current width fitted on count residuals.
  void fit_books(const float* resid, int64_t count, int iters, uint32_t seed, std::vector<float>& centroids) const;
  // Summed squared error of coding count residuals with those codebooks.
  double books_error(const float* resid, int64_t count, const std::vector<float>& centroids) const;
  // The coarse count, at most the cost cap, that codes held-out rows of the (randomly ordered)
  // sample best: on data without tight clusters, few coarse centroids leave residuals that
  // the sub-space codebooks fit better than many.
  int choose_coarse_count(const float* sample, int64_t count, uint32_t seed) const;
  // Sets the widest sub-space width (from the narrowest allowed up) that codes held-out rows of
  // the sample about as well per code byte as the narrowest and ranks their near neighbours
  // almost as well, then tries uneven ones at that count (choose_grouping).
  void choose_width(const float* sample, int64_t count, uint32_t seed);
  // Sets the sub-spaces set_subspace_count asked for, cut by the residual variance of the
  // sample's fit rows.
  void take_subspace_count(const float* sample, int64_t count, uint32_t seed);
  // Takes sub-spaces of uneven widths (grouped_starts) instead of the even ones set when they
  // code the held_out residuals check_resid better by a margin than even_error, the even ones'
  // error; resid holds the fit_rows residuals both are fitted on.
  void choose_grouping(const std::vector<float>& resid, int64_t fit_rows, const std::vector<float>& check_resid,
                       int64_t held_out, double even_error, uint32_t seed);
  // Even sub-spaces of dsub dimensions (the last may be narrower).
  void set_width(int dsub);
  // Sub-spaces at starts (over the live dimensions), at most dsub wide.
  void set_starts(std::vector<int> starts, int dsub);
  // Keeps in live_ the dimensions that take more than one value over the n rows.
  void find_live_dims(const float* data, int64_t n);
  // Fills live_runs_ from live_.
  void find_live_runs();
  // The query's values in the live dimensions, minus those of centre unless it is null: query
  // itself when nothing is to be subtracted and every dimension is live, else a per-thread copy
  // valid until the next call on this thread.
  const float* live_query(const float* query, const float* centre) const;
  // The byte table of a query given in the live dimensions.
  Table live_table(const float* live, uint8_t* bytes) const;
  // Sets coarse_mean_ from coarse_.
  void find_coarse_mean();
  // Fits and writes the coarse centroids' own codes (with more than one centroid).
  void fit_coarse_codes(uint32_t seed);

  int dim_ = 0;
  int dsub_ = 0;
  int nsub_ = 0;
  int nsub_pad_ = 0;
  std::vector<int> starts_;  // where each sub-space begins in the live dimensions, then live_dim()
  bool auto_width_ = false;
  int subspace_count_ = 0;  // set_subspace_count's n (0: automatic)
  int coarse_cap_ = 0;  // the most coarse centroids a query's table may cost, from the width
  int ncoarse_ = 0;     // the count chosen, at most the cap
  Metric metric_ = L2;
  // IP on rows of about one length: the stored terms carry (|x'|^2 - |x|^2) / 2 (see the top).
  bool ip_by_l2_ = false;
  std::vector<int> live_;  // the dimensions the sub-spaces cover, ascending
  // The same as (first, count) runs of consecutive dimensions: a query is cut from a few runs
  // (one per image row of pixels, say) rather than gathered one value at a time.
  std::vector<std::pair<int, int>> live_runs_;
  std::vector<float> coarse_;     // [j][dim]
  std::vector<float> coarse_mean_;  // the coarse centroids' mean
  // The coarse centroids' codes: sub-spaces of coarse_code_dsub_ dimensions of c - mean, their
  // codebooks dimension-major ([m][t][c]), the packed groups and the stored terms.
  int coarse_code_dsub_ = 0;
  int coarse_code_nsub_ = 0;
  int coarse_code_nsub_pad_ = 0;
  std::vector<int> coarse_code_starts_;
  std::vector<float> coarse_code_by_dim_;
  std::vector<uint8_t, align_alloc<uint8_t>> coarse_codes_;
  std::vector<float> coarse_code_terms_;
  std::vector<float> centroids_;  // [m][c][dsub], zero past a sub-space's width
  std::vector<float> by_dim_;     // the same, [m][dsub][c], for the query tables
  std::vector<float> row_lows_, row_highs_;  // with dsub 1: each sub-space's least and largest centroid
};

}  // namespace lumek
