#include "lumek/quant/pq4_codebook.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <random>

#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/kmeans.h"
#include "lumek/common/parallel.h"
#include "lumek/common/random.h"
#include "lumek/simd/distance.h"

namespace lumek {

namespace {

// The coarse table costs a full distance per centroid on every query: keep it near this many
// multiply-adds.
constexpr int64_t kCoarseWork = 32768;
constexpr int64_t kCoarseRowsPerCentroid = 64;
// Choosing the coarse count: rows each candidate is fitted on and judged on, its k-means rounds,
// and the factor by which a larger count must cut the coding error to be taken.
constexpr int64_t kSelectFitRows = 8192;
constexpr int64_t kSelectHeldOut = 4096;
constexpr int kSelectIters = 8;
constexpr double kSelectMargin = 0.98;
// Past kCheapCells coarse centroids a larger count must cut the error by far more: on data without
// tight clusters a walk meets many cells, each a centroid term to compute, and starts from a
// smaller one. GPT-2's token vectors projected on 100 axes took 256 cells for a 4% cut against
// 64; with 64, 1.15-1.19x the queries per second at ef 16-128 and recall 0.901 / 0.949 / 0.977
// against 0.886 / 0.941 / 0.974 at ef 16 / 32 / 64 (NSG M32). Tight clusters cut it many times
// over (256 clusters of 100,000 x 128: to a twentieth), and more clusters than cells still cut
// it by a good part (1,000 clusters of 1,000,000 x 128: 256 cells to 0.82 of 64's error, which
// with sub-cells took recall@10 at ef 16 / 64 / 128 from 0.44 / 0.79 / 0.92 to 0.52 / 0.87 / 0.96,
// at 2.7x / 2.0x / 1.7x the queries per second, HNSW M16).
constexpr int kCheapCells = 64;
constexpr double kManyCellsMargin = 0.9;
// Choosing the sub-space width: the widest tried, and how much faster than the code shrinks its
// coding error may grow (1 = in proportion).
constexpr int kMaxAutoWidth = 16;
constexpr double kWidthGrowth = 1.25;
// Widening must also keep the codes ranking a row's near neighbours: kProbeRows held-out rows
// (probes) each rank their kProbeNeighbours nearest fit rows by estimate, and a true 10 nearest
// counts when its estimate is among the first kProbeRank; a width is taken only while it keeps
// all but kRankingSlack of what the narrowest keeps. Where 16 centroids resolve little of a
// sub-space, the coding error nears the residual variance and hardly grows with the width, so
// the error alone widened 49,257 GPT-2 token embeddings (768 dimensions, near neighbours within
// a fraction of a percent of each other) to 16, where recall@10 at ef 256 was 0.61 (NSG M32). The
// share kept is 0.97 at width 3 and 0.92 at 4: width 3 reaches 0.965. On MNIST, the clustered set
// and sentence embeddings the error stops the widening first.
constexpr int kProbeRows = 128;
constexpr int kProbeNeighbours = 200;
constexpr int kProbeRank = 20;
constexpr double kRankingSlack = 0.05;
// Sub-spaces of the coarse centroids' own codes at most.
constexpr int kCoarseCodeSubspaces = 32;
// IP estimates take the distance form (see the header) on rows whose lengths' standard deviation
// is at most this fraction of their mean. Measured on sentence embeddings scaled to lengths
// spread by 3%, 10% and 30%: that form found more of the true best products at 3% and 10% and
// fewer at 30%; on MNIST's pixel rows (19%), a few fewer.
constexpr double kEvenLengths = 0.15;

// The standard deviation of the lengths of count rows (dim floats each) over their mean (0 for
// rows of length 0).
double length_spread(const float* x, int64_t count, int dim) {
  double sum = 0.0, square = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    double length = 0.0;
    for (int t = 0; t < dim; ++t) length += static_cast<double>(x[i * dim + t]) * x[i * dim + t];
    length = std::sqrt(length);
    sum += length, square += length * length;
  }
  const double mean = sum / static_cast<double>(count);
  if (!(mean > 0.0)) return 0.0;
  return std::sqrt(std::max(0.0, square / static_cast<double>(count) - mean * mean)) / mean;
}

// The columns of sub-space m (starts[m] .. starts[m + 1] - 1) of count rows at x (dim floats
// each), zero-padded to dsub.
void gather_subspace(const float* x, int64_t count, int dim, int dsub, const std::vector<int>& starts, int m, float* out) {
  const int first = starts[static_cast<size_t>(m)], width = starts[static_cast<size_t>(m) + 1] - first;
  for (int64_t i = 0; i < count; ++i) {
    const float* src = x + i * dim + first;
    float* dst = out + i * dsub;
    for (int t = 0; t < dsub; ++t) dst[t] = t < width ? src[t] : 0.0f;
  }
}

// Rows minus their coarse centroids, in the live dimensions only: row i's residual in live
// dimension k at out[i * live.size() + k].
void residuals(const float* x, int64_t count, int dim, const float* coarse, const int* assign, const std::vector<int>& live,
               float* out) {
  const int64_t nlive = static_cast<int64_t>(live.size());
  for (int64_t i = 0; i < count; ++i) {
    const float* c = coarse + static_cast<int64_t>(assign[i]) * dim;
    const float* row = x + i * dim;
    for (int64_t k = 0; k < nlive; ++k) out[i * nlive + k] = row[live[static_cast<size_t>(k)]] - c[live[static_cast<size_t>(k)]];
  }
}

// A sample of count rows split for the choices below: the rows candidates are fitted on (the
// head) and the rows after them they are judged on.
struct SampleSplit {
  int64_t fit_rows;
  int64_t held_out;
};
SampleSplit split_sample(int64_t count) {
  const int64_t held_out = std::min(kSelectHeldOut, count / 3);
  return {std::min(kSelectFitRows, count - held_out), held_out};
}

// Held-out rows of the sample with their nearest fit rows, found exactly, in the live dimensions:
// what ranking_kept scores a width's codebooks on.
struct NeighbourProbes {
  int count = 0;       // probes
  int neighbours = 0;  // nearest fit rows of each
  bool l2_form = true;  // ranked by squared distance (else by negated product)
  std::vector<float> probes;  // count rows of the live dimensions
  std::vector<float> fit;     // the fit rows, likewise
  std::vector<int> ids;       // probe i's nearest fit rows, nearest first, from i * neighbours
  std::vector<float> exact;   // their distances (or negated products), likewise
};

NeighbourProbes neighbour_probes(const float* sample, int64_t fit_rows, int64_t held_out, int dim, const std::vector<int>& live,
                                 bool l2_form) {
  NeighbourProbes p;
  p.count = static_cast<int>(std::min<int64_t>(kProbeRows, held_out));
  p.neighbours = static_cast<int>(std::min<int64_t>(kProbeNeighbours, fit_rows));
  p.l2_form = l2_form;
  const size_t nlive = live.size();
  auto live_rows = [&](const float* rows, int64_t n, std::vector<float>& out) {
    out.resize(static_cast<size_t>(n) * nlive);
    for (int64_t i = 0; i < n; ++i)
      for (size_t t = 0; t < nlive; ++t) out[static_cast<size_t>(i) * nlive + t] = rows[i * dim + live[t]];
  };
  live_rows(sample, fit_rows, p.fit);
  live_rows(sample + fit_rows * dim, p.count, p.probes);
  // The constant dimensions add the same to every distance (and product): ranking without them is the same.
  std::vector<float> all(static_cast<size_t>(p.count) * static_cast<size_t>(fit_rows));
  (l2_form ? kernels().l2_block : kernels().inv_ip_block)(p.probes.data(), p.count, p.fit.data(), static_cast<int>(fit_rows),
                                                         static_cast<int>(nlive), all.data());
  p.ids.resize(static_cast<size_t>(p.count) * static_cast<size_t>(p.neighbours));
  p.exact.resize(p.ids.size());
  std::vector<int> order(static_cast<size_t>(fit_rows));
  for (int i = 0; i < p.count; ++i) {
    const float* row = all.data() + static_cast<size_t>(i) * static_cast<size_t>(fit_rows);
    for (int64_t j = 0; j < fit_rows; ++j) order[static_cast<size_t>(j)] = static_cast<int>(j);
    std::partial_sort(order.begin(), order.begin() + p.neighbours, order.end(),
                      [row](int a, int b) { return row[a] < row[b] || (row[a] == row[b] && a < b); });
    for (int r = 0; r < p.neighbours; ++r) {
      const size_t at = static_cast<size_t>(i) * static_cast<size_t>(p.neighbours) + static_cast<size_t>(r);
      p.ids[at] = order[static_cast<size_t>(r)];
      p.exact[at] = row[order[static_cast<size_t>(r)]];
    }
  }
  return p;
}

// The share of the probes' true 10 nearest (fewer with fewer neighbours) whose estimates rank
// among their first kProbeRank neighbours, the fit rows coded with centroids (sub-spaces at
// starts, dsub apart in the books) from their residuals resid. A fit row x coded as x - e is
// estimated at |q - x|^2 + 2 <q - x, e> + |e|^2 (L2 form) or -<q, x> + <q, e>.
double ranking_kept(const NeighbourProbes& p, const float* resid, int64_t fit_rows, int dsub, const std::vector<int>& starts,
                    const std::vector<float>& centroids) {
  if (p.count == 0 || p.neighbours == 0) return 1.0;
  const int nlive = starts.back(), nsub = static_cast<int>(starts.size()) - 1;
  // Each fit row's coding error e, sub-space by sub-space.
  std::vector<float> error(static_cast<size_t>(fit_rows) * static_cast<size_t>(nlive), 0.0f);
  std::vector<float> sub(static_cast<size_t>(fit_rows) * static_cast<size_t>(dsub));
  std::vector<int> assign(static_cast<size_t>(fit_rows));
  for (int m = 0; m < nsub; ++m) {
    gather_subspace(resid, fit_rows, nlive, dsub, starts, m, sub.data());
    const float* book = centroids.data() + static_cast<size_t>(m) * PQ4Codebook::kCentroids * static_cast<size_t>(dsub);
    nearest_centroids(sub.data(), fit_rows, dsub, book, PQ4Codebook::kCentroids, assign.data(), nullptr);
    const int first = starts[static_cast<size_t>(m)], width = starts[static_cast<size_t>(m) + 1] - first;
    for (int64_t i = 0; i < fit_rows; ++i) {
      const float* c = book + static_cast<size_t>(assign[static_cast<size_t>(i)]) * static_cast<size_t>(dsub);
      for (int t = 0; t < width; ++t)
        error[static_cast<size_t>(i) * static_cast<size_t>(nlive) + static_cast<size_t>(first + t)] =
            sub[static_cast<size_t>(i) * static_cast<size_t>(dsub) + static_cast<size_t>(t)] - c[t];
    }
  }
  // Per row, <x, e> and |e|^2: a probe's estimate of it then takes one product, <q, e>.
  std::vector<double> xe(static_cast<size_t>(fit_rows)), ee(static_cast<size_t>(fit_rows));
  const KernelTable& k = kernels();
  for (int64_t i = 0; i < fit_rows; ++i) {
    const float* e = error.data() + static_cast<size_t>(i) * static_cast<size_t>(nlive);
    xe[static_cast<size_t>(i)] = k.ip(p.fit.data() + static_cast<size_t>(i) * static_cast<size_t>(nlive), e, nlive);
    ee[static_cast<size_t>(i)] = k.ip(e, e, nlive);
  }
  const int top = std::min(10, p.neighbours);
  std::vector<double> est(static_cast<size_t>(p.neighbours));
  int64_t kept = 0;
  for (int i = 0; i < p.count; ++i) {
    const float* q = p.probes.data() + static_cast<size_t>(i) * static_cast<size_t>(nlive);
    for (int r = 0; r < p.neighbours; ++r) {
      const size_t at = static_cast<size_t>(i) * static_cast<size_t>(p.neighbours) + static_cast<size_t>(r);
      const size_t row = static_cast<size_t>(p.ids[at]);
      const double qe = k.ip(q, error.data() + row * static_cast<size_t>(nlive), nlive);
      est[static_cast<size_t>(r)] = p.exact[at] + (p.l2_form ? 2.0 * (qe - xe[row]) + ee[row] : qe);
    }
    for (int r = 0; r < top; ++r) {
      int rank = 0;
      for (int l = 0; l < p.neighbours; ++l) rank += est[static_cast<size_t>(l)] < est[static_cast<size_t>(r)] ? 1 : 0;
      kept += rank < kProbeRank ? 1 : 0;
    }
  }
  return static_cast<double>(kept) / (static_cast<double>(top) * p.count);
}

// The variance of each of the `width` columns of count rows.
std::vector<double> column_variances(const float* rows, int64_t count, size_t width) {
  std::vector<double> sum(width, 0.0), square(width, 0.0), var(width);
  for (int64_t i = 0; i < count; ++i)
    for (size_t t = 0; t < width; ++t) {
      const double x = rows[static_cast<size_t>(i) * width + t];
      sum[t] += x, square[t] += x * x;
    }
  for (size_t t = 0; t < width; ++t) {
    const double mean = sum[t] / static_cast<double>(count);
    var[t] = std::max(0.0, square[t] / static_cast<double>(count) - mean * mean);
  }
  return var;
}

// Where even sub-spaces of dsub of d dimensions begin, then d.
std::vector<int> even_starts(int d, int dsub) {
  std::vector<int> starts;
  for (int first = 0; first < d; first += dsub) starts.push_back(first);
  starts.push_back(d);
  return starts;
}

// Where nsub sub-spaces of consecutive dimensions, at most dsub wide, begin (then the dimension
// count), cut so that each holds about the same share of the summed variances var: each
// takes dimensions while its sum stays within a bound, the least bound that leaves at most nsub
// of them, and the widest are halved until there are nsub.
std::vector<int> grouped_starts(const std::vector<double>& var, int nsub, int dsub) {
  const int d = static_cast<int>(var.size());
  auto cut = [&](double bound) {
    std::vector<int> starts{0};
    double sum = 0.0;
    for (int t = 0; t < d; ++t) {
      if (t > starts.back() && (t - starts.back() >= dsub || sum + var[static_cast<size_t>(t)] > bound)) {
        starts.push_back(t);
        sum = 0.0;
      }
      sum += var[static_cast<size_t>(t)];
    }
    starts.push_back(d);
    return starts;
  };
  double lo = 0.0, hi = 0.0;
  for (const double v : var) hi += v;
  for (int round = 0; round < 64; ++round) {
    const double mid = 0.5 * (lo + hi);
    if (static_cast<int>(cut(mid).size()) - 1 > nsub) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  std::vector<int> starts = cut(hi);
  while (static_cast<int>(starts.size()) - 1 < nsub) {
    size_t widest = 0;
    for (size_t m = 1; m + 1 < starts.size(); ++m)
      if (starts[m + 1] - starts[m] > starts[widest + 1] - starts[widest]) widest = m;
    if (starts[widest + 1] - starts[widest] < 2) break;
    starts.insert(starts.begin() + static_cast<ptrdiff_t>(widest) + 1, (starts[widest] + starts[widest + 1]) / 2);
  }
  return starts;
}

// Codebooks of 16 centroids for the sub-spaces at starts (at most dsub columns each, see
// grouped_starts) of count rows of d floats ([m][c][t], zero past a sub-space's width),
// sub-space m by k-means seeded with seed + 1 + m; the sub-spaces train side by side, each on
// one thread.
void fit_subspace_books(const float* x, int64_t count, int d, int dsub, const std::vector<int>& starts, int iters,
                        uint32_t seed, std::vector<float>& books) {
  constexpr int kC = PQ4Codebook::kCentroids;
  const int nsub = static_cast<int>(starts.size()) - 1;
  books.assign(static_cast<size_t>(nsub) * kC * static_cast<size_t>(dsub), 0.0f);
  const int k = static_cast<int>(std::min<int64_t>(kC, count));
  Checkpoint checkpoint;
  ParallelErrors errors;
#pragma omp parallel
  {
    std::vector<float> sub;
#pragma omp for schedule(dynamic, 1)
    for (int m = 0; m < nsub; ++m) {
      errors.run([&] {
        if (checkpoint.stop()) return;
        sub.resize(static_cast<size_t>(count) * static_cast<size_t>(dsub));
        gather_subspace(x, count, d, dsub, starts, m, sub.data());
        float* cent = books.data() + static_cast<size_t>(m) * kC * static_cast<size_t>(dsub);
        kmeans(sub.data(), count, dsub, k, iters, seed + 1 + static_cast<uint32_t>(m), cent);
        // Fewer rows than centroids: the spare centroids repeat the first, so no code points at zeros.
        for (int c = k; c < kC; ++c) std::copy(cent, cent + dsub, cent + static_cast<size_t>(c) * dsub);
      });
    }
  }
  errors.rethrow();
  checkpoint.finish();
}

// Sub-space codebooks ([m][c][t], 16 centroids of dsub values per sub-space) dimension-major
// ([m][t][c]), as the query tables read them.
std::vector<float> dimension_major(const std::vector<float>& books, int nsub, int dsub) {
  constexpr size_t kC = PQ4Codebook::kCentroids;
  std::vector<float> out(books.size());
  for (size_t m = 0; m < static_cast<size_t>(nsub); ++m)
    for (size_t c = 0; c < kC; ++c)
      for (size_t t = 0; t < static_cast<size_t>(dsub); ++t)
        out[(m * static_cast<size_t>(dsub) + t) * kC + c] = books[(m * kC + c) * static_cast<size_t>(dsub) + t];
  return out;
}

}  // namespace

PQ4Codebook::PQ4Codebook(int d, int dsub, Metric metric) : dim_(d), auto_width_(dsub == 0), metric_(metric) {
  check(d >= 1, "fast-scan codes need at least one dimension, got %d", d);
  check(dsub >= 0, "the sub-space width must be 0 (automatic) or positive, got %d", dsub);
  if (dsub == 0) {
    dsub = 1;
    while ((d + dsub - 1) / dsub > kMaxSubspaces) ++dsub;
  }
  check((d + dsub - 1) / dsub <= kMaxSubspaces,
        "fast-scan codes hold at most %d sub-spaces; %d dimensions in sub-spaces of %d make %d", kMaxSubspaces, d, dsub,
        (d + dsub - 1) / dsub);
  live_.resize(static_cast<size_t>(d));
  for (int t = 0; t < d; ++t) live_[static_cast<size_t>(t)] = t;
  find_live_runs();
  set_width(dsub);
  coarse_cap_ = static_cast<int>(std::clamp<int64_t>(kCoarseWork / d, 1, kMaxCoarse));
  centroids_.assign(static_cast<size_t>(nsub_) * kCentroids * static_cast<size_t>(dsub_), 0.0f);
}

void PQ4Codebook::check_subspace_count(int d, int n) {
  check(n >= 0 && n <= kMaxSubspaces, "fast-scan codes hold 1 to %d sub-spaces (0: automatic), got %d", kMaxSubspaces, n);
  check(n <= d, "%d sub-spaces for %d dimensions: at most one per dimension", n, d);
  check(n == 0 || (d + n - 1) / n <= kMaxGroupWidth,
        "%d sub-spaces for %d dimensions would be %d wide; fast-scan sub-spaces are at most %d wide (at least %d of them)",
        n, d, (d + n - 1) / std::max(n, 1), kMaxGroupWidth, (d + kMaxGroupWidth - 1) / kMaxGroupWidth);
}

void PQ4Codebook::set_subspace_count(int n) {
  check_subspace_count(dim_, n);
  subspace_count_ = n;
}

void PQ4Codebook::take_subspace_count(const float* sample, int64_t count, uint32_t seed) {
  const int live = live_dim();
  const int n = std::min(subspace_count_, live);
  const int width = (live + n - 1) / n;
  if (width == 1 || live % n == 0) {
    set_width(width);
    return;
  }
  const SampleSplit split = split_sample(count);
  std::vector<float> coarse, resid;
  fit_coarse(sample, split.fit_rows, static_cast<int>(std::min<int64_t>(ncoarse_, split.fit_rows)), kSelectIters, seed,
             coarse, resid);
  set_starts(grouped_starts(column_variances(resid.data(), split.fit_rows, live_.size()), n, width), width);
}

void PQ4Codebook::set_width(int dsub) { set_starts(even_starts(live_dim(), dsub), dsub); }

void PQ4Codebook::set_starts(std::vector<int> starts, int dsub) {
  dsub_ = dsub;
  starts_ = std::move(starts);
  nsub_ = static_cast<int>(starts_.size()) - 1;
  nsub_pad_ = padded_count(nsub_);
}

void PQ4Codebook::find_live_dims(const float* data, int64_t n) {
  // A dimension holding one value in every row adds the same to every distance from a query (or
  // nothing, under IP): codes need not spend nibbles on it.
  const size_t dim = static_cast<size_t>(dim_);
  std::vector<uint8_t> varies(dim, 0);
  for (int64_t i = 1; i < n; ++i) {
    const float* row = data + static_cast<size_t>(i) * dim;
    for (size_t t = 0; t < dim; ++t) varies[t] = static_cast<uint8_t>(varies[t] | (row[t] != data[t]));
  }
  live_.clear();
  for (size_t t = 0; t < dim; ++t)
    if (varies[t] != 0) live_.push_back(static_cast<int>(t));
  if (live_.empty()) live_.push_back(0);  // every row the same: one dimension keeps the layout whole
  find_live_runs();
  set_width(dsub_);
}

void PQ4Codebook::find_live_runs() {
  live_runs_.clear();
  for (const int t : live_) {
    if (!live_runs_.empty() && live_runs_.back().first + live_runs_.back().second == t) {
      ++live_runs_.back().second;
    } else {
      live_runs_.emplace_back(t, 1);
    }
  }
}

const float* PQ4Codebook::live_query(const float* query, const float* centre) const {
  if (centre == nullptr && live_dim() == dim_) return query;
  thread_local std::vector<float> gathered;
  gathered.resize(live_.size());
  float* out = gathered.data();
  for (const auto& [first, count] : live_runs_) {
    const float* q = query + first;
    if (centre == nullptr) {
      // Eight values per fixed-size copy, which compiles to one vector move: runs are short, and
      // a library call per run cost more than the copy.
      int t = 0;
      for (; t + 8 <= count; t += 8) std::memcpy(out + t, q + t, 8 * sizeof(float));
      for (; t < count; ++t) out[t] = q[t];
    } else {
      const float* c = centre + first;
      for (int t = 0; t < count; ++t) out[t] = q[t] - c[t];
    }
    out += count;
  }
  return gathered.data();
}

PQ4Codebook::Table PQ4Codebook::live_table(const float* live, uint8_t* bytes) const {
  // Residual term: -2 <q_m, centroid> for L2, -<q_m, centroid> for IP, per sub-space shifted to
  // start at 0 and scaled to bytes by one factor for all sub-spaces (so byte sums compare). Every
  // level's kernel builds the same table.
  Table t;
  const bool extremes = dsub_ == 1 && !row_lows_.empty();
  kernels().fastscan_table(live, by_dim_.data(), dsub_, nsub_, nsub_pad_, starts_.data(), metric_ == L2 ? -2.0f : -1.0f,
                           extremes ? row_lows_.data() : nullptr, extremes ? row_highs_.data() : nullptr, bytes,
                           &t.scale, &t.bias);
  return t;
}

void PQ4Codebook::fit_coarse(const float* rows, int64_t count, int ncoarse, int iters, uint32_t seed, std::vector<float>& coarse,
                             std::vector<float>& resid) const {
  coarse.resize(static_cast<size_t>(ncoarse) * static_cast<size_t>(dim_));
  // The coarse centroids only need to find where the clusters lie: the head of the (already
  // random) rows, kCoarseRowsPerCentroid rows per centroid, is enough.
  const int64_t coarse_rows = std::min<int64_t>(count, static_cast<int64_t>(ncoarse) * kCoarseRowsPerCentroid);
  kmeans(rows, coarse_rows, dim_, ncoarse, iters, seed, coarse.data());
  split_and_merge(rows, coarse_rows, dim_, ncoarse, coarse.data());
  residuals_to_nearest(rows, count, coarse, resid);
}

void PQ4Codebook::residuals_to_nearest(const float* rows, int64_t count, const std::vector<float>& coarse,
                                       std::vector<float>& resid) const {
  const int ncoarse = static_cast<int>(coarse.size() / static_cast<size_t>(dim_));
  std::vector<int> assign(static_cast<size_t>(count));
  nearest_centroids(rows, count, dim_, coarse.data(), ncoarse, assign.data(), nullptr);
  resid.resize(static_cast<size_t>(count) * live_.size());
  residuals(rows, count, dim_, coarse.data(), assign.data(), live_, resid.data());
}

void PQ4Codebook::fit_books(const float* resid, int64_t count, int iters, uint32_t seed, std::vector<float>& centroids) const {
  fit_subspace_books(resid, count, live_dim(), dsub_, starts_, iters, seed, centroids);
}

double PQ4Codebook::books_error(const float* resid, int64_t count, const std::vector<float>& centroids) const {
  std::vector<float> sub(static_cast<size_t>(count) * static_cast<size_t>(dsub_)), dist(static_cast<size_t>(count));
  std::vector<int> assign(static_cast<size_t>(count));
  double total = 0.0;
  for (int m = 0; m < nsub_; ++m) {
    gather_subspace(resid, count, live_dim(), dsub_, starts_, m, sub.data());
    nearest_centroids(sub.data(), count, dsub_, centroids.data() + static_cast<size_t>(m) * kCentroids * dsub_, kCentroids,
                      assign.data(), dist.data());
    for (float e : dist) total += e;
  }
  return total;
}

int PQ4Codebook::choose_coarse_count(const float* sample, int64_t count, uint32_t seed) const {
  // Candidates 1, 4, 16, ... up to the cost cap. Each is fitted on the head of the sample and
  // judged by its squared coding error on rows held out after it.
  const SampleSplit split = split_sample(count);
  const int64_t fit_rows = split.fit_rows, held_out = split.held_out;
  if (held_out < 1 || coarse_cap_ <= 1) return std::max(1, static_cast<int>(std::min<int64_t>(coarse_cap_, count)));
  const float* check_rows = sample + static_cast<size_t>(fit_rows) * static_cast<size_t>(dim_);
  std::vector<float> coarse, resid, check_resid, centroids;
  int best = 1;
  double best_error = 0.0;
  for (int64_t k = 1;; k *= 4) {
    const int ncoarse = static_cast<int>(std::min<int64_t>({k, coarse_cap_, fit_rows}));
    fit_coarse(sample, fit_rows, ncoarse, kSelectIters, seed, coarse, resid);
    fit_books(resid.data(), fit_rows, kSelectIters, seed, centroids);
    residuals_to_nearest(check_rows, held_out, coarse, check_resid);
    const double error = books_error(check_resid.data(), held_out, centroids);
    // A larger count must earn its per-query table: it has to cut the error by a margin.
    const double margin = ncoarse > kCheapCells ? kManyCellsMargin : kSelectMargin;
    if (ncoarse == 1 || error < best_error * margin) {
      best = ncoarse;
      best_error = error;
    }
    if (ncoarse >= std::min<int64_t>(coarse_cap_, fit_rows)) break;
  }
  return best;
}

void PQ4Codebook::choose_width(const float* sample, int64_t count, uint32_t seed) {
  // Wider sub-spaces mean fewer of them: smaller blocks and a shorter scan per neighbour, but a
  // coarser estimate. Widen while the coding error of held-out rows grows at most a little faster
  // than the code shrinks: on data whose dimensions move together (neighbouring pixels) it
  // grows slowly, on independent dimensions (noise around cluster centres) it jumps at once.
  const SampleSplit split = split_sample(count);
  const int64_t fit_rows = split.fit_rows, held_out = split.held_out;
  if (held_out < 1) return;
  // The coarse step does not depend on the width: fitted once.
  std::vector<float> coarse, resid, check_resid, centroids;
  fit_coarse(sample, fit_rows, static_cast<int>(std::min<int64_t>(ncoarse_, fit_rows)), kSelectIters, seed, coarse, resid);
  residuals_to_nearest(sample + static_cast<size_t>(fit_rows) * static_cast<size_t>(dim_), held_out, coarse, check_resid);
  auto error_at = [&](int w) {
    set_width(w);
    fit_books(resid.data(), fit_rows, kSelectIters, seed, centroids);
    return books_error(check_resid.data(), held_out, centroids);
  };
  const int narrowest = dsub_;
  const double base = error_at(narrowest);
  const NeighbourProbes probes =
      neighbour_probes(sample, fit_rows, held_out, dim_, live_, metric_ == L2 || ip_by_l2_);
  const double base_kept = ranking_kept(probes, resid.data(), fit_rows, dsub_, starts_, centroids);
  int width = narrowest;
  double width_error = base;
  for (int w = narrowest + 1; w <= std::min(kMaxAutoWidth, live_dim()); ++w) {
    const double error = error_at(w);
    if (error > kWidthGrowth * base * w / narrowest) break;
    if (ranking_kept(probes, resid.data(), fit_rows, dsub_, starts_, centroids) < base_kept - kRankingSlack) break;
    width = w;
    width_error = error;
  }
  set_width(width);
  choose_grouping(resid, fit_rows, check_resid, held_out, width_error, seed);
}

void PQ4Codebook::choose_grouping(const std::vector<float>& resid, int64_t fit_rows, const std::vector<float>& check_resid,
                                  int64_t held_out, double even_error, uint32_t seed) {
  // As many sub-spaces as the even width gives, each at most twice as wide, cut to hold equal
  // shares of the residuals' variance; judged like the width, by held-out coding error.
  if (nsub_ >= live_dim()) return;
  const std::vector<double> var = column_variances(resid.data(), fit_rows, live_.size());
  const std::vector<int> even = starts_;
  const int even_dsub = dsub_;
  const int wide = std::min(2 * dsub_, kMaxGroupWidth);
  set_starts(grouped_starts(var, nsub_, wide), wide);
  std::vector<float> centroids;
  fit_books(resid.data(), fit_rows, kSelectIters, seed, centroids);
  if (!(books_error(check_resid.data(), held_out, centroids) < kSelectMargin * even_error)) set_starts(even, even_dsub);
}

void PQ4Codebook::train(const float* data, int64_t n, uint32_t seed) {
  check(n >= 1, "fast-scan codes need at least one vector to train on");
  const size_t dim = static_cast<size_t>(dim_);
  // The training sample: at most kTrainRows distinct rows in random order, copied contiguous.
  const int64_t count = std::min(n, kTrainRows);
  std::mt19937 engine(seed);
  std::vector<int> picked(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) picked[static_cast<size_t>(i)] = static_cast<int>(i);
  if (count < n) GenRandom(engine, picked.data(), static_cast<int>(count), static_cast<int>(n));
  picked.resize(static_cast<size_t>(count));
  std::shuffle(picked.begin(), picked.end(), engine);
  std::vector<float> sample(static_cast<size_t>(count) * dim);
  for (int64_t i = 0; i < count; ++i)
    std::memcpy(sample.data() + static_cast<size_t>(i) * dim, data + static_cast<size_t>(picked[static_cast<size_t>(i)]) * dim,
                dim * sizeof(float));

  find_live_dims(data, n);
  ip_by_l2_ = metric_ == IP && length_spread(sample.data(), count, dim_) <= kEvenLengths;
  ncoarse_ = choose_coarse_count(sample.data(), count, seed);
  if (subspace_count_ > 0) {
    take_subspace_count(sample.data(), count, seed);
  } else if (auto_width_) {
    choose_width(sample.data(), count, seed);
  }
  std::vector<float> resid;
  fit_coarse(sample.data(), count, ncoarse_, kTrainIters, seed, coarse_, resid);
  fit_books(resid.data(), count, kTrainIters, seed, centroids_);
  find_coarse_mean();
  fit_coarse_codes(seed);
  // One-dimension sub-spaces: each row's least and largest centroid, which give its least table
  // entry without a reduction.
  row_lows_.clear(), row_highs_.clear();
  if (dsub_ == 1) {
    for (int m = 0; m < nsub_; ++m) {
      const auto [lo, hi] = std::minmax_element(centroids_.begin() + m * kCentroids, centroids_.begin() + (m + 1) * kCentroids);
      row_lows_.push_back(*lo), row_highs_.push_back(*hi);
    }
  }
  by_dim_ = dimension_major(centroids_, nsub_, dsub_);
}

void PQ4Codebook::encode(const float* data, int64_t n, const Code& out) const {
  constexpr int64_t kChunk = 4096;
  const int64_t chunks = (n + kChunk - 1) / kChunk;
  const size_t dim = static_cast<size_t>(dim_);
  Checkpoint checkpoint;
  ParallelErrors errors;
#pragma omp parallel
  {
    std::vector<float> resid(static_cast<size_t>(kChunk) * live_.size());
    std::vector<float> sub(static_cast<size_t>(kChunk) * static_cast<size_t>(dsub_));
    std::vector<int> coarse(static_cast<size_t>(kChunk)), assign(static_cast<size_t>(kChunk));
    std::vector<float> coded(live_.size() + static_cast<size_t>(dsub_));
#pragma omp for schedule(dynamic, 1)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      errors.run([&] {
        if (checkpoint.stop()) return;
        const int64_t first = chunk * kChunk;
        const int64_t count = std::min(kChunk, n - first);
        const float* rows = data + static_cast<size_t>(first) * dim;
        nearest_centroids(rows, count, dim_, coarse_.data(), ncoarse_, coarse.data(), nullptr);
        residuals(rows, count, dim_, coarse_.data(), coarse.data(), live_, resid.data());
        for (int64_t i = 0; i < count; ++i) out.coarse[first + i] = static_cast<uint8_t>(coarse[static_cast<size_t>(i)]);
        for (int m = 0; m < nsub_pad_; ++m) {
          uint8_t* col = out.nibbles + first * nsub_pad_ + m;
          if (m >= nsub_) {
            for (int64_t i = 0; i < count; ++i) col[i * nsub_pad_] = 0;
            continue;
          }
          gather_subspace(resid.data(), count, live_dim(), dsub_, starts_, m, sub.data());
          nearest_centroids(sub.data(), count, dsub_, centroids_.data() + static_cast<size_t>(m) * kCentroids * dsub_,
                            kCentroids, assign.data(), nullptr);
          for (int64_t i = 0; i < count; ++i) col[i * nsub_pad_] = static_cast<uint8_t>(assign[static_cast<size_t>(i)]);
        }
        // The stored terms of the coded residual r' (zero in the constant dimensions): |r'|^2 +
        // 2 <c, r'> and |r'|^2 for L2, zero and -<c, r'> for IP.
        for (int64_t i = 0; i < count; ++i) {
          const uint8_t* code = out.nibbles + (first + i) * nsub_pad_;
          for (int m = 0; m < nsub_; ++m)
            std::memcpy(coded.data() + starts_[static_cast<size_t>(m)],
                        centroids_.data() + (static_cast<size_t>(m) * kCentroids + code[m]) * dsub_,
                        static_cast<size_t>(starts_[static_cast<size_t>(m) + 1] - starts_[static_cast<size_t>(m)]) * sizeof(float));
          const float* c = coarse_.data() + static_cast<size_t>(coarse[static_cast<size_t>(i)]) * dim;
          float extra = 0.0f, norm = 0.0f, cross = 0.0f;
          for (size_t k = 0; k < live_.size(); ++k) {
            const float ct = c[live_[k]];
            extra += coded[k] * (coded[k] + 2.0f * ct);
            norm += coded[k] * coded[k];
            cross += ct * coded[k];
          }
          float correction = 0.0f;
          if (ip_by_l2_) {
            // (|x'|^2 - |x|^2) / 2, as the sum of -e (x + x') / 2 over x's error e.
            const float* x = rows + static_cast<size_t>(i) * dim;
            double lengths = 0.0;
            for (size_t k = 0; k < live_.size(); ++k) {
              const double xt = x[live_[k]], decoded = static_cast<double>(c[live_[k]]) + coded[k];
              lengths -= (xt - decoded) * (xt + decoded);
            }
            correction = static_cast<float>(0.5 * lengths);
          }
          out.extra[first + i] = metric_ == L2 ? extra : correction;
          out.centred[first + i] = metric_ == L2 ? norm : correction - cross;
        }
      });
    }
  }
  errors.rethrow();
  checkpoint.finish();
}

