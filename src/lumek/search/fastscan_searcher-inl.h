// The fast-scan searcher (level 4): the walk scores a node's neighbours from 4-bit codes stored
// inside the node's own block, 16 at a time, and re-ranks its final pool exactly from float32
// vectors kept apart from the blocks. Nodes are renumbered breadth-first from the entry points
// so that blocks expanded together lie together; callers only ever see their own row ids.
// Data the codebook splits into several coarse cells (clusters) is walked from the members of
// the query's nearest cell (of its sub-cells nearest the query, where a cell is split), held
// contiguous per sub-cell, and a node of a seeded sub-cell is expanded by reading only its
// neighbours in other sub-cells (listed first in its block): the rest were seeded.
// Other data is walked from the upper levels' descent or the graph's entry points.
// Hot header: include it between isa_begin.h and isa_end.h, after lumek/search/search_deps.h,
// the plain fast-scan headers, fp32_quantizer-inl.h, simd/fastscan-inl.h and searcher-inl.h.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

template <Metric M>
class FastScanSearcher : public SearcherBase {
 public:
  using Pool = searcher::LinearPool<float>;
  static_assert(kMergeMax == PQ4Blocks::kGroup, "a group's candidates merge into the pool at once");

  // dsub: dimensions per sub-space of the codes (0 = automatic).
  explicit FastScanSearcher(const Graph<int>& g, int dsub = 0) : graph_(g), dsub_(dsub) {}

  void SetData(const float* data, int n, int d) override {
    check(n >= 1 && d >= 1, "SetData needs at least one vector of at least one dimension (got %d x %d)", n, d);
    check(graph_.K <= kMaxSlots, "the fast-scan level holds at most %d neighbours per node, the graph has rows of %d",
          kMaxSlots, graph_.K);
    nb_ = n;
    nodes_ = graph_.N;
    book_ = PQ4Codebook(d, dsub_, M);
    if (subspaces_ > 0) book_.set_subspace_count(subspaces_);

    // Codes by row first: on data in several coarse cells the walk order keeps each cell's
    // members together.
    book_.train(data, nodes_, kSeed);
    nsub_ = book_.padded_subspaces();  // training settles the sub-space width
    if (!has_cells()) {
      // The one coarse centroid, zero-padded like the exact store's queries: its term is a
      // 16-lane distance per query instead of the codebook's.
      const int align = align_dim(d, 16);
      one_centroid_.assign(static_cast<size_t>(align), 0.0f);
      std::copy(book_.coarse_centroid(0), book_.coarse_centroid(0) + d, one_centroid_.begin());
    }
    const size_t nsub = static_cast<size_t>(nsub_);
    std::vector<uint8_t> row_nibbles(static_cast<size_t>(nodes_) * nsub), row_coarse(static_cast<size_t>(nodes_));
    std::vector<float> row_extra(static_cast<size_t>(nodes_)), row_centred(static_cast<size_t>(nodes_));
    book_.encode(data, nodes_, {row_nibbles.data(), row_coarse.data(), row_extra.data(), row_centred.data()});

    std::vector<int> starts = graph_.eps;
    if (graph_.layers) starts.insert(starts.begin(), graph_.layers->ep);
    order_ = breadth_first_order(graph_, starts);
    std::vector<int> row_sub;  // data in several cells: each row's sub-cell
    if (has_cells()) {
      SubCells subs = split_cells(data, nodes_, d, row_coarse.data(), book_.coarse_count(), kSeed);
      row_sub = std::move(subs.of_row);
      cell_subs_ = std::move(subs.first);
      sub_stride_ = align_dim(d, 16);
      const size_t count = static_cast<size_t>(cell_subs_.back());
      sub_centroids_.assign(count * static_cast<size_t>(sub_stride_), 0.0f);
      for (size_t t = 0; t < count; ++t)
        std::copy_n(subs.centroids.begin() + static_cast<int64_t>(t) * d, d, sub_centroids_.begin() + static_cast<int64_t>(t) * sub_stride_);
      // Sub-cell by sub-cell (so cell by cell), breadth-first within each: a sub-cell's members
      // are one range of walk numbers, so seeding a walk with them marks one range visited, and
      // the blocks and exact vectors a walk there reads lie together.
      std::stable_sort(order_.begin(), order_.end(),
                       [&](int a, int b) { return row_sub[static_cast<size_t>(a)] < row_sub[static_cast<size_t>(b)]; });
    }
    const std::vector<int> walk_of = inverse_order(order_);

    // Byte-valued data keeps its exact copy as bytes: the same distances from a quarter of the
    // memory the re-ranking reads.
    auto fill = [&](auto& store) {
      store = std::decay_t<decltype(store)>(d);
      store.allocate(nodes_);
      for (int w = 0; w < nodes_; ++w) store.encode_one(data + static_cast<int64_t>(order_[w]) * d, w);
    };
    exact_ = FP32Quantizer<M>();
    exact_bytes_ = FP32Quantizer<M, uint8_t>();
    if (byte_forms(data, static_cast<int64_t>(nodes_) * d).u8) {
      fill(exact_bytes_);
    } else {
      fill(exact_);
    }

    // The codes in walk order.
    nibbles_.resize(row_nibbles.size());
    coarse_.resize(row_coarse.size());
    std::vector<uint16_t> sub_of(row_sub.empty() ? 0 : static_cast<size_t>(nodes_));  // each node's sub-cell
    extra_.resize(row_extra.size());
    std::vector<float> centred(row_centred.size());
    for (int w = 0; w < nodes_; ++w) {
      const size_t r = static_cast<size_t>(order_[w]);
      std::memcpy(nibbles_.data() + static_cast<size_t>(w) * nsub, row_nibbles.data() + r * nsub, nsub);
      coarse_[static_cast<size_t>(w)] = row_coarse[r];
      if (!row_sub.empty()) sub_of[static_cast<size_t>(w)] = static_cast<uint16_t>(row_sub[r]);
      extra_[static_cast<size_t>(w)] = row_extra[r];
      centred[static_cast<size_t>(w)] = row_centred[r];
    }
    const PQ4Codebook::Code codes{nibbles_.data(), coarse_.data(), extra_.data(), centred.data()};

    // Lanes of a node's last group that its own neighbours leave free take its nearest
    // neighbours of neighbours (see free_slots.h). With several coarse cells as well: where
    // clusters are tight a walk starts from the query's whole cell, which holds them, and the
    // results are the same; where cells are loose they find more (sentence embeddings NSG M32
    // under IP: recall@10 0.952 against 0.944 at ef 32; GPT-2's token vectors: 0.948 against 0.937
    // at ef 128, at the same queries per second).
    const ExtraNeighbours extra = nearest_two_hop(graph_, data, d, M, PQ4Blocks::kGroup);
    // Row r's extra neighbours and their count (those before its first -1).
    auto extras = [&](int r) -> std::pair<const int*, int> {
      if (extra.first.empty()) return {nullptr, 0};
      const int* e = extra.ids.data() + extra.first[static_cast<size_t>(r)];
      const int* end = extra.ids.data() + extra.first[static_cast<size_t>(r) + 1];
      return {e, static_cast<int>(std::find(e, end, -1) - e)};
    };
    std::vector<int> counts(static_cast<size_t>(nodes_));
    for (int w = 0; w < nodes_; ++w) counts[static_cast<size_t>(w)] = graph_.degree(order_[w]) + extras(order_[w]).second;
    // Data in several coarse cells scores a walk's neighbours in the query's cell from a table
    // centred on that cell (much finer bytes on clustered data); with one cell that table would
    // be the whole query's, shifted, and would cost a second table for nothing.
    blocks_ = PQ4Blocks(counts, nsub_, has_cells() ? PQ4Blocks::Layout::kCells : PQ4Blocks::Layout::kOneCell);
    if (has_cells()) own_sub_from_.resize(static_cast<size_t>(nodes_));
    const size_t widest = static_cast<size_t>(*std::max_element(counts.begin(), counts.end()));
    // Each node's block is written alone, so the threads share the nodes (and the first writes
    // to the blocks' pages) and any thread count writes the same blocks.
    Checkpoint checkpoint;
    ParallelErrors errors;
#pragma omp parallel
    {
      std::vector<int> row(widest);
#pragma omp for schedule(dynamic, 1024)
      for (int w = 0; w < nodes_; ++w) {
        errors.run([&] {
          if (checkpoint.stop()) return;
          const int* src = graph_.row(order_[w]);
          const int count = counts[static_cast<size_t>(w)], own = graph_.degree(order_[w]);
          const int* more = extra.first.empty() ? nullptr : extra.ids.data() + extra.first[static_cast<size_t>(order_[w])];
          for (int s = 0; s < count; ++s) row[static_cast<size_t>(s)] = walk_of[static_cast<size_t>(s < own ? src[s] : more[s - own])];
          if (has_cells()) {
            // Neighbours in other cells first, then those in other sub-cells of w's cell: a walk
            // seeded with w's sub-cell has visited the rest, and stops reading w's block after the
            // groups that hold the others.
            const uint8_t cell = coarse_[static_cast<size_t>(w)];
            const uint16_t sub = sub_of[static_cast<size_t>(w)];
            const auto own_cell = std::stable_partition(row.begin(), row.begin() + count,
                                                        [&](int v) { return coarse_[static_cast<size_t>(v)] != cell; });
            const auto own_sub = std::stable_partition(own_cell, row.begin() + count,
                                                       [&](int v) { return sub_of[static_cast<size_t>(v)] != sub; });
            own_sub_from_[static_cast<size_t>(w)] = static_cast<uint16_t>(PQ4Blocks::groups_for(static_cast<int>(own_sub - row.begin())));
          }
          blocks_.set(w, row.data(), count, codes);
        });
      }
    }
    errors.rethrow();
    checkpoint.finish();

    // Walks start from the query's coarse cell when the data has several (see Walk), else from
    // the upper levels' descent or the entry points.
    if (has_cells()) {
      cell_blocks(codes, sub_of);
    } else if (graph_.layers) {
      for (int& e : graph_.eps) e = walk_of[static_cast<size_t>(e)];
      layers_ = renumbered_layers(*graph_.layers, walk_of);
      upper_blocks(codes);
    } else {
      // The distinct entry points (the first of repeats, as a walk's visited check would keep),
      // and their codes as one more block, so seeding scores them 16 at a time.
      std::vector<uint8_t> listed(static_cast<size_t>(nodes_), 0);
      for (const int e : graph_.eps) {
        const int w = walk_of[static_cast<size_t>(e)];
        if (listed[static_cast<size_t>(w)] == 0) entry_list_.push_back(w);
        listed[static_cast<size_t>(w)] = 1;
      }
      entries_ = PQ4Blocks({static_cast<int>(entry_list_.size())}, nsub_, PQ4Blocks::Layout::kOneCell);
      entries_.set(0, entry_list_.data(), static_cast<int>(entry_list_.size()), codes);
    }
    graph_ = Graph<int>();  // the blocks hold the base level now
  }

