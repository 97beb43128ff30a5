// The search engine interface held by the Python Searcher, and the searcher factory.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumek/graph/graph.h"

namespace lumek {

// One record of a traced search: the expanded node, the evaluated node, its distance.
struct Trace {
  int parent;
  int node;
  int dist;
};

// Where one searcher's walks spent their time, summed over the queries profiled (a benchmark
// probe): the query tables, the seeding (a cell's members, or the upper levels' descent), the walk
// proper and the exact re-ranking, with the codes the seeding and the walk scanned (16 per group
// scored) and the sub-spaces each code spans. With time_kernel set, kernel_ns is the part of
// walk_ns spent inside the scoring kernel's calls (their waits for the block's lines included),
// from time-stamp ticks converted at the rate the parts' own ticks and nanoseconds give; the fences
// around each call slow the walk, so the walk's time is best read from a run without.
struct WalkProfile {
  bool time_kernel = false;
  int64_t queries = 0;
  int subspaces = 0;
  int64_t seed_codes = 0;
  int64_t walk_codes = 0;
  double table_ns = 0, seed_ns = 0, walk_ns = 0, rerank_ns = 0, kernel_ns = 0;
  uint64_t part_ticks = 0, kernel_ticks = 0;  // over all four parts; inside the kernel's calls
  // Sets kernel_ns from the ticks, once the walks are done.
  void convert_ticks() {
    if (part_ticks > 0)
      kernel_ns = static_cast<double>(kernel_ticks) * (table_ns + seed_ns + walk_ns + rerank_ns) / static_cast<double>(part_ticks);
  }
};

class SearcherBase {
 public:
  virtual void SetData(const float* data, int n, int dim) = 0;
  virtual void Optimize(int num_threads) = 0;
  // Writes max(k, Width()) ids to dst, nearest first; slots no reached node fills hold -1.
  virtual void Search(const float* query, int k, int* dst, bool flag) const = 0;
  // Search whose results hold only nodes v with allow[v] != 0 (allow covers every node); the walk
  // still passes through the others. Writes exactly ef ids like Search.
  virtual void SearchAllowed(const float* query, int k, int* dst, const uint8_t* allow) const = 0;
  virtual std::vector<Trace> TraceSearch(const float* query, int k, int* dst) const = 0;
  virtual void SetEf(int ef) = 0;
  // Level 4: later walks end once the `expand` best entries of their pool are expanded (0: every
  // entry, the default); the whole pool of ef is still ranked exactly. Where the seeding already scores
  // the query's neighbourhood (data in several coarse cells), a few expansions reach the recall
  // of many. Throws std::logic_error for a searcher without it. Never beside searches.
  virtual void SetExpand(int expand) {
    (void)expand;
    throw std::logic_error("this searcher expands every candidate of its pool");
  }
  // Level 4: the codes SetData makes take exactly n sub-spaces (0: chosen from the data; see
  // PQ4Codebook::set_subspace_count). Throws std::logic_error for a searcher without them. Call
  // before SetData.
  virtual void SetSubspaces(int n) {
    (void)n;
    throw std::logic_error("this searcher has no sub-space codes");
  }
  // Adds the ids (graph nodes) to the entry points that seed every walk of a graph without upper
  // levels, skipping ones already listed. Throws std::invalid_argument for a graph with upper
  // levels (its walk starts from their descent), an id that is not a node, or a searcher that
  // does not walk from entry points. Call before SetData (a searcher may lay out its storage
  // from the entry points there), never beside searches.
  virtual void AddEntryPoints(const std::vector<int>& ids) {
    (void)ids;
    throw std::invalid_argument("this searcher does not take added entry points");
  }
  // Candidate ids a search writes: ef, or nb + 1 when ef exceeds the nb base vectors (the pool
  // holds at most nb nodes, and the extra slot is a -1 that ends the list for a caller reading
  // up to the first -1). No walk can fill more pool slots than there are nodes, so a larger ef
  // searches exactly as ef = nb does, and nothing is allocated for the larger value.
  virtual int Width() const = 0;
  // The bytes the searcher holds for its graph, codes and exact copies (after SetData), not
  // counting the per-thread scratch of its walks.
  virtual size_t MemoryBytes() const = 0;
  // The prefetch parameters Optimize tunes, set directly: codes are fetched `ahead` neighbour
  // slots before they are scored, `lines` cache lines each. A searcher without them (it fetches
  // whole blocks) ignores the call and reports (0, 0). Never beside searches.
  virtual void SetPrefetch(int ahead, int lines) { (void)ahead, (void)lines; }
  virtual std::pair<int, int> Prefetch() const { return {0, 0}; }
  // Whether the walk itself ranks its ids by exact distance (from its own exact copy of the
  // vectors), so that SearchRanked can hand those distances out with them.
  virtual bool RanksExactly() const { return false; }
  // Search, or SearchAllowed when allow is not null, that also writes each id's exact distance
  // beside it (+inf where ids hold -1), max(k, Width()) of each. Only for a searcher that
  // RanksExactly.
  virtual void SearchRanked(const float* query, int k, int* ids, float* dists, const uint8_t* allow) const {
    (void)query, (void)k, (void)ids, (void)dists, (void)allow;
    throw std::logic_error("this searcher does not rank its results exactly");
  }
  // How many queries one thread should hand SearchGroup at once: a searcher that takes turns
  // between several walks, so that one's memory loads overlap another's scoring, says how many.
  virtual int GroupSize() const { return 1; }
  // Search of queries[0 .. count) (count at most GroupSize()), or SearchRanked with no filter when
  // dists is not null: query i's ids at ids + i * stride (and distances at dists + i * stride),
  // max(k, Width()) of each, exactly as the single-query call writes them.
  virtual void SearchGroup(const float* const* queries, int count, int k, int* ids, float* dists, int stride) const {
    for (int i = 0; i < count; ++i) {
      if (dists == nullptr) {
        Search(queries[i], k, ids + static_cast<int64_t>(i) * stride, false);
      } else {
        SearchRanked(queries[i], k, ids + static_cast<int64_t>(i) * stride, dists + static_cast<int64_t>(i) * stride, nullptr);
      }
    }
  }
  // Search that adds the time of its parts to *profile; false (nothing searched) for a searcher
  // that cannot say.
  virtual bool ProfileSearch(const float* query, int* dst, WalkProfile* profile) const {
    (void)query, (void)dst, (void)profile;
    return false;
  }
  // SearchGroup (ids only) that adds the time of its parts to *profile, its walks taking turns as
  // a batch's do; false (nothing searched) for a searcher that cannot say.
  virtual bool ProfileSearchGroup(const float* const* queries, int count, int* ids, int stride, WalkProfile* profile) const {
    (void)queries, (void)count, (void)ids, (void)stride, (void)profile;
    return false;
  }
  virtual ~SearcherBase() = default;
};

// The searcher for a graph, a metric name ("L2" or "IP"; others throw std::invalid_argument)
// and a quantizer level, compiled for the active instruction-set level. Prints the level's
// message; throws UnsupportedType for a level it has no searcher for.
std::unique_ptr<SearcherBase> create_searcher(const Graph<int>& graph, const std::string& metric, int level);

}  // namespace lumek