float PQ4Codebook::coarse_term(const float* query, int j) const {
  const float* c = coarse_.data() + static_cast<size_t>(j) * static_cast<size_t>(dim_);
  return metric_ == L2 ? kernels().l2(query, c, dim_) : kernels().inv_ip(query, c, dim_);
}

void PQ4Codebook::coarse_terms(const float* query, float* out) const {
  // Each pair is summed as the single one is: the same terms as coarse_term.
  (metric_ == L2 ? kernels().l2_many : kernels().inv_ip_many)(query, coarse_.data(), ncoarse_, dim_, out);
}

PQ4Codebook::Table PQ4Codebook::centred_table(const float* query, int j, uint8_t* bytes) const {
  return live_table(live_query(query, coarse_.data() + static_cast<size_t>(j) * static_cast<size_t>(dim_)), bytes);
}

void PQ4Codebook::find_coarse_mean() {
  const size_t dim = static_cast<size_t>(dim_), n = static_cast<size_t>(ncoarse_);
  coarse_mean_.assign(dim, 0.0f);
  if (n == 0) return;
  std::vector<double> mean(dim, 0.0);
  for (size_t j = 0; j < n; ++j)
    for (size_t t = 0; t < dim; ++t) mean[t] += coarse_[j * dim + t];
  for (size_t t = 0; t < dim; ++t) coarse_mean_[t] = static_cast<float>(mean[t] / static_cast<double>(n));
}