  // Before SetData, which orders the blocks breadth-first from every entry point.
  void AddEntryPoints(const std::vector<int>& ids) override { add_entry_points(graph_, ids); }
  void SetSubspaces(int n) override {
    check(n >= 0, "the sub-space count must be 0 (automatic) or positive, got %d", n);
    subspaces_ = n;
  }
  void SetEf(int e) override { ef_ = e; }
  void SetExpand(int e) override { expand_ = e; }
  int Width() const override { return ef_ <= nb_ ? std::max(ef_, 0) : nb_ + 1; }

  // The node blocks dominate: each slot of a node's groups of 16 costs nsub / 2 bytes of code and
  // 8 of header (its id and stored term; 16 on data in several cells).
  size_t MemoryBytes() const override {
    size_t bytes = graph_.memory_bytes() + book_.memory_bytes() + blocks_.memory_bytes() + entries_.memory_bytes() +
                   upper_.memory_bytes() + cells_.memory_bytes() + exact_.memory_bytes(nodes_) +
                   exact_bytes_.memory_bytes(nodes_) + (layers_ ? layers_->memory_bytes() : 0);
    for (size_t part : {capacity_bytes(nibbles_), capacity_bytes(coarse_), capacity_bytes(extra_), capacity_bytes(order_),
                        capacity_bytes(entry_list_), capacity_bytes(cell_first_), capacity_bytes(cell_subs_),
                        capacity_bytes(sub_first_), capacity_bytes(sub_centroids_), capacity_bytes(own_sub_from_),
                        capacity_bytes(upper_first_), capacity_bytes(one_centroid_)})
      bytes += part;
    return bytes;
  }
  // The walk has no prefetch distances to tune: its next block is fetched while the current
  // one is scored.
  void Optimize(int /*num_threads*/) override {}

  void Search(const float* query, int k, int* dst, bool /*flag*/) const override {
    with_exact(query, [&](const auto& exact) { Walk<false, false>(exact, query, k, dst, nullptr, nullptr, nullptr); });
  }
  void SearchAllowed(const float* query, int k, int* dst, const uint8_t* allow) const override {
    with_exact(query, [&](const auto& exact) { Walk<false, true>(exact, query, k, dst, nullptr, nullptr, allow); });
  }
  std::vector<Trace> TraceSearch(const float* query, int k, int* dst) const override {
    std::vector<Trace> trace;
    trace.reserve(static_cast<size_t>(Width()) * 10);
    with_exact(query, [&](const auto& exact) { Walk<true, false>(exact, query, k, dst, nullptr, &trace, nullptr); });
    return trace;
  }
  bool ProfileSearch(const float* query, int* dst, WalkProfile* profile) const override {
    with_exact(query, [&](const auto& exact) { Walk<false, false>(exact, query, 0, dst, nullptr, nullptr, nullptr, profile); });
    return true;
  }
  // The walk ends by re-ranking its pool exactly: those distances come out with the ids.
  bool RanksExactly() const override { return true; }
  int GroupSize() const override { return kGroupWalks; }
  void SearchGroup(const float* const* queries, int count, int k, int* ids, float* dists, int stride) const override {
    check(count >= 0 && count <= kGroupWalks, "SearchGroup takes at most %d queries (got %d)", kGroupWalks, count);
    if (count == 0) return;
    with_store([&](const auto& store) { walk_group(store, queries, count, k, ids, dists, stride); });
  }
  bool ProfileSearchGroup(const float* const* queries, int count, int* ids, int stride, WalkProfile* profile) const override {
    check(count >= 1 && count <= kGroupWalks, "SearchGroup takes at most %d queries (got %d)", kGroupWalks, count);
    with_store([&](const auto& store) { walk_group(store, queries, count, 0, ids, nullptr, stride, profile); });
    return true;
  }
  void SearchRanked(const float* query, int k, int* ids, float* dists, const uint8_t* allow) const override {
    with_exact(query, [&](const auto& exact) {
      if (allow == nullptr) {
        Walk<false, false>(exact, query, k, ids, dists, nullptr, nullptr);
      } else {
        Walk<false, true>(exact, query, k, ids, dists, nullptr, allow);
      }
    });
  }

 private:
  static constexpr uint32_t kSeed = 1234;
  static constexpr int kRerankLines = 8;
  // Coarse centroids whose exact terms settle the query's cell, of those its codes rank first.
  static constexpr int kRankedCells = 4;

  static std::unique_ptr<UpperLayers> renumbered_layers(const UpperLayers& in, const std::vector<int>& walk_of) {
    auto out = std::make_unique<UpperLayers>(in.N, in.K, walk_of[static_cast<size_t>(in.ep)]);
    for (int u = 0; u < in.N; ++u) {
      const int w = walk_of[static_cast<size_t>(u)];
      out->levels[static_cast<size_t>(w)] = in.levels[static_cast<size_t>(u)];
      UpperLayers::List& list = out->lists[static_cast<size_t>(w)];
      list = in.lists[static_cast<size_t>(u)];
      for (int& v : list)
        if (v != -1) v = walk_of[static_cast<size_t>(v)];
    }
    return out;
  }

