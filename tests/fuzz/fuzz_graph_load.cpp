// Coverage-guided fuzz target for graph files (libFuzzer; built and run by scripts/fuzz.sh).
// Each input is written to a file and loaded. A rejected file must fail with an exception, never
// crash or read out of bounds (ASan and UBSan watch). An accepted file must save back to the
// same bytes, and, when it is searchable, survive a plain, a traced and a filtered search over
// base vectors of the right count with each quantizer level and metric.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumek/common/check.h"
#include "lumek/graph/graph.h"
#include "lumek/search/search_checks.h"
#include "lumek/search/searcher_base.h"

namespace {

constexpr int kDim = 16;
constexpr int kLevels = 4;
constexpr int kMaxSearchedNodes = 4096;
// Up to this many nodes a search also runs with ef above the node count (a pool as wide as the
// graph costs time quadratic in it).
constexpr int kMaxWideSearchNodes = 256;

std::string scratch_dir() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

const std::string& input_path() {
  static const std::string p = scratch_dir() + "/lumek_fuzz_in." + std::to_string(getpid());
  return p;
}

const std::string& output_path() {
  static const std::string p = scratch_dir() + "/lumek_fuzz_out." + std::to_string(getpid());
  return p;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror("fuzz: cannot write the input file");
    std::abort();
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// Searches the graph over n deterministic base vectors; which quantizer level and metric is
// picked from the input size, so every level meets every shape over a run.
void search_graph(const lumek::Graph<int>& g, size_t input_size) {
  // Zero-width rows let a few bytes declare millions of nodes; the harness would have to supply
  // as many base vectors, so only graphs of a size a small input can describe are searched.
  if (g.N > kMaxSearchedNodes) return;
  try {
    lumek::check_search_graph(g, g.N);
  } catch (const std::invalid_argument&) {
    return;  // the front end refuses it before any search
  }
  const int n = g.N;
  std::mt19937 rng(static_cast<unsigned>(n));
  std::normal_distribution<float> normal;
  std::vector<float> data(static_cast<size_t>(n) * kDim), query(kDim);
  for (float& x : data) x = normal(rng);
  for (float& x : query) x = normal(rng);

  const int level = static_cast<int>(input_size % kLevels);
  const char* metric = (input_size / kLevels) % 2 == 0 ? "L2" : "IP";
  std::unique_ptr<lumek::SearcherBase> s = lumek::create_searcher(g, metric, level);
  s->SetData(data.data(), n, kDim);
  for (int ef : {1, 10, n <= kMaxWideSearchNodes ? n + 3 : 64}) {
    s->SetEf(ef);
    const int k = std::min(ef, 5);
    std::vector<int> ids(static_cast<size_t>(std::max(k, s->Width())), -7);
    s->Search(query.data(), k, ids.data(), false);
    std::vector<int> traced(ids.size(), -7);
    s->TraceSearch(query.data(), k, traced.data());
    if (traced != ids) fail("a traced search returned other ids than the plain search");
    for (int id : ids)
      if (id < -1 || id >= n) fail("a search returned an id outside the graph");
    std::vector<uint8_t> allow(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) allow[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 2);
    std::vector<int> filtered(ids.size(), -7);
    s->SearchAllowed(query.data(), k, filtered.data(), allow.data());
    for (int id : filtered)
      if (id != -1 && (id < 0 || id >= n || allow[static_cast<size_t>(id)] == 0))
        fail("a filtered search returned a node outside the allow-list");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine prints a line per load, save and searcher; only the fuzzer's own report matters.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("fuzz: cannot silence stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_file(input_path(), data, size);
  lumek::Graph<int> g;
  try {
    g.load(input_path());
  } catch (const std::invalid_argument&) {
    return 0;  // malformed: refused with a message
  } catch (const lumek::IoError&) {
    return 0;
  }
  g.save(output_path());
  const std::string saved = read_file(output_path());
  if (saved.size() != size || (size > 0 && saved.compare(0, size, reinterpret_cast<const char*>(data), size) != 0))
    fail("an accepted graph file does not save back to the same bytes");
  search_graph(g, size);
  return 0;
}