void PQ4Codebook::fit_coarse_codes(uint32_t seed) {
  coarse_codes_.clear(), coarse_code_terms_.clear(), coarse_code_by_dim_.clear();
  coarse_code_dsub_ = coarse_code_nsub_ = coarse_code_nsub_pad_ = 0;
  coarse_code_starts_.clear();
  if (ncoarse_ <= 1) return;
  const int n = ncoarse_, d = dim_;
  // A ranking, checked by exact terms afterwards: a few bits per dimension suffice, so at most
  // kCoarseCodeSubspaces sub-spaces keep the pass short.
  const int dsub = (d + kCoarseCodeSubspaces - 1) / kCoarseCodeSubspaces;
  coarse_code_starts_ = even_starts(d, dsub);
  const int nsub = static_cast<int>(coarse_code_starts_.size()) - 1;
  coarse_code_dsub_ = dsub;
  coarse_code_nsub_ = nsub;
  coarse_code_nsub_pad_ = padded_count(nsub);
  std::vector<float> offsets(static_cast<size_t>(n) * static_cast<size_t>(d));  // c - mean
  for (int j = 0; j < n; ++j)
    for (int t = 0; t < d; ++t)
      offsets[static_cast<size_t>(j) * d + t] = coarse_[static_cast<size_t>(j) * d + t] - coarse_mean_[static_cast<size_t>(t)];
  std::vector<float> books;  // [m][c][t]
  fit_subspace_books(offsets.data(), n, d, dsub, coarse_code_starts_, kTrainIters, seed + 7000, books);
  std::vector<float> sub(static_cast<size_t>(n) * static_cast<size_t>(dsub));
  std::vector<int> assign(static_cast<size_t>(n));
  std::vector<float> coded(static_cast<size_t>(n) * static_cast<size_t>(nsub) * static_cast<size_t>(dsub), 0.0f);  // h'
  const int groups = coarse_code_groups();
  coarse_codes_.assign(static_cast<size_t>(groups) * 8 * static_cast<size_t>(coarse_code_nsub_pad_), 0);
  for (int m = 0; m < nsub; ++m) {
    gather_subspace(offsets.data(), n, d, dsub, coarse_code_starts_, m, sub.data());
    const float* cent = books.data() + static_cast<size_t>(m) * kCentroids * static_cast<size_t>(dsub);
    nearest_centroids(sub.data(), n, dsub, cent, kCentroids, assign.data(), nullptr);
    for (int j = 0; j < n; ++j) {
      const int a = assign[static_cast<size_t>(j)];
      put_nibble(coarse_codes_.data() + static_cast<size_t>(j / 16) * 8 * static_cast<size_t>(coarse_code_nsub_pad_), m, j % 16,
                 static_cast<uint8_t>(a));
      std::copy(cent + static_cast<size_t>(a) * dsub, cent + static_cast<size_t>(a + 1) * dsub,
                coded.begin() + (static_cast<ptrdiff_t>(j) * nsub + m) * dsub);
    }
  }
  coarse_code_by_dim_ = dimension_major(books, nsub, dsub);
  // L2: |q - c|^2 = |q - mean|^2 + |h|^2 - 2 <q, h> + 2 <mean, h> with h = c - mean, taken with
  // the exact |h|^2 and the coded h' elsewhere; IP: -<q, c> = -<q, mean> - <q, h>.
  coarse_code_terms_.assign(static_cast<size_t>(groups) * 16, std::numeric_limits<float>::infinity());
  for (int j = 0; j < n; ++j) {
    float term = 0.0f;
    if (metric_ == L2) {
      const float* h = offsets.data() + static_cast<size_t>(j) * d;
      const float* hc = coded.data() + static_cast<size_t>(j) * nsub * dsub;
      for (int t = 0; t < d; ++t) term += h[t] * h[t] + 2.0f * coarse_mean_[static_cast<size_t>(t)] * hc[t];
    }
    coarse_code_terms_[static_cast<size_t>(j)] = term;
  }
}

PQ4Codebook::Table PQ4Codebook::coarse_code_table(const float* query, uint8_t* bytes) const {
  Table t;
  kernels().fastscan_table(query, coarse_code_by_dim_.data(), coarse_code_dsub_, coarse_code_nsub_, coarse_code_nsub_pad_,
                           coarse_code_starts_.data(), metric_ == L2 ? -2.0f : -1.0f, nullptr, nullptr, bytes, &t.scale, &t.bias);
  return t;
}

PQ4Codebook::Table PQ4Codebook::query_table(const float* query, uint8_t* bytes) const {
  return live_table(live_query(query, nullptr), bytes);
}

size_t PQ4Codebook::memory_bytes() const {
  return capacity_bytes(starts_) + capacity_bytes(live_) + capacity_bytes(live_runs_) + capacity_bytes(coarse_) +
         capacity_bytes(coarse_mean_) + capacity_bytes(coarse_code_starts_) + capacity_bytes(coarse_code_by_dim_) +
         capacity_bytes(coarse_codes_) + capacity_bytes(coarse_code_terms_) + capacity_bytes(centroids_) +
         capacity_bytes(by_dim_) + capacity_bytes(row_lows_) + capacity_bytes(row_highs_);
}

}  // namespace lumek