  // A query's tables, in one 64-byte-aligned buffer: the byte table, the table centred on the
  // coarse centroid the query lies in (once the walk has found it), the coarse terms, then the
  // table that ranks the coarse centroids. A walk meets few of up to 256 coarse centroids, so each
  // coarse term is computed when first needed (a NaN marks one not yet computed).
  class QueryTables {
   public:
    // store: the calling thread's table memory, reused by its every query.
    QueryTables(const PQ4Codebook& book, const float* query, std::vector<uint8_t, align_alloc<uint8_t>>& store)
        : book_(book),
          query_(query),
          nsub_(book.padded_subspaces()),
          ranking_at_((static_cast<size_t>(nsub_) * 32 + static_cast<size_t>(book.coarse_count()) * 4 + 63) / 64 * 64),
          store_(buffer(store, ranking_at_ + static_cast<size_t>(book.coarse_code_subspaces()) * 16)),
          t_(book.query_table(query, store_)) {
      std::fill(coarse(), coarse() + book.coarse_count(), std::numeric_limits<float>::quiet_NaN());
    }
    const uint8_t* bytes() const { return store_; }
    float estimate(int byte_sum, int coarse_id, float extra) const {
      return coarse_term(coarse_id) + extra + t_.scale * static_cast<float>(byte_sum) + t_.bias;
    }
    // Centres the second table on coarse centroid j: vectors coded against j are then scored
    // from it, with their centred terms.
    void centre_on(int j) {
      centre_ = j;
      tc_ = book_.centred_table(query_, j, store_ + static_cast<size_t>(nsub_) * 16);
    }
    int centre() const { return centre_; }
    // Sets coarse centroid j's term, which every estimate of a code in its cell then takes.
    void set_coarse_term(int j, float term) { coarse()[j] = term; }
    // The coarse centroid nearest the query among those that code a vector (centroid j does
    // when first[j] < first[j + 1]; one does, as there is a vector): the centroids' own codes rank
    // them in one pass, and of the kRankedCells ranked first the one with the least exact term
    // is taken (the first of equals). Where k-means split one cluster into sibling cells, which
    // the codes cannot tell apart, that is one of the siblings, all about as near. Should the
    // ranking find nothing finite, every exact term decides.
    int nearest_cell(const std::vector<int>& first) const {
      const int n = book_.coarse_count(), groups = book_.coarse_code_groups(), slots = groups * PQ4Blocks::kGroup;
      auto codes_a_vector = [&](int j) { return first[static_cast<size_t>(j)] < first[static_cast<size_t>(j) + 1]; };
      uint8_t* table = store_ + ranking_at_;
      const PQ4Codebook::Table t = book_.coarse_code_table(query_, table);
      const float* terms = book_.coarse_code_terms();
      alignas(64) float est[PQ4Codebook::kMaxCoarse];
      alignas(64) uint16_t sums[PQ4Blocks::kGroup];
      for (int g = 0; g < groups; ++g) {
        fastscan_group(book_.coarse_code_group(g), table, book_.coarse_code_subspaces(), sums);
        rank_estimates(sums, terms + 16 * g, t, est + 16 * g);
      }
      // The least estimates one after another (the first of equals), each then set aside.
      int best = -1;
      for (int found = 0; found < kRankedCells;) {
        const int j = least_of(est, slots);
        if (j < 0) break;
        est[j] = kInf;
        if (!codes_a_vector(j)) continue;
        ++found;
        if (best < 0 || coarse_term(j) < coarse_term(best) || (coarse_term(j) == coarse_term(best) && j < best)) best = j;
      }
      if (best >= 0 && std::isfinite(coarse_term(best))) return best;
      // A centroid k-means left where no vector is nearest to it codes none: seeding from it
      // would leave the walk nothing to start from.
      best = -1;
      for (int j = 0; j < n; ++j)
        if (codes_a_vector(j) && (best < 0 || coarse_term(j) < coarse_term(best))) best = j;
      return best;
    }
    const uint8_t* centred_bytes() const { return store_ + static_cast<size_t>(nsub_) * 16; }
    float centred_estimate(int byte_sum, float centred) const {
      return coarse_term(centre_) + centred + tc_.scale * static_cast<float>(byte_sum) + tc_.bias;
    }

    // The estimates of one group's 16 codes all in the centred cell: est[j] as centred_estimate()
    // gives it from sums[j] and centred[j].
    void centred_estimates(const uint16_t* sums, const float* centred, float* est) const {
#if LUMEK_ISA >= 1
      for (int h = 0; h < 2; ++h) _mm256_storeu_ps(est + 8 * h, centred8(sums + 8 * h, centred + 8 * h));
#else
      for (int j = 0; j < PQ4Blocks::kGroup; ++j) est[j] = centred_estimate(sums[j], centred[j]);
#endif
    }

    // The estimates of one group's 16 codes: est[j] as estimate() gives it from sums[j], or, for
    // the codes in in_cell (bit j for code j), as centred_estimate() gives it from centred_sums[j].
    // Null coarse_ids stands for data in one coarse cell (every code's centroid is 0).
    // The vector levels make the same float operations in the same order as the portable one.
    void group_estimates(const uint16_t* sums, const uint16_t* centred_sums, const uint8_t* coarse_ids,
                         const float* extra, const float* centred, uint32_t in_cell, float* est) const {
#if LUMEK_ISA >= 1
      const float* terms = coarse();
      const __m256i lane_bits = _mm256_set_epi32(128, 64, 32, 16, 8, 4, 2, 1);
      for (int h = 0; h < 2; ++h) {
        __m256 c;
        if (coarse_ids == nullptr) {
          c = _mm256_set1_ps(coarse_term(0));
        } else {
          const __m256i ids = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(coarse_ids + 8 * h)));
          c = _mm256_i32gather_ps(terms, ids, 4);
          if (_mm256_movemask_ps(_mm256_cmp_ps(c, c, _CMP_UNORD_Q)) != 0) {  // a coarse term not computed yet
            for (int j = 0; j < 8; ++j) coarse_term(coarse_ids[8 * h + j]);
            c = _mm256_i32gather_ps(terms, ids, 4);
          }
        }
        const __m256 sum = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 8 * h))));
        __m256 e = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c, _mm256_loadu_ps(extra + 8 * h)), _mm256_mul_ps(_mm256_set1_ps(t_.scale), sum)),
                                 _mm256_set1_ps(t_.bias));
        const uint32_t cell = (in_cell >> (8 * h)) & 0xffu;
        if (cell != 0) {
          const __m256 ce = centred8(centred_sums + 8 * h, centred + 8 * h);
          const __m256i pick = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(cell)), lane_bits), lane_bits);
          e = _mm256_blendv_ps(e, ce, _mm256_castsi256_ps(pick));
        }
        _mm256_storeu_ps(est + 8 * h, e);
      }
#else
      for (int j = 0; j < PQ4Blocks::kGroup; ++j)
        est[j] = ((in_cell >> j) & 1u) != 0 ? centred_estimate(centred_sums[j], centred[j])
                                            : estimate(sums[j], coarse_ids == nullptr ? 0 : coarse_ids[j], extra[j]);
#endif
    }

   private:
    // The rank estimates of 16 coarse centroids: terms[l] + (scale * sums[l] + bias), the same
    // float operations on every level.
    static void rank_estimates(const uint16_t* sums, const float* terms, const PQ4Codebook::Table& t, float* est) {
#if LUMEK_ISA == 2
      const __m512 s = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(sums))));
      _mm512_store_ps(est, _mm512_add_ps(_mm512_loadu_ps(terms), _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(t.scale), s), _mm512_set1_ps(t.bias))));
#elif LUMEK_ISA == 1
      for (int h = 0; h < 2; ++h) {
        const __m256 s = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(sums + 8 * h))));
        _mm256_store_ps(est + 8 * h, _mm256_add_ps(_mm256_loadu_ps(terms + 8 * h),
                                                   _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(t.scale), s), _mm256_set1_ps(t.bias))));
      }
#else
      for (int l = 0; l < PQ4Blocks::kGroup; ++l) est[l] = terms[l] + (t.scale * static_cast<float>(sums[l]) + t.bias);
#endif
    }
    // The first index of the least of est[0 .. slots) (a multiple of 16), or -1 when that is
    // +inf or one is NaN.
    static int least_of(const float* est, int slots) {
#if LUMEK_ISA == 2
      __m512 m = _mm512_load_ps(est);
      for (int i = 16; i < slots; i += 16) m = _mm512_min_ps(m, _mm512_load_ps(est + i));
      const float least = _mm512_reduce_min_ps(m);
      if (!(least < kInf)) return -1;
      const __m512 want = _mm512_set1_ps(least);
      for (int i = 0; i < slots; i += 16) {
        const __m512 v = _mm512_load_ps(est + i);
        if (_mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q) != 0) return -1;
        const uint32_t hit = _mm512_cmp_ps_mask(v, want, _CMP_EQ_OQ);
        if (hit != 0) return i + __builtin_ctz(hit);
      }
      return -1;
#else
      const float least = value_range(est, slots).first;  // NaN when one is
      if (!(least < kInf)) return -1;
      for (int i = 0; i < slots; ++i)
        if (est[i] == least) return i;
      return -1;
#endif
    }
#if LUMEK_ISA >= 1
    // centred_estimate() of eight codes, with the same float operations in the same order.
    __m256 centred8(const uint16_t* sums, const float* centred) const {
      const __m256 csum = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums))));
      return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(coarse_term(centre_)), _mm256_loadu_ps(centred)),
                                         _mm256_mul_ps(_mm256_set1_ps(tc_.scale), csum)),
                           _mm256_set1_ps(tc_.bias));
    }
