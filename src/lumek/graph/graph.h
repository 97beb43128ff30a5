// Fixed-degree adjacency graph: N rows of K int32 slots (-1 = empty, ends a row), optional
// entry points and optional upper levels of a hierarchical graph.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumek/common/memory.h"

namespace lumek {

// Upper levels of a hierarchical graph: node i has levels[i] levels of K slots each; level l
// (1-based) occupies slots (l-1)*K .. l*K-1 of lists[i].
struct UpperLayers {
  using List = std::vector<int, align_alloc<int>>;
  int N = 0;
  int K = 0;
  int ep = 0;
  std::vector<int> levels;
  std::vector<List> lists;

  UpperLayers() = default;
  UpperLayers(int n, int k, int entry) : N(n), K(k), ep(entry), levels(n, 0), lists(n) {}

  size_t memory_bytes() const {
    size_t bytes = capacity_bytes(levels) + capacity_bytes(lists);
    for (const List& list : lists) bytes += capacity_bytes(list);
    return bytes;
  }
};

template <class T>
class Graph {
 public:
  int N = 0;
  int K = 0;
  T* data = nullptr;
  std::unique_ptr<UpperLayers> layers;
  std::vector<int> eps;

  Graph() = default;

  // Adjacency graph of n rows x k slots, every slot -1 (for int graphs).
  Graph(int n, int k) : N(n), K(k), data(alloc_rows(n, k)) {
    if constexpr (std::is_same_v<T, int>) std::fill(data, data + slots(), -1);
  }

  // Zero-filled storage (the NSG builder's scratch graph).
  static Graph zeroed(int n, int k) {
    Graph g;
    g.N = n;
    g.K = k;
    g.data = alloc_rows(n, k);
    return g;
  }

  Graph(const Graph& other) : N(other.N), K(other.K), eps(other.eps) {
    if (other.data != nullptr) {
      data = alloc_rows(N, K);
      std::memcpy(static_cast<void*>(data), other.data, slots() * sizeof(T));
    }
    if (other.layers) layers = std::make_unique<UpperLayers>(*other.layers);
  }
  Graph& operator=(const Graph&) = delete;

  Graph(Graph&& other) noexcept { swap(other); }
  Graph& operator=(Graph&& other) noexcept {
    Graph tmp(std::move(other));
    swap(tmp);
    return *this;
  }
  ~Graph() { std::free(data); }

  void swap(Graph& other) noexcept {
    std::swap(N, other.N);
    std::swap(K, other.K);
    std::swap(data, other.data);
    std::swap(layers, other.layers);
    std::swap(eps, other.eps);
  }

  size_t slots() const { return static_cast<size_t>(N) * static_cast<size_t>(K); }
  // The bytes the rows, entry points and upper levels take.
  size_t memory_bytes() const {
    return (data != nullptr ? huge_block_bytes(slots() * sizeof(T)) : 0) + capacity_bytes(eps) +
           (layers ? layers->memory_bytes() : 0);
  }
  T* row(int i) { return data + static_cast<size_t>(i) * static_cast<size_t>(K); }
  const T* row(int i) const { return data + static_cast<size_t>(i) * static_cast<size_t>(K); }
  // Neighbours of row i: its entries before the first -1 (K when the row is full).
  int degree(int i) const {
    const T* r = row(i);
    int d = 0;
    while (d < K && r[d] != -1) ++d;
    return d;
  }

  // Writes the graph file through a temporary file renamed over the target, so a failed save
  // never destroys an existing file. A symbolic link is followed and its final target replaced
  // (the temporary file beside it); anything existing that is not a regular file (directory,
  // device, FIFO, socket) is refused and left alone. Throws IoError on failure, and
  // std::invalid_argument for a path holding a NUL byte. Prints "Graph Saving done".
  void save(const std::string& filename) const;
  // Reads a graph file, validating every size and id against the file; on any error throws
  // (IoError for I/O or a file that is not a regular file, std::invalid_argument for a
  // malformed file or a path holding a NUL byte) and leaves the graph as it was. Prints
  // "Graph Loding done".
  void load(const std::string& filename);

 private:
  static T* alloc_rows(int n, int k) {
    return static_cast<T*>(alloc_huge_zeroed(static_cast<size_t>(n) * static_cast<size_t>(k) * sizeof(T)));
  }
};

// The file format holds int32 ids: save and load exist for Graph<int> only, declared here so that
// the explicit instantiation below leaves them to graph.cpp.
template <>
void Graph<int>::save(const std::string& filename) const;
template <>
void Graph<int>::load(const std::string& filename);

extern template class Graph<int>;

}  // namespace lumek
