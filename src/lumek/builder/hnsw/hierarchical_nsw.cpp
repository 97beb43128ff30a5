/*
 * Builds a layered proximity graph that several threads can extend at once, and searches it. An
 * insertion claims an id, draws a level, descends greedily to that level, then searches each layer
 * from there down and links the new element both ways with the pruned result. A query takes the
 * same descent but runs the wide search in layer 0 alone. Level-0 links, the label and, unless
 * borrowed, the vector share one block per element, while upper lists are allocated separately.
 * Link lists are copied under a per-element mutex, so distances are computed on private copies.
 */
#include "lumek/builder/hnsw/hierarchical_nsw.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "lumek/builder/hnsw/level_draw.h"
#include "lumek/builder/occlusion_prune.h"
#include "lumek/common/candidate.h"
#include "lumek/common/check.h"
#include "lumek/common/memory.h"

namespace hnswlib {

namespace {

// The level multiplier is 1 / ln M and a level-0 link count must fit in 16 bits.
size_t checked_m(size_t m) {
  // M = 1 would divide by ln 1 = 0, and M = 32767 doubles to 65534, the largest doubled count that
  // 16 bits hold.
  lumek::check(m >= 2 && m <= 0x7FFF, "HNSW M must be in [2, 32767], got %zu", m);
  return m;
}

// Vectors fetched ahead of the distance being computed in a layer search.
constexpr size_t kPrefetchAhead = 2;

// Internal ids are uint32 with all bits set reserved for "no entry point".
size_t checked_capacity(size_t n) {
  lumek::check(n < 0xFFFFFFFFu, "HNSW capacity must be below 2^32 - 1, got %zu", n);
  return n;
}

}  // namespace

template <typename dist_t>
HierarchicalNSW<dist_t>::HierarchicalNSW(SpaceInterface<dist_t>* space, size_t max_elements, size_t M_,
                                         size_t ef_construction, const void* borrowed_vectors)
    : capacity(checked_capacity(max_elements)),
      M(checked_m(M_)),
      max_links(M_),
      max_links0(2 * M_),
      ef_build(std::max(ef_construction, M_)),
      level_mult(1.0 / std::log(static_cast<double>(M_))),
      element_locks(max_elements),
      label_locks(kLabelLocks),
      element_level(max_elements, -1),
      vector_bytes(space->get_data_size()),
      borrowed(static_cast<const char*>(borrowed_vectors)),
      distance(space->get_dist_func()),
      distance_param(space->get_dist_func_param()) {
  upper_list_bytes = max_links * sizeof(tableint) + sizeof(linklistsizeint);
  links0_bytes = max_links0 * sizeof(tableint) + sizeof(linklistsizeint);
  // A block holds the level-0 count and links, then the vector if owned, then the label. With M =
  // 16 and 512-byte vectors the links take 32 * 4 + 4 = 132 bytes, the label starts at 644 and the
  // block is 652 bytes; with borrowed vectors these become 132 and 140.
  label_start = links0_bytes + (borrowed != nullptr ? 0 : vector_bytes);
  block_bytes = label_start + sizeof(labeltype);
  // The vector may straddle one more cache line than its length covers.
  prefetch_lines_ = static_cast<int>(std::min<size_t>(27, (vector_bytes + 63) / 64 + 1));

  visited_pool = std::make_unique<VisitedListPool>(1, static_cast<uint32_t>(max_elements));
  if (borrowed == nullptr) label_map.reserve(capacity);
  // The block array is filled element by element as elements arrive; huge pages cut the
  // translation misses of the random accesses during insertion.
  const size_t bytes = lumek::round_up(std::max<size_t>(capacity * block_bytes, 1), lumek::kHugeBlock);
  blocks = static_cast<char*>(lumek::aligned_or_throw(lumek::kHugeBlock, bytes));
  // This is only a hint, so its result is ignored: without huge pages the memory works the same.
  madvise(blocks, bytes, MADV_HUGEPAGE);
  // Zeroed pointers mark elements without upper lists, which lets the destructor pass every entry
  // to free.
  upper_blocks = static_cast<char**>(std::calloc(std::max<size_t>(capacity, 1), sizeof(char*)));
  if (upper_blocks == nullptr) {
    // The destructor does not run for an object whose constructor throws, so the block array has
    // to be freed by hand.
    std::free(blocks);
    throw std::bad_alloc();
  }
  // One base and one stride describe both layouts: borrowed vectors lie end to end, owned ones are
  // a whole block apart.
  vector_base = borrowed != nullptr ? borrowed : blocks + links0_bytes;
  vector_stride = borrowed != nullptr ? vector_bytes : block_bytes;
}

template <typename dist_t>
HierarchicalNSW<dist_t>::~HierarchicalNSW() {
  // The loop covers the full capacity, not the inserted count, because with borrowed vectors ids
  // are row numbers and may be filled in any order.
  if (upper_blocks != nullptr)
    for (size_t i = 0; i < capacity; ++i) std::free(upper_blocks[i]);
  std::free(upper_blocks);
  std::free(blocks);
}

template <typename dist_t>
labeltype HierarchicalNSW<dist_t>::getExternalLabel(tableint c) const {
  // The label can sit at an offset that is not a multiple of its size, such as 644, so it is
  // copied out instead of being read through a typed pointer.
  labeltype label;
  std::memcpy(&label, blocks + c * block_bytes + label_start, sizeof(label));
  return label;
}

template <typename dist_t>
tableint HierarchicalNSW<dist_t>::internalId(labeltype label) const {
  if (borrowed == nullptr) return label_map.at(label);
  // Borrowed labels are the ids themselves. The range test must come first, as it guards the index
  // into element_level, where -1 marks a row not yet inserted.
  if (label >= capacity || element_level[label] < 0) throw std::out_of_range("label not in the index");
  return static_cast<tableint>(label);
}

template <typename dist_t>
int HierarchicalNSW<dist_t>::getRandomLevel() {
  uint32_t g1, g2;
  {
    // Both draws are taken under one lock, so a level uses two consecutive values of the engine
    // even when threads insert together.
    std::lock_guard<std::mutex> lock(level_lock);
    g1 = static_cast<uint32_t>(level_engine());
    g2 = static_cast<uint32_t>(level_engine());
  }
  return lumek::level_from_draws(g1, g2, level_mult);
}

template <typename dist_t>
void HierarchicalNSW<dist_t>::prefetchVector(tableint id) const {
  lumek::mem_prefetch(getDataByInternalId(id), prefetch_lines_);
}

template <typename dist_t>
void HierarchicalNSW<dist_t>::prefetchList(tableint id, int level) const {
  // Only level-0 lists have an address that follows directly from the id; upper lists sit behind a
  // pointer that would have to be loaded first.
  if (level == 0) lumek::mem_prefetch(blocks + id * block_bytes, static_cast<int>((links0_bytes + 63) / 64));
}

// The buffer must have room for the longest list, max_links0 ids. The caller must not hold x's
// mutex, because std::mutex cannot be locked twice by one thread.
template <typename dist_t>
size_t HierarchicalNSW<dist_t>::copyList(tableint x, int level, tableint* out) const {
  std::lock_guard<std::mutex> lock(element_locks[x]);
  const linklistsizeint* list = linkList(x, level);
  const size_t count = listCount(list);
  std::memcpy(out, listIds(list), count * sizeof(tableint));
  return count;
}

// On entry cur_dist must be the distance of cur, and it is kept in step with each move. Levels
// from from_level down to to_level + 1 are walked, each until no neighbour is nearer: from 3 to 1
// visits levels 3 and 2.
template <typename dist_t>
tableint HierarchicalNSW<dist_t>::greedyDescent(tableint cur, dist_t& cur_dist, const void* datapoint, int from_level,
                                                int to_level) const {
  std::vector<tableint> ids(max_links0);
  for (int level = from_level; level > to_level; --level) {
    bool changed = true;
    while (changed) {
      changed = false;
      const size_t count = copyList(cur, level, ids.data());
      for (size_t j = 0; j < count; ++j) {
        const dist_t d = dist(datapoint, getDataByInternalId(ids[j]));
        // Each move strictly lowers the distance, so equal distances cannot make the walk cycle.
        if (d < cur_dist) {
          cur_dist = d;
          cur = ids[j];
          changed = true;
        }
      }
    }
  }
  return cur;
}

template <typename dist_t>
typename HierarchicalNSW<dist_t>::Heap HierarchicalNSW<dist_t>::searchBaseLayer(tableint ep, const void* datapoint,
                                                                                int layer) const {
  return searchLayer(ep, datapoint, layer, ef_build);
}

// Best-first search that returns up to ef of the nearest elements found, with the farthest on top.
// The result contains at least ep, which connect_new_element relies on.
template <typename dist_t>
typename HierarchicalNSW<dist_t>::Heap HierarchicalNSW<dist_t>::searchLayer(tableint ep, const void* datapoint,
                                                                            int layer, size_t ef) const {
  std::unique_ptr<VisitedList> visited = visited_pool->getFreeVisitedList();
  vl_type* marks = visited->marks.get();
  const vl_type tag = visited->tag;

  std::vector<std::pair<dist_t, tableint>> top_store;
  // An element is pushed before the farthest is popped, so the heap briefly holds ef + 1 entries.
  top_store.reserve(ef + 1);
  Heap top_candidates(CompareByFirst(), std::move(top_store));
  // The candidate heap (nearest on top through negated distances) and the id buffer are
  // reused by the thread from one search to the next.
  static thread_local std::vector<std::pair<dist_t, tableint>> candidates;
  static thread_local std::vector<tableint> ids;
  // A search that stops early leaves candidates behind, so the reused buffer has to be emptied.
  candidates.clear();
  ids.resize(max_links0);
  const CompareByFirst by_first;

  dist_t d = dist(datapoint, getDataByInternalId(ep));
  top_candidates.emplace(d, ep);
  candidates.emplace_back(-d, ep);
  dist_t bound = d;
  marks[ep] = tag;

  while (!candidates.empty()) {
    const std::pair<dist_t, tableint> best = candidates.front();
    // Once the results are full and the nearest open candidate is farther than the worst of them,
    // the search ends.
    if (-best.first > bound && top_candidates.size() == ef) break;
    std::pop_heap(candidates.begin(), candidates.end(), by_first);
    candidates.pop_back();
    // The next candidate is usually expanded next: start fetching its list.
    if (!candidates.empty()) prefetchList(candidates.front().second, layer);

    // Copy the list under its lock, keep the unvisited ids and start fetching their vectors;
    // the distances are computed after the lock is released.
    const size_t count = copyList(best.second, layer, ids.data());
    size_t fresh = 0;
    // Unvisited ids are packed to the front of the same buffer; fresh never passes j, so no unread
    // id is overwritten. If 9 was already visited, 4, 9, 7 becomes 4, 7 with fresh = 2.
    for (size_t j = 0; j < count; ++j) {
      const tableint id = ids[j];
      if (marks[id] == tag) continue;
      marks[id] = tag;
      ids[fresh++] = id;
    }
    // The first two vectors are requested here, and step j of the loop below requests vector j +
    // 2, so each is requested once.
    for (size_t j = 0; j < std::min(kPrefetchAhead, fresh); ++j) prefetchVector(ids[j]);
    for (size_t j = 0; j < fresh; ++j) {
      if (j + kPrefetchAhead < fresh) prefetchVector(ids[j + kPrefetchAhead]);
      const tableint id = ids[j];
      d = dist(datapoint, getDataByInternalId(id));
      if (top_candidates.size() < ef || bound > d) {
        candidates.emplace_back(-d, id);
        std::push_heap(candidates.begin(), candidates.end(), by_first);
        top_candidates.emplace(d, id);
        if (top_candidates.size() > ef) top_candidates.pop();
        bound = top_candidates.top().first;
      }
    }
  }
  visited_pool->releaseVisitedList(std::move(visited));
  return top_candidates;
}

template <typename dist_t>
void HierarchicalNSW<dist_t>::getNeighborsByHeuristic2(Heap& top_candidates, size_t limit) const {
  // Fewer candidates than the limit are all kept without pruning; exactly limit candidates still
  // go through it.
  if (top_candidates.size() < limit) return;
  // Nearest first; among equal distances the larger id first. Buffers are reused per thread.
  static thread_local std::vector<lumek::Candidate<dist_t>> closest;
  static thread_local std::vector<lumek::Candidate<dist_t>> kept;
  closest.clear();
  while (!top_candidates.empty()) {
    closest.push_back(lumek::Candidate<dist_t>{static_cast<int>(top_candidates.top().second), top_candidates.top().first});
    top_candidates.pop();
  }
  std::sort(closest.begin(), closest.end(), [](const lumek::Candidate<dist_t>& a, const lumek::Candidate<dist_t>& b) {
    return a.dist < b.dist || (a.dist == b.dist && a.id > b.id);
  });
  lumek::occlusion_prune(closest.data(), closest.size(), limit, -1,
                  [&](int a, int b) {
                    return dist(getDataByInternalId(static_cast<tableint>(a)), getDataByInternalId(static_cast<tableint>(b)));
                  },
                  [&](int a, int b, dist_t) {
                    return std::memcmp(getDataByInternalId(static_cast<tableint>(a)),
                                       getDataByInternalId(static_cast<tableint>(b)), vector_bytes) == 0;
                  },
                  kept);
  // The survivors return through the caller's heap, so the farthest is on top again.
  for (const auto& k : kept) top_candidates.emplace(k.dist, static_cast<tableint>(k.id));
}

// Links c to its pruned candidates in one layer and adds the back links. The caller holds c's
// element lock, and each neighbour's lock is taken in turn for its own list only. Returns the
// nearest chosen neighbour as the start for the next layer down.
template <typename dist_t>
tableint HierarchicalNSW<dist_t>::connect_new_element(const void* datapoint, tableint c, Heap& top_candidates,
                                                      int level) {
  const size_t cap = level == 0 ? max_links0 : max_links;
  // The limit is M even at level 0, where a list holds 2 * M, so a new element starts with room
  // for back links from later ones.
  getNeighborsByHeuristic2(top_candidates, M);

  std::vector<tableint> chosen;
  chosen.reserve(top_candidates.size());
  while (!top_candidates.empty()) {
    chosen.push_back(top_candidates.top().second);
    top_candidates.pop();
  }
  // The heap gives up its farthest element first, so the last one taken is the nearest.
  const tableint next_entry = chosen.back();

  linklistsizeint* own = linkList(c, level);
  setListCount(own, chosen.size());
  std::copy(chosen.begin(), chosen.end(), own + 1);

  for (const tableint b : chosen) {
    std::lock_guard<std::mutex> lock(element_locks[b]);
    linklistsizeint* list = linkList(b, level);
    tableint* links = list + 1;
    const size_t size = listCount(list);
    if (size < cap) {
      links[size] = c;
      setListCount(list, size + 1);
      continue;
    }
    // b is full: choose its links again among the old ones and c.
    const char* bvec = getDataByInternalId(b);
    Heap candidates;
    candidates.emplace(dist(datapoint, bvec), c);
    for (size_t j = 0; j < size; ++j) candidates.emplace(dist(getDataByInternalId(links[j]), bvec), links[j]);
    // At level 0 with M = 16 this chooses at most 32 out of 33 candidates. It can keep fewer, and
    // c itself may be dropped, so links need not be mutual.
    getNeighborsByHeuristic2(candidates, cap);
    size_t kept = 0;
    while (!candidates.empty()) {
      // The heap holds its own copies of the ids, so the old list can be overwritten in place.
      links[kept++] = candidates.top().second;
      candidates.pop();
    }
    setListCount(list, kept);
  }
  return next_entry;
}

template <typename dist_t>
void HierarchicalNSW<dist_t>::addPoint(const void* datapoint, labeltype label, bool replace_deleted) {
  lumek::check(!replace_deleted, "reusing deleted slots is not supported");
  std::lock_guard<std::mutex> lock(labelLock(label));
  // The int argument selects the overload below, where -1 leaves the level to the random draw.
  addPoint(datapoint, label, -1);
}

template <typename dist_t>
void HierarchicalNSW<dist_t>::addPoint(const void* datapoint, labeltype label, int level) {
  tableint c;
  {
    std::lock_guard<std::mutex> lock(label_map_lock);
    // Relaxed order is enough here, as label_map_lock already orders this load and the store below
    // among inserting threads.
    const size_t next = inserted.load(std::memory_order_relaxed);
    if (next >= capacity) throw std::length_error(lumek::format("the index is full (%zu elements)", capacity));
    // With borrowed vectors the label doubles as the id, so the pointer must be that very row;
    // otherwise ids follow the order of arrival and the map translates labels.
    if (borrowed != nullptr) {
      lumek::check(label < capacity, "label %zu is not a row of the %zu borrowed vectors", label, capacity);
      lumek::check(datapoint == borrowed + label * vector_bytes, "label %zu must be inserted with its own row", label);
      lumek::check(element_level[label] < 0, "label %zu is already in the index", label);
      c = static_cast<tableint>(label);
    } else {
      // A duplicate label throws before the counter moves, so the slot stays free for the next
      // element.
      lumek::check(label_map.emplace(label, static_cast<tableint>(next)).second, "label %zu is already in the index",
                   label);
      c = static_cast<tableint>(next);
    }
    element_level[c] = 0;  // taken; the drawn level is set below under the element lock
    inserted.store(next + 1, std::memory_order_relaxed);
  }
  int cur_level = getRandomLevel();
  // Only a positive level overrides the draw; 0 and -1 both keep it.
  if (level > 0) cur_level = level;

  // The entry lock is taken before c's element lock, never while an element lock is held, so
  // the two kinds of lock are always taken in one order. Nobody can reach c yet.
  std::unique_lock<std::mutex> top_lock(entry_lock);
  const int top = top_level;
  tableint cur = entry_point;
  // An element that raises the top level keeps the entry lock until it returns, so such insertions
  // run one at a time. With top = 3, a level-2 element lets go here while a level-4 element holds
  // on.
  if (cur_level <= top) top_lock.unlock();
  std::unique_lock<std::mutex> element_lock(element_locks[c]);
  element_level[c] = cur_level;

  char* block = blocks + c * block_bytes;
  // A zeroed count makes the level-0 list empty before any link is written.
  std::memset(block, 0, links0_bytes);
  if (borrowed == nullptr) std::memcpy(block + links0_bytes, datapoint, vector_bytes);
  std::memcpy(block + label_start, &label, sizeof(label));
  if (cur_level > 0) {
    // One zeroed allocation holds the lists of levels 1 to cur_level: level 2 with M = 16 takes 2
    // * 68 + 1 = 137 bytes.
    void* upper = std::calloc(static_cast<size_t>(cur_level) * upper_list_bytes + 1, 1);
    if (upper == nullptr) throw std::bad_alloc();
    upper_blocks[c] = static_cast<char*>(upper);
  }

  if (cur != kNoEntry) {
    if (cur_level < top) {
      dist_t cur_dist = dist(datapoint, getDataByInternalId(cur));
      cur = greedyDescent(cur, cur_dist, datapoint, top, cur_level);
    }
    // Layers above the old top have nobody to link to, so level 4 over top 2 links in layers 2, 1
    // and 0 only.
    for (int lev = std::min(cur_level, top); lev >= 0; --lev) {
      Heap candidates = searchBaseLayer(cur, datapoint, lev);
      cur = connect_new_element(datapoint, c, candidates, lev);
    }
  }
  // The new entry point is set only after its links are in place, and still under the entry lock
  // kept above.
  if (cur_level > top) {
    entry_point = c;
    top_level = cur_level;
  }
}

template <typename dist_t>
std::priority_queue<std::pair<dist_t, labeltype>> HierarchicalNSW<dist_t>::searchKnn(const void* query,
                                                                                     size_t k) const {
  std::priority_queue<std::pair<dist_t, labeltype>> result;
  if (entry_point == kNoEntry || k == 0) return result;
  dist_t cur_dist = dist(query, getDataByInternalId(entry_point));
  const tableint start = greedyDescent(entry_point, cur_dist, query, top_level, 0);
  // The search width is at least k, since a narrower one could not return k results. The surplus
  // is then popped farthest first: k = 10 with a width of 100 drops up to 90.
  Heap top_candidates = searchLayer(start, query, 0, std::max(ef_search, k));
  while (top_candidates.size() > k) top_candidates.pop();
  while (!top_candidates.empty()) {
    result.emplace(top_candidates.top().first, getExternalLabel(top_candidates.top().second));
    top_candidates.pop();
  }
  return result;
}

template <typename dist_t>
std::vector<std::pair<dist_t, labeltype>> HierarchicalNSW<dist_t>::searchKnnCloserFirst(const void* query,
                                                                                        size_t k) const {
  std::priority_queue<std::pair<dist_t, labeltype>> heap = searchKnn(query, k);
  std::vector<std::pair<dist_t, labeltype>> out(heap.size());
  // The heap yields the farthest first, so the vector is filled from its end. The test precedes
  // the decrement, so an empty result never enters the loop.
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = heap.top();
    heap.pop();
  }
  return out;
}

// The member templates are defined in this source file, so code elsewhere can link only against
// the float instance made here.
template class HierarchicalNSW<float>;

}  // namespace hnswlib