#endif
    float* coarse() const { return reinterpret_cast<float*>(store_ + static_cast<size_t>(nsub_) * 32); }
    float coarse_term(int j) const {
      const float c = coarse()[j];
      return std::isnan(c) ? fill_coarse_term(j) : c;
    }
    // A centroid's term is computed when a code of its cell is first scored. A walk that meets
    // many cells (data without tight clusters) takes all at once after a tenth of them: one pass
    // over the centroids costs about a tenth per term of computing each alone. On 49,257 x 100
    // unit rows in 256 cells, whose walks met about a hundred cells each, that took 1.07 / 1.16 /
    // 1.18x the queries per second at ef 16 / 32 / 64 (NSG M32, same ids). Out of line: the
    // estimates inline only the test above.
    __attribute__((noinline)) float fill_coarse_term(int j) const {
      if (++lazy_terms_ <= std::max(kLazyTerms, book_.coarse_count() / 10)) return coarse()[j] = book_.coarse_term(query_, j);
      book_.coarse_terms(query_, coarse());
      return coarse()[j];
    }
    // At least bytes of store, 64-byte aligned. Each part is written before it is read: the
    // tables by their builders, the coarse terms by the constructor.
    static uint8_t* buffer(std::vector<uint8_t, align_alloc<uint8_t>>& store, size_t bytes) {
      if (store.size() < bytes) store.resize(bytes);
      return store.data();
    }
    static constexpr int kLazyTerms = 8;
    const PQ4Codebook& book_;
    const float* query_;
    int nsub_;
    mutable int lazy_terms_ = 0;  // coarse terms computed one by one
    size_t ranking_at_;  // where the coarse ranking's table starts in the store
    uint8_t* store_;
    PQ4Codebook::Table t_;
    PQ4Codebook::Table tc_;
    int centre_ = -1;  // no coarse centroid matches until centre_on
  };

  // A walk's working memory besides the graph's: one per thread, reused by its every walk, so a
  // query allocates nothing. A walk reaches it once (a thread-local costs a call in a module).
  struct Scratch {
    Pool pool{0, 0, 0};
    CandidatePoolData spare;  // the pool's next entries while a group's candidates merge (pool_merge)
    Pool results{0, 0, 0};  // a filtered walk's allowed candidates
    searcher::EpochSet seen;  // the walk's visited nodes
    std::vector<uint8_t, align_alloc<uint8_t>> tables;
    std::vector<float> scored;   // the seed's estimates (cell members or entry points)
    std::vector<int> picked;     // the seeded members that may enter the pool
    std::vector<uint32_t> keys;  // their sort keys, when too many for the counting sort
    std::vector<Candidate<float>> ranked;  // the re-ranked candidates
    // The sub-cells the walk was seeded with, where each one's estimates start in scored, and
    // the walk numbers each one's members take (seeded_rows from seeded_first).
    int seeded[sub_cells::kMaxSubCells] = {};
    int seeded_at[sub_cells::kMaxSubCells] = {};
    int seeded_first[sub_cells::kMaxSubCells] = {};
    int seeded_rows[sub_cells::kMaxSubCells] = {};
    int seeded_count = 0;
  };
  // Walks one thread takes turns between (SearchGroup). Against one walk at a time, same ids, one
  // thread, two processes on one core timed interleaved (median of 9): MNIST NSG M16 1.08-1.11x
  // the queries per second at ef 12-24, the clustered set NSG M16 (expand 2) 1.04x, 384-dimension
  // sentence embeddings NSG M32 1.02 / 1.02 / 0.98x at ef 20 / 64 / 192; 8 walks gained less on
  // MNIST (1.06x) and more on the clustered set (1.09x).
  static constexpr int kGroupWalks = 4;
  // Walk i's scratch of the calling thread (i < kGroupWalks).
  static Scratch& scratch(int i = 0) {
    thread_local Scratch s[kGroupWalks];
    return s[i];
  }

  static constexpr float kInf = std::numeric_limits<float>::infinity();
  static constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // What an estimate must be below to enter the pool: anything while it has room, else below
  // its worst entry. The bound only falls during a walk, so a neighbour at or above it can be
  // dropped unvisited: seen again, it scores the same and is dropped again.
  static float admission_bound(const Pool& pool) {
    if (pool.size < pool.capacity) return kInf;
    return pool.size == 0 ? -kInf : pool.data[static_cast<size_t>(pool.size) - 1].dist;
  }
  // The codes of a group whose estimate is below bound, as a mask (bit j for code j): a loop over
  // its bits takes no branch per code on whether it passes.
  static uint32_t below(const float* est, float bound) {
    uint32_t mask = 0;
    for (int j = 0; j < PQ4Blocks::kGroup; ++j) mask |= static_cast<uint32_t>(est[j] < bound) << j;
    return mask;
  }

  // The group's fresh neighbours (listed, id not -1, and not visited) as a mask, bit j for ids[j].
  // The group's listed neighbours (ids other than -1) not in seen, as a mask (bit j for slot j):
  // their marks come from one gather, and nothing is read for empty slots.
  static uint32_t fresh_mask(const searcher::EpochSet& seen, const int* ids) {
#if LUMEK_ISA >= 1
    const __m256i epoch = _mm256_set1_epi32(seen.epoch()), byte = _mm256_set1_epi32(0xff), zero = _mm256_setzero_si256();
    uint32_t mask = 0;
    for (int h = 0; h < 2; ++h) {
      const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + 8 * h));
      const __m256i listed = _mm256_cmpgt_epi32(id, _mm256_set1_epi32(-1));
      // Four bytes from each listed id's mark (the set is padded for the last id); the first is its mark.
      const __m256i marks = _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(seen.marks()), id, listed, 1);
      const __m256i in = _mm256_cmpeq_epi32(_mm256_and_si256(marks, byte), epoch);
      mask |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(in, listed)))) << (8 * h);
    }
    return mask;
#else
    uint32_t mask = 0;
    for (int j = 0; j < PQ4Blocks::kGroup; ++j) mask |= static_cast<uint32_t>(ids[j] != -1 && !seen.get(ids[j])) << j;
    return mask;
#endif
  }
  // The group's codes coded against coarse centroid centre as a mask (none when centre is -1).
  static uint32_t cell_mask(const uint8_t* coarse, int centre) {
    if (centre < 0) return 0;
#if LUMEK_ISA >= 1
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(static_cast<char>(centre)))));
#else
    uint32_t mask = 0;
    for (int j = 0; j < PQ4Blocks::kGroup; ++j) mask |= static_cast<uint32_t>(coarse[j] == centre) << j;
    return mask;
#endif
  }

  // The exact copy the data is kept in (bytes or floats), handed to f.
  template <class F>
  void with_store(F&& f) const {
    if (exact_bytes_.codes) {
      f(exact_bytes_);
    } else {
      f(exact_);
    }
  }
  // The query prepared for that copy, handed to f.
  template <class F>
  void with_exact(const float* query, F&& f) const {
    with_store([&](const auto& store) { f(store.prepare_query(query)); });
  }

  // Loads the start of w's exact vector (the whole vector when it is short): enough lines for
  // the hardware to carry on the stream.
  template <class Exact>
  static void prefetch_vector(const Exact& exact, int w) {
    exact.prefetch(w, std::min(kRerankLines, exact.code_lines()));
  }

  // The upper levels' lists as blocks too: node w's list at level l (1 <= l <= its level) is
  // block upper_first_[w] + l - 1, so the descent scores 16 codes at a time from a few lines
  // instead of fetching every neighbour's exact vector.
  void upper_blocks(const PQ4Codebook::Code& codes) {
    const UpperLayers& up = *layers_;
    upper_first_.assign(static_cast<size_t>(nodes_), -1);
    std::vector<int> counts;
    for (int w = 0; w < nodes_; ++w) {
      const int top = up.levels[static_cast<size_t>(w)];
      if (top < 1) continue;
      upper_first_[static_cast<size_t>(w)] = static_cast<int>(counts.size());
      for (int level = 1; level <= top; ++level) counts.push_back(upper_level_list(up, w, level).second);
    }
    upper_ = PQ4Blocks(counts, nsub_, PQ4Blocks::Layout::kOneCell);
    for (int w = 0; w < nodes_; ++w)
      for (int level = 1; level <= up.levels[static_cast<size_t>(w)]; ++level) {
        const auto [ids, n] = upper_level_list(up, w, level);
        upper_.set(upper_first_[static_cast<size_t>(w)] + level - 1, ids, n, codes);
      }
    for (UpperLayers::List& list : layers_->lists) UpperLayers::List().swap(list);  // the blocks hold them now
  }

  // Every sub-cell's members as one block, coded against their cell's centroid: a walk can
  // start from the sub-cells of the query's cell nearest it, scored from the centred table. The
  // walk order holds each sub-cell's members as one range (sub_first_), in which order its block
  // codes them: their ids follow from the range, so the block holds only their centred terms and
  // codes. Each cell's members are one range too (cell_first_).
  // sub_of: each node's sub-cell.
  void cell_blocks(const PQ4Codebook::Code& codes, const std::vector<uint16_t>& sub_of) {
    const int subs = cell_subs_.back();
    sub_first_.assign(static_cast<size_t>(subs) + 1, 0);
    for (int w = 0; w < nodes_; ++w) ++sub_first_[static_cast<size_t>(sub_of[static_cast<size_t>(w)]) + 1];
    for (int s = 0; s < subs; ++s) sub_first_[static_cast<size_t>(s) + 1] += sub_first_[static_cast<size_t>(s)];
    // A cell's sub-cells are numbered together, so its members start where its first sub-cell's do.
    cell_first_.resize(cell_subs_.size());
    for (size_t j = 0; j < cell_subs_.size(); ++j) cell_first_[j] = sub_first_[static_cast<size_t>(cell_subs_[j])];
    std::vector<int> counts(static_cast<size_t>(subs));
    for (int s = 0; s < subs; ++s) counts[static_cast<size_t>(s)] = sub_first_[static_cast<size_t>(s) + 1] - sub_first_[static_cast<size_t>(s)];
    cells_ = PQ4Blocks(counts, nsub_, PQ4Blocks::Layout::kMembers);
    std::vector<int> members(static_cast<size_t>(nodes_));
    std::iota(members.begin(), members.end(), 0);
    // Each sub-cell's block is written alone (as the node blocks are).
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
    for (int s = 0; s < subs; ++s)
      errors.run([&] { cells_.set(s, members.data() + sub_first_[static_cast<size_t>(s)], counts[static_cast<size_t>(s)], codes); });
    errors.rethrow();
  }

  // The sub-cells of cell j a walk of the given width is seeded with, into sc.seeded (and where
  // each one's estimates will start, into sc.seeded_at); returns their member count. Nearest the
  // query first (by the metric's distance to their centroids, query the exact store's padded
  // query), until they hold kSeedPerEntry members per pool entry: a cell kept whole is seeded
  // whole.
  int seed_sub_cells(const float* query, int j, int width, Scratch& sc) const {
    const int s0 = cell_subs_[static_cast<size_t>(j)], s1 = cell_subs_[static_cast<size_t>(j) + 1];
    auto size = [&](int s) { return sub_first_[static_cast<size_t>(s) + 1] - sub_first_[static_cast<size_t>(s)]; };
    sc.seeded_count = 0;
    std::pair<float, int> by_distance[sub_cells::kMaxSubCells];
    for (int s = s0; s < s1; ++s)
      by_distance[s - s0] = {s1 - s0 == 1 ? 0.0f : fp32_distance<M>(query, sub_centroids_.data() + static_cast<size_t>(s) * static_cast<size_t>(sub_stride_), sub_stride_), s};
    std::sort(by_distance, by_distance + (s1 - s0));
    const int64_t want = static_cast<int64_t>(kSeedPerEntry) * width;
    int members = 0;
    for (int i = 0; i < s1 - s0 && members < want; ++i) {
      const int s = by_distance[i].second;
      sc.seeded[sc.seeded_count] = s;
      sc.seeded_at[sc.seeded_count] = members;
      sc.seeded_first[sc.seeded_count] = sub_first_[static_cast<size_t>(s)];
      sc.seeded_rows[sc.seeded_count++] = size(s);
      members += size(s);
    }
    return members;
  }

  // Offers the members of the sub-cells of cell j that seed_sub_cells picks to the pool (and,
  // filtered, the allowed ones to the results), scored from the table centred on j. The traced and
  // filtered walks offer every member, sub-cell by sub-cell in member order. The plain walk
  // fills its (empty) pool at once with what that would leave in it (fill_with_least). Returns
  // the groups scored.
  template <bool kTrace, bool kFilter>
  int seed_from_cell(const QueryTables& tables, const float* query, int j, Pool& pool, Pool* results, const uint8_t* allow,
                     std::vector<Trace>* trace, Scratch& sc) const {
    const int members = seed_sub_cells(query, j, pool.capacity, sc);
    int groups_scored = 0;
    for (int i = 0; i < sc.seeded_count; ++i) groups_scored += cells_.groups(sc.seeded[i]);
    std::vector<float>& scored = sc.scored;
    scored.resize(static_cast<size_t>(groups_scored) * PQ4Blocks::kGroup);
    alignas(64) uint16_t sums[PQ4Blocks::kGroup];
    // The groups load kSeedAhead ahead of the one scored: a group scores in less time than a
    // load from memory takes. Each sub-cell's estimates follow the last one's members (its
    // padding lanes overwritten).
    const int lines = static_cast<int>(cells_.group_bytes() / 64);
    for (int i = 0; i < sc.seeded_count; ++i) {
      const int s = sc.seeded[i], groups = cells_.groups(s);
      sc.seen.set_range(sc.seeded_first[i], sc.seeded_first[i] + sc.seeded_rows[i]);
      float* est = scored.data() + sc.seeded_at[i];
      for (int g = 1; g < kSeedAhead && g < groups; ++g) mem_prefetch(cells_.group(s, g), lines);
      for (int g = 0; g < groups; ++g) {
        const char* group = cells_.group(s, g);
        if (g + kSeedAhead < groups) mem_prefetch(cells_.group(s, g + kSeedAhead), lines);
        fastscan_group(cells_.nibbles(group), tables.centred_bytes(), nsub_, sums);
        tables.centred_estimates(sums, cells_.centred(group), est + static_cast<size_t>(g) * PQ4Blocks::kGroup);
      }
    }
    const float* est = scored.data();
    auto offer = [&](auto id_of) {
      if constexpr (kTrace || kFilter) {
        for (int t = 0; t < members; ++t) {
          const int v = id_of(t);
          const float d = est[t];
          if (pool.insert(v, d)) blocks_.prefetch_index(v);
          if constexpr (kFilter) {
            if (allow[order_[v]] != 0) results->insert(v, d);
          }
          if constexpr (kTrace) trace->push_back(Trace{0x3f3f3f3f, order_[v], trace_distance(d)});
        }
      } else {
        fill_with_least(est, members, pool, sc, id_of);
      }
    };
    if (sc.seeded_count == 1) {
      const int first = sc.seeded_first[0];
      offer([first](int t) { return first + t; });
    } else {
      // Estimate t's node: member t - seeded_at[i] of the last seeded sub-cell i starting at or before t.
      offer([&sc, this](int t) {
        int i = sc.seeded_count - 1;
        while (sc.seeded_at[i] > t) --i;
        return sc.seeded_first[i] + (t - sc.seeded_at[i]);
      });
    }
    return groups_scored;
  }

  // Fills the empty pool with what offering est[0 .. count) in order (candidate t being node
  // id_of(t)) would leave in it: the capacity least estimates, equal ones in offer order. A bound
  // with at least that many candidates at or below it, and not many more, is found by halving
  // (each step a vector count over the estimates); only those candidates are sorted.
  template <class IdOf>
  void fill_with_least(const float* est, int count, Pool& pool, Scratch& sc, IdOf id_of) const {
    const int take = std::min(pool.capacity, count);
    if (take == 0) return;
    auto [lo, hi] = value_range(est, count);
    // Estimates that are not numbers, or a pool already begun: offered one by one.
    if (std::isnan(lo) || pool.size != 0) {
      for (int t = 0; t < count; ++t)
        if (pool.insert(id_of(t), est[t])) blocks_.prefetch_index(id_of(t));
      return;
    }
    int at_hi = count;
    for (int step = 0; step < kSeedHalvings && at_hi > take + take / 4 + 2; ++step) {
      const float mid = lo + (hi - lo) * 0.5f;
      if (!(mid > lo && mid < hi)) break;
      const int n = count_at_most(est, count, mid);
      if (n >= take) {
        hi = mid, at_hi = n;
      } else {
        lo = mid;
      }
    }
    // The candidates at or below hi, in offer order (written without a branch per candidate).
    sc.picked.resize(2 * static_cast<size_t>(count));  // the second half for the radix sort
    int* picked = sc.picked.data();
    int n = 0, t = 0;
#if LUMEK_ISA == 2
    // Sixteen candidates per step, the picked ones' numbers stored packed.
    const __m512 bound = _mm512_set1_ps(hi);
    __m512i number = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (; t + 16 <= count; t += 16) {
      const __mmask16 in = _mm512_cmp_ps_mask(_mm512_loadu_ps(est + t), bound, _CMP_LE_OQ);
      _mm512_mask_compressstoreu_epi32(picked + n, in, number);
      n += __builtin_popcount(in);
      number = _mm512_add_epi32(number, _mm512_set1_epi32(16));
    }
#endif
    for (; t < count; ++t) {
      picked[n] = t;
      n += est[t] <= hi ? 1 : 0;
    }
    int ranked[kRankedSort];
    const int* order = ranked;
    if (n <= kRankedSort) {
      rank_sort(n, [&](int i) { return std::pair<float, int>(est[picked[i]], picked[i]); }, ranked, nullptr);
    } else {
      // A stable radix sort of the estimates' bits (picked holds member numbers in order, so
      // equal estimates stay in member order): on 1,000,000 x 128 rows in tight clusters at ef
      // 256, some 300 picked members, the seed took 12 us instead of 23 us with a comparison sort.
      sc.keys.resize(2 * static_cast<size_t>(n));
      uint32_t* keys = sc.keys.data();
      for (int i = 0; i < n; ++i) keys[i] = ordered_bits(est[picked[i]]);
      radix_sort(keys, picked, keys + n, picked + count, n);
      order = picked;
    }
    for (int r = 0; r < take; ++r) {
      const int v = id_of(order[r]);
      pool.append(v, est[order[r]]);
      blocks_.prefetch_index(v);
    }
  }

  // The most re-ranked candidates, and seeded members, sorted by rank counting (more candidates
  // take a comparison sort, more members a radix sort): its quadratic count still beat the comparison sort at 256 candidates (6-9%
  // more queries per second at ef 192-256, one thread), and a comparison sort of the seed's 66-82
  // members at ef 64 took longer than the rest of the query.
  static constexpr int kRankedRerank = 256;
  // How many groups ahead the cell seed loads.
  static constexpr int kSeedAhead = 3;
  // Members of the query's cell a walk is seeded with per pool entry, at least (whole sub-cells,
  // nearest first). On 1,000,000 x 128 rows in 1,000 tight clusters (256 cells of four clusters,
  // split into sub-cells of about one each), HNSW M16: one sub-cell at ef 16 and 64, the same
  // recall@10 as seeding the whole cell at 2.5x / 2.0x the queries per second.
  static constexpr int kSeedPerEntry = 8;
  // Halving steps at most when bounding the seed's members.
  static constexpr int kSeedHalvings = 12;
  static constexpr int kRankedSort = kRankedRerank;

  // Sorts the n pairs (key, tie) = pair(i), i < n (n at most kRankedRerank, no key NaN, distinct
  // ties) by key, equal keys by tie, writing the ties to ties and, when not null, the keys to keys.
  // Each pair's place is the count of those before it, found with vector compares and no branch
  // on the data: a few dozen to a few hundred pairs sort without the mispredicted branches of a
  // comparison sort. The seed sorts its picked members (ties: member numbers), the re-ranking its
  // candidates (ties: row ids).
  template <class Pair>
  static void rank_sort(int n, Pair pair, int* ties, float* keys) {
    alignas(32) float key[kRankedRerank + 8];
    alignas(32) int tie[kRankedRerank + 8];
    for (int i = 0; i < n; ++i) std::tie(key[i], tie[i]) = pair(i);
    // Padding past n: never before a pair (+inf is not below any key, and INT_MAX is no smaller tie).
    for (int i = n; i < n + 8; ++i) key[i] = kInf, tie[i] = std::numeric_limits<int>::max();
    for (int i = 0; i < n; ++i) {
      int place = 0;
#if LUMEK_ISA >= 1
      const __m256 k = _mm256_set1_ps(key[i]);
      const __m256i t = _mm256_set1_epi32(tie[i]);
      for (int j = 0; j < n; j += 8) {
        const __m256 v = _mm256_load_ps(key + j);
        const __m256i u = _mm256_load_si256(reinterpret_cast<const __m256i*>(tie + j));
        const __m256 before = _mm256_or_ps(_mm256_cmp_ps(v, k, _CMP_LT_OQ),
                                           _mm256_and_ps(_mm256_cmp_ps(v, k, _CMP_EQ_OQ), _mm256_castsi256_ps(_mm256_cmpgt_epi32(t, u))));
        place += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(before)));
      }
#else
      for (int j = 0; j < n; ++j) place += (key[j] < key[i] || (key[j] == key[i] && tie[j] < tie[i])) ? 1 : 0;
#endif
      ties[place] = tie[i];
      if (keys != nullptr) keys[place] = key[i];
    }
  }

  // A number whose unsigned order is x's order among floats that are not NaN, equal for -0 and +0.
  static uint32_t ordered_bits(float x) {
    x += 0.0f;  // -0 becomes +0
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  }

  // Sorts the n keys (and the values beside them) stably by key, in four passes of 8 bits, each
  // from one pair of buffers into the other; key2 and value2 hold n each while it works. The
  // result is in keys and values.
  static void radix_sort(uint32_t* keys, int* values, uint32_t* key2, int* value2, int n) {
    uint32_t *from_keys = keys, *to_keys = key2;
    int *from_values = values, *to_values = value2;
    for (int shift = 0; shift < 32; shift += 8) {
      int start[257] = {};
      for (int i = 0; i < n; ++i) ++start[((from_keys[i] >> shift) & 0xffu) + 1];
      if (start[((from_keys[0] >> shift) & 0xffu) + 1] == n) continue;  // one digit throughout: nothing moves
      for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
      for (int i = 0; i < n; ++i) {
        const int at = start[(from_keys[i] >> shift) & 0xffu]++;
        to_keys[at] = from_keys[i], to_values[at] = from_values[i];
      }
      std::swap(from_keys, to_keys);
      std::swap(from_values, to_values);
    }
    if (from_keys != keys) {
      std::copy(from_keys, from_keys + n, keys);
      std::copy(from_values, from_values + n, values);
    }
  }

  // The least and largest of est[0 .. count), count >= 1; both NaN when one is.
  static std::pair<float, float> value_range(const float* est, int count) {
    int i = 0;
    float lo = est[0], hi = est[0];
#if LUMEK_ISA >= 1
    if (count >= 8) {
      __m256 vlo = _mm256_loadu_ps(est), vhi = vlo, nan = _mm256_cmp_ps(vlo, vlo, _CMP_UNORD_Q);
      for (i = 8; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(est + i);
        vlo = _mm256_min_ps(vlo, v), vhi = _mm256_max_ps(vhi, v);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
      }
      if (_mm256_movemask_ps(nan) != 0) return {kNaN, kNaN};
      alignas(32) float l[8], h[8];
      _mm256_store_ps(l, vlo), _mm256_store_ps(h, vhi);
      for (int t = 0; t < 8; ++t) lo = std::min(lo, l[t]), hi = std::max(hi, h[t]);
    }
#endif
    for (; i < count; ++i) {
      if (std::isnan(est[i])) return {kNaN, kNaN};
      lo = std::min(lo, est[i]), hi = std::max(hi, est[i]);
    }
    return {lo, hi};
  }

  // How many of est[0 .. count) are at most t.
  static int count_at_most(const float* est, int count, float t) {
    int n = 0, i = 0;
#if LUMEK_ISA == 2
    const __m512 w = _mm512_set1_ps(t);
    for (; i + 16 <= count; i += 16) n += __builtin_popcount(_mm512_cmp_ps_mask(_mm512_loadu_ps(est + i), w, _CMP_LE_OQ));
#endif
#if LUMEK_ISA >= 1
    const __m256 b = _mm256_set1_ps(t);
    for (; i + 8 <= count; i += 8)
      n += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(est + i), b, _CMP_LE_OQ))));
#endif
    for (; i < count; ++i) n += est[i] <= t ? 1 : 0;
    return n;
  }

  // Greedy descent of the upper levels by estimate, as the exact one goes: at each level, move
  // to the best neighbour while one improves on the current node.
  void descend_by_estimate(const QueryTables& tables, int& cur, float& best) const {
    const UpperLayers& up = *layers_;
    alignas(64) uint16_t sums[PQ4Blocks::kGroup];
    descend_greedy(up.levels[static_cast<size_t>(cur)], cur, [&](int& at, int level) {
      bool moved = false;
      if (up.levels[static_cast<size_t>(at)] < level) return false;  // named at a level it does not reach
      const int block = upper_first_[static_cast<size_t>(at)] + level - 1;
      for (int g = 0; g < upper_.groups(block); ++g) {
        const char* group = upper_.group(block, g);
        fastscan_group(upper_.nibbles(group), tables.bytes(), nsub_, sums);
        const int* ids = PQ4Blocks::ids(group);
        for (int j = 0; j < PQ4Blocks::kGroup && ids[j] != -1; ++j) {
          const float d = tables.estimate(sums[j], 0, upper_.extra(group)[j]);
          if (d < best) {
            best = d;
            at = ids[j];
            moved = true;
          }
        }
      }
      return moved;
    });
  }

  // The groups of w's block a walk reads: on data in several cells, those up to the neighbours
  // in w's own sub-cell when that is a seeded one (all visited); else all.
  // A seeded sub-cell's members are one range of walk numbers, so that takes no load.
  int groups_to_read(int w, const Scratch& sc) const {
    for (int i = 0; i < sc.seeded_count; ++i)
      if (static_cast<unsigned>(w - sc.seeded_first[i]) < static_cast<unsigned>(sc.seeded_rows[i])) return own_sub_from_[static_cast<size_t>(w)];
    return blocks_.groups(w);
  }

  // The estimate of node w from its own code.
  float estimate(int w, const QueryTables& tables) const {
    const int sum = fastscan_one(nibbles_.data() + static_cast<size_t>(w) * static_cast<size_t>(nsub_), tables.bytes(), nsub_);
    return tables.estimate(sum, coarse_[static_cast<size_t>(w)], extra_[static_cast<size_t>(w)]);
  }

  // The pool's start: the upper levels descended by estimate, or every entry point. The traced
  // and filtered walks offer the entry points in list order; the plain walk fills its (empty)
  // pool at once with what that would leave in it (fill_with_least): a few dozen entry points
  // then cost one selection rather than an insert each.
  template <bool kInOrder>
  void seed(const QueryTables& tables, Pool& pool, Scratch& sc) const {
    searcher::EpochSet& seen = sc.seen;
    if (layers_) {
      const UpperLayers& up = *layers_;
      int cur = up.ep;
      float best = estimate(cur, tables);
      descend_by_estimate(tables, cur, best);
      pool.insert(cur, best);
      seen.set(cur);
      return;
    }
    const int groups = entries_.groups(0), n = static_cast<int>(entry_list_.size());
    sc.scored.resize(static_cast<size_t>(groups) * PQ4Blocks::kGroup);
    float* est = sc.scored.data();  // entry point t's estimate at est[t]
    alignas(64) uint16_t sums[PQ4Blocks::kGroup];
    for (int g = 0; g < groups; ++g) {
      const char* group = entries_.group(0, g);
      fastscan_group(entries_.nibbles(group), tables.bytes(), nsub_, sums);
      tables.group_estimates(sums, nullptr, nullptr, entries_.extra(group), nullptr, 0, est + g * PQ4Blocks::kGroup);
    }
    for (const int w : entry_list_) seen.set(w);
    if constexpr (kInOrder) {
      for (int t = 0; t < n; ++t) pool.insert(entry_list_[static_cast<size_t>(t)], est[t]);
    } else {
      fill_with_least(est, n, pool, sc, [this](int t) { return entry_list_[static_cast<size_t>(t)]; });
    }
  }

  // Adds the time since the last mark to a part of a WalkProfile (nothing without one), and the
  // time-stamp ticks since then to its part_ticks, the rate its kernel ticks convert at.
  class Laps {
   public:
    explicit Laps(WalkProfile* profile) : profile_(profile) {
      if (profile_ != nullptr) mark_ = Clock::now(), ticks_ = fenced_ticks();
    }
    void lap(double WalkProfile::*part) {
      if (profile_ == nullptr) return;
      const Clock::time_point now = Clock::now();
      const uint64_t ticks = fenced_ticks();
      profile_->*part += std::chrono::duration<double, std::nano>(now - mark_).count();
      profile_->part_ticks += ticks - ticks_;
      mark_ = now, ticks_ = ticks;
    }

   private:
    using Clock = std::chrono::steady_clock;
    WalkProfile* profile_;
    Clock::time_point mark_;
    uint64_t ticks_ = 0;
  };

  // A walk between two expansions: what its loop carries from one expanded node to the next, so
  // that several walks can take turns (SearchGroup).
  template <class Exact>
  struct Expansion {
    const Exact& exact;
    const QueryTables& tables;
    Scratch& sc;
    Pool* results;  // a filtered walk's allowed candidates
    const uint8_t* allow;
    std::vector<Trace>* trace;
    WalkProfile* profile;
    int centre;
    int expand;        // pool entries expanded at most
    int fetched = -1;  // the node whose block was last fetched ahead
    alignas(64) uint16_t sums[PQ4Blocks::kGroup] = {};
    alignas(64) uint16_t centred_sums[PQ4Blocks::kGroup] = {};
    bool has_next() const { return sc.pool.cur < std::min(sc.pool.size, expand); }
  };

  // A walk's start: the tables' coarse part, the pool emptied and seeded (and, filtered, the
  // results). Returns the walk's state before its first expansion.
  template <bool kTrace, bool kFilter, class Exact>
  Expansion<Exact> start_walk(const Exact& exact, QueryTables& tables, Scratch& sc, std::vector<Trace>* trace,
                              const uint8_t* allow, WalkProfile* profile, Laps& laps) const {
    if (!has_cells()) tables.set_coarse_term(0, fp32_distance<M>(exact.data(), one_centroid_.data(), static_cast<int>(one_centroid_.size())));
    laps.lap(&WalkProfile::table_ns);
    const int width = Width();
    // The pool holds at most nb_ nodes; its own visited set stays unused (the walk keeps sc.seen),
    // so it is sized for no more ids than that capacity, as the results pool's is.
    Pool& pool = sc.pool;
    pool.reset(std::min(nb_, width), width);
    sc.spare.resize(pool.data.size());
    sc.seen.reset(nb_);
    sc.seeded_count = 0;  // no sub-cell is seeded without cells (the scratch may come from another searcher)
    Pool* results = nullptr;
    if constexpr (kFilter) {
      sc.results.reset(width, width);  // never walked: its visited set stays unused
      results = &sc.results;
    }
    if (has_cells()) {
      // Data in several cells: the walk starts from the members of the query's nearest cell (its
      // sub-cells nearest the query), scored from the table centred on it, instead of
      // descending to one node (or taking the entry points of a flat graph, which may lie in
      // other clusters than the query's).
      const int j = tables.nearest_cell(cell_first_);
      tables.centre_on(j);
      laps.lap(&WalkProfile::table_ns);  // the centred table
      const int groups = seed_from_cell<kTrace, kFilter>(tables, exact.data(), j, pool, results, allow, trace, sc);
      if (profile != nullptr) profile->seed_codes += static_cast<int64_t>(groups) * PQ4Blocks::kGroup;
    } else {
      seed<kTrace || kFilter>(tables, pool, sc);
      if constexpr (kTrace) {
        for (int i = 0; i < pool.size; ++i)
          trace->push_back(Trace{0x3f3f3f3f, order_[pool.id(i)], trace_distance(pool.data[i].dist)});
      }
      if constexpr (kFilter) {
        for (int i = 0; i < pool.size; ++i)
          if (allow[order_[pool.id(i)]] != 0) results->insert(pool.id(i), pool.data[i].dist);
      }
    }
    laps.lap(&WalkProfile::seed_ns);
    // Only the best `expand` entries of the pool are expanded (all with expand_ 0); the others
    // are ranked with them at the end.
    const int expand = expand_ > 0 ? std::min(expand_, width) : width;
    return Expansion<Exact>{exact, tables, sc, results, allow, trace, profile, tables.centre(), expand};
  }

  // The likely next node's block loads while this one is scored; when a closer neighbour takes
  // its place, the new one's block is fetched as soon as the group that found it is done. Every
  // line of the groups it will read: against the first 28 lines (all of a block up to that size),
  // same ids, one thread, two processes on one core timed interleaved: GPT-2's tokens on 100 axes,
  // NSG M32 (two groups of 15 lines a node, the blocks far past the cache) 1.08 / 1.10 / 1.14x the
  // queries per second at ef 32 / 64 / 128; MNIST HNSW M16 and the clustered set HNSW M16 (expand 2)
  // 0.97-1.02x.
  template <class Exact>
  void fetch_next(Expansion<Exact>& x) const {
    const Pool& pool = x.sc.pool;
    if (x.has_next() && pool.id(pool.cur) != x.fetched) {
      x.fetched = pool.id(pool.cur);
      blocks_.prefetch(x.fetched, groups_to_read(x.fetched, x.sc));
    }
  }

  // Expands the walk's next pool entry; false (nothing done) once none is left.
  template <bool kTrace, bool kFilter, class Exact>
  bool expand_next(Expansion<Exact>& x) const {
    if (!x.has_next()) return false;
    Pool& pool = x.sc.pool;
    const QueryTables& tables = x.tables;
    const int centre = x.centre;
    const int u = pool.pop();
    fetch_next(x);
    // Every expanded candidate is re-ranked (with every pool entry expanded, those are all the
    // re-ranking reads): its exact vector starts loading now, while the walk goes on.
    prefetch_vector(x.exact, u);
    const int groups = groups_to_read(u, x.sc);
    for (int g = 0; g < groups; ++g) {
      const char* group = blocks_.group(u, g);
      const int* ids = PQ4Blocks::ids(group);
      const uint8_t* coarse = has_cells() ? PQ4Blocks::coarse(group) : nullptr;
      const float* extra = blocks_.extra(group);
      // Read only for codes in the cell.
      const float* centred = has_cells() ? blocks_.centred(group) : nullptr;
      // Only neighbours not visited yet can enter the pool: a group without one is not scored
      // (on clustered data most of a node's neighbours are visited before it is expanded).
      // Those in the query's coarse cell are scored from the centred table, the others from the
      // whole query's; fresh neighbours all of one kind take one scan.
      const uint32_t fresh = fresh_mask(x.sc.seen, ids);
      uint32_t in_cell = cell_mask(coarse, centre);
      if (fresh == 0) {
        fetch_next(x);
        continue;
      }
      in_cell &= fresh;
      const bool timed = x.profile != nullptr && x.profile->time_kernel;
      const uint64_t kernel_start = timed ? fenced_ticks() : 0;
      if (in_cell != 0) fastscan_group(blocks_.nibbles(group), tables.centred_bytes(), nsub_, x.centred_sums);
      if (in_cell != fresh) fastscan_group(blocks_.nibbles(group), tables.bytes(), nsub_, x.sums);
      if (timed) x.profile->kernel_ticks += fenced_ticks() - kernel_start;
      if (x.profile != nullptr) x.profile->walk_codes += PQ4Blocks::kGroup * ((in_cell != 0) + (in_cell != fresh));
      alignas(32) float est[PQ4Blocks::kGroup];
      tables.group_estimates(x.sums, x.centred_sums, coarse, extra, centred, in_cell, est);
      // A traced walk reports every neighbour, and a filtered one offers each to the results
      // too, whose bound differs: those take every neighbour to the visited check.
      constexpr bool kBounded = !kTrace && !kFilter;
      const float bound = kBounded ? admission_bound(pool) : kInf;
      // The fresh neighbours whose estimate can enter. Empty slots (id -1) are never fresh.
      uint32_t wanted = below(est, bound) & fresh;
      if constexpr (kBounded) {
        // All at once. Those the bound would refuse after earlier ones enter are marked visited
        // too: met again, they would score the same against a bound no higher.
        int found[PQ4Blocks::kGroup];
        float dist[PQ4Blocks::kGroup];
        int n = 0;
        for (; wanted != 0; wanted &= wanted - 1) {
          const int j = __builtin_ctz(wanted);
          const int v = ids[j];
          if (x.sc.seen.get(v)) continue;  // listed earlier in the same group
          x.sc.seen.set(v);
          found[n] = v, dist[n] = est[j], ++n;
        }
        // A node entering the pool may be expanded soon: load where its block lies.
        if (n != 0)
          for (uint32_t in = pool_offer(pool, found, dist, n, x.sc.spare); in != 0; in &= in - 1)
            blocks_.prefetch_index(found[__builtin_ctz(in)]);
        fetch_next(x);
        continue;
      }
      // Traced or filtered: each fresh neighbour in turn.
      while (wanted != 0) {
        const int j = __builtin_ctz(wanted);
        wanted &= wanted - 1;
        const int v = ids[j];
        const float d = est[j];
        if (x.sc.seen.get(v)) continue;  // listed earlier in the same group
        x.sc.seen.set(v);
        if (pool_insert(pool, v, d)) blocks_.prefetch_index(v);
        if constexpr (kFilter) {
          if (x.allow[order_[v]] != 0) x.results->insert(v, d);
        }
        if constexpr (kTrace) x.trace->push_back(Trace{order_[u], order_[v], trace_distance(d)});
      }
      fetch_next(x);
    }
    return true;
  }

  // Writes max(k, Width()) ids to dst (and distances to dists unless null). profile, when not
  // null, receives the time of the walk's parts (see WalkProfile).
  template <bool kTrace, bool kFilter, class Exact>
  void Walk(const Exact& exact, const float* query, int k, int* dst, float* dists, std::vector<Trace>* trace,
            const uint8_t* allow, WalkProfile* profile = nullptr) const {
    Laps laps(profile);
    Scratch& sc = scratch();
    QueryTables tables(book_, query, sc.tables);
    Expansion<Exact> x = start_walk<kTrace, kFilter>(exact, tables, sc, trace, allow, profile, laps);
    while (expand_next<kTrace, kFilter>(x)) {
    }
    laps.lap(&WalkProfile::walk_ns);
    rerank(kFilter ? sc.results : sc.pool, exact, dst, dists, std::max(k, Width()), sc.ranked);
    laps.lap(&WalkProfile::rerank_ns);
    if (profile != nullptr) {
      ++profile->queries;
      profile->subspaces = nsub_;
    }
  }

  // The plain walks of queries[0 .. count), count at most kGroupWalks, taking turns one
  // expansion each: while one scores a block, the blocks the others expand next are loading.
  // Each walk is the one Walk makes, so the ids and distances are the same. profile, when not
  // null, receives the time of the walks' parts, summed over them (see WalkProfile).
  template <class Quantizer>
  void walk_group(const Quantizer& quant, const float* const* queries, int count, int k, int* ids, float* dists,
                  int stride, WalkProfile* profile = nullptr) const {
    using Exact = decltype(quant.prepare_query(queries[0]));
    std::optional<Exact> exact[kGroupWalks];
    std::optional<QueryTables> tables[kGroupWalks];
    std::optional<Expansion<Exact>> walks[kGroupWalks];
    Laps laps(profile);
    for (int i = 0; i < count; ++i) {
      Scratch& sc = scratch(i);
      exact[i].emplace(quant.prepare_query(queries[i]));
      tables[i].emplace(book_, queries[i], sc.tables);
      walks[i].emplace(start_walk<false, false>(*exact[i], *tables[i], sc, nullptr, nullptr, profile, laps));
    }
    bool live[kGroupWalks];
    for (int i = 0; i < kGroupWalks; ++i) live[i] = i < count;
    for (int left = count; left > 0;) {
      for (int i = 0; i < count; ++i)
        if (live[i] && !expand_next<false, false>(*walks[i])) live[i] = false, --left;
    }
    laps.lap(&WalkProfile::walk_ns);
    const int out = std::max(k, Width());
    for (int i = 0; i < count; ++i) {
      Scratch& sc = scratch(i);
      rerank(sc.pool, *exact[i], ids + static_cast<int64_t>(i) * stride,
             dists == nullptr ? nullptr : dists + static_cast<int64_t>(i) * stride, out, sc.ranked);
    }
    laps.lap(&WalkProfile::rerank_ns);
    if (profile != nullptr) {
      profile->queries += count;
      profile->subspaces = nsub_;
    }
  }

  // Exact distances of the pool's entries, nearest first (equal distances by row id), as row ids
  // and, when dists is not null, those distances (+inf past the last entry).
  template <class Exact>
  void rerank(const Pool& pool, const Exact& exact, int* dst, float* dists, int width, std::vector<Candidate<float>>& out) const {
    const int filled = std::min(pool.size, width);
    out.resize(static_cast<size_t>(filled));
    int i = 0;
    // Each step fetches the next step's four vectors ahead, every line of them. Against the start
    // of each alone, same ids, one thread, two processes on one core timed interleaved: MNIST NSG
    // M16 1.12 / 1.05 / 1.01x the queries per second at ef 12 / 16 / 32, 384-dimension sentence
    // embeddings NSG M32 1.02 / 1.03 / 1.04x at ef 20 / 64 / 192; all lines of vectors past 28
    // against the first 28, GPT-2's 768-dimension tokens NSG M32: 1.01 / 1.01 / 1.05x at ef 32 /
    // 128 / 256.
    for (int t = 0; t < 4 && t < filled; ++t) exact.prefetch_whole(pool.id(t));
    for (; i + 4 <= filled; i += 4) {
      for (int t = i + 4; t < i + 8 && t < filled; ++t) exact.prefetch_whole(pool.id(t));
      int ids[4];
      float d[4];
      for (int t = 0; t < 4; ++t) ids[t] = pool.id(i + t);
      exact.template distances<4>(ids, d);
      for (int t = 0; t < 4; ++t) out[static_cast<size_t>(i + t)] = {order_[ids[t]], d[t]};
    }
    for (; i < filled; ++i) out[static_cast<size_t>(i)] = {order_[pool.id(i)], exact.distance(pool.id(i))};
    if (filled <= kRankedRerank) {
      rank_sort(filled, [&](int t) { return std::pair<float, int>(out[static_cast<size_t>(t)].dist, out[static_cast<size_t>(t)].id); },
                dst, dists);
    } else {
      std::sort(out.begin(), out.end());
      for (i = 0; i < filled; ++i) dst[i] = out[static_cast<size_t>(i)].id;
      if (dists != nullptr)
        for (i = 0; i < filled; ++i) dists[i] = out[static_cast<size_t>(i)].dist;
    }
    for (i = filled; i < width; ++i) dst[i] = -1;
    if (dists != nullptr)
      for (i = filled; i < width; ++i) dists[i] = kInf;
  }

  static constexpr int kMaxSlots = 4096;
  // Whether the codebook split the data into several coarse cells (then the node blocks hold
  // centred terms and walks start from the query's cell).
  bool has_cells() const { return book_.coarse_count() > 1; }
  Graph<int> graph_;
  int dsub_ = 0;
  int subspaces_ = 0;  // SetSubspaces (0: automatic)
  int nb_ = 0;
  int nodes_ = 0;
  int nsub_ = 0;
  int ef_ = 32;
  int expand_ = 0;  // pool entries a walk expands at most (0: all)
  PQ4Codebook book_;
  // Each node's own code, in walk order: nibbles (one byte per padded sub-space), coarse
  // centroid, extra term.
  std::vector<uint8_t> nibbles_;
  std::vector<uint8_t> coarse_;
  std::vector<float> extra_;
  PQ4Blocks blocks_;
  // The exact vectors in walk order, for the descent and the re-ranking: float32, or (the one
  // holding codes) bytes when every value is an exact unsigned byte.
  FP32Quantizer<M> exact_;
  FP32Quantizer<M, uint8_t> exact_bytes_;
  std::vector<int> order_;      // walk number -> row id
  std::unique_ptr<UpperLayers> layers_;
  // Data in one coarse cell: the entry points of a graph without upper levels, as one block, or
  // the upper levels' lists with their codes.
  PQ4Blocks entries_;
  std::vector<int> entry_list_;  // the entry points entries_ codes, in its order
  PQ4Blocks upper_;
  // Data in several coarse cells: each sub-cell's members, block s for sub-cell s.
  PQ4Blocks cells_;
  std::vector<int> cell_first_;  // cell j's members are walk numbers cell_first_[j] .. cell_first_[j + 1]
  std::vector<int> cell_subs_;   // cell j's sub-cells are cell_subs_[j] .. cell_subs_[j + 1] - 1
  std::vector<int> sub_first_;   // sub-cell s's members are walk numbers sub_first_[s] .. sub_first_[s + 1]
  // Sub-cell s's centroid at s * sub_stride_, zero-padded like the exact store's queries.
  std::vector<float, align_alloc<float>> sub_centroids_;
  int sub_stride_ = 0;
  // Data in several cells: each node's first group holding a neighbour in its own sub-cell (its
  // neighbours in other cells, then in other sub-cells of its own, come first in its block).
  std::vector<uint16_t> own_sub_from_;
  std::vector<int> upper_first_;  // node -> its level-1 block in upper_ (-1 below level 1)
  // Data in one coarse cell: its centroid, zero-padded to the exact store's aligned width.
  std::vector<float, align_alloc<float>> one_centroid_;
};

}  // namespace LUMEK_NS
}  // namespace lumek
