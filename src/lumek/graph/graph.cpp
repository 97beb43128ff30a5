#include "lumek/graph/graph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <random>

#include "lumek/common/check.h"
#include "lumek/common/log.h"

namespace lumek {

template class Graph<int>;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Sequential writer over a raw descriptor; any short write is an IoError.
class FileWriter {
 public:
  FileWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  void write(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    while (bytes > 0) {
      ssize_t w = ::write(fd_, c, bytes);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw IoError(format("cannot write graph file '%s': %s", path_.c_str(), errno_text().c_str()));
      c += w;
      bytes -= static_cast<size_t>(w);
    }
  }
  void write_i32(int v) { write(&v, sizeof(v)); }

 private:
  int fd_;
  const std::string& path_;
};

// Sequential reader that knows how many bytes remain, so no size read from the file is
// trusted before it is checked against what the file can hold.
class FileReader {
 public:
  FileReader(std::FILE* f, const std::string& path, uint64_t size) : f_(f), path_(path), left_(size) {}
  uint64_t left() const { return left_; }
  void read(void* p, uint64_t bytes, const char* what) {
    check(bytes <= left_, "graph file '%s' is truncated: %s needs %llu bytes, %llu remain", path_.c_str(), what,
          static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(left_));
    if (bytes > 0 && std::fread(p, 1, bytes, f_) != bytes)
      throw IoError(format("cannot read graph file '%s'", path_.c_str()));
    left_ -= bytes;
  }
  int read_i32(const char* what) {
    int v = 0;
    read(&v, sizeof(v), what);
    return v;
  }
  // A count of int32 items that must fit in the rest of the file.
  uint64_t read_count(const char* what) {
    int v = read_i32(what);
    check(v >= 0, "graph file '%s' is malformed: negative %s (%d)", path_.c_str(), what, v);
    return static_cast<uint64_t>(v);
  }
  void fits(uint64_t items, const char* what) {
    check(items <= left_ / 4, "graph file '%s' is malformed: %s of %llu entries does not fit in the file",
          path_.c_str(), what, static_cast<unsigned long long>(items));
  }

 private:
  std::FILE* f_;
  const std::string& path_;
  uint64_t left_;
};

void check_ids(const int* ids, size_t count, int lo, int n, const std::string& path, const char* what) {
  for (size_t i = 0; i < count; ++i)
    check(ids[i] >= lo && ids[i] < n, "graph file '%s' is malformed: %s holds id %d outside [%d, %d)", path.c_str(),
          what, ids[i], lo, n);
}

// The path as a C string. A NUL byte inside would silently cut the name short, so the path is
// refused (as Python's open refuses it).
const char* c_path(const std::string& filename) {
  check(filename.find('\0') == std::string::npos, "graph file path '%s...' contains an embedded null byte",
        filename.c_str());
  return filename.c_str();
}

// Deepest chain of symbolic links a save follows, as the kernel allows for open().
constexpr int kMaxLinkHops = 40;

// The file a save through `path` replaces: path itself, or the end of the chain of symbolic
// links it names (which need not exist yet), so that the link stays a link. Relative link
// contents are taken from the directory of the link.
std::string save_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == kMaxLinkHops)
      throw IoError(format("cannot write graph file '%s': %s", path.c_str(), std::strerror(ELOOP)));
    std::vector<char> buf(256);
    ssize_t len;
    while ((len = ::readlink(p.c_str(), buf.data(), buf.size())) == static_cast<ssize_t>(buf.size()))
      buf.resize(buf.size() * 2);
    if (len < 0) throw IoError(format("cannot write graph file '%s': %s", path.c_str(), errno_text().c_str()));
    const std::string link(buf.data(), static_cast<size_t>(len));
    const size_t slash = p.rfind('/');
    p = (link.empty() || link[0] == '/' || slash == std::string::npos) ? link : p.substr(0, slash + 1) + link;
  }
}

std::string temp_name_for(const std::string& target) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return target + format(".tmp%d.%llx", static_cast<int>(getpid()), static_cast<unsigned long long>(rng()));
}

}  // namespace

template <>
void Graph<int>::save(const std::string& filename) const {
  const std::string target = save_target(c_path(filename));
  // Only a regular file is ever replaced: a directory, device, FIFO or socket stays as it is.
  struct stat existing {};
  const bool exists = ::lstat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode))
    throw IoError(format("cannot write graph file '%s': '%s' exists and is not a regular file", filename.c_str(),
                         target.c_str()));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name_for(target);  // beside the target, so the rename stays on one file system
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw IoError(format("cannot create graph file '%s': %s", filename.c_str(), errno_text().c_str()));
  try {
    if (exists) (void)::fchmod(fd, existing.st_mode & 07777);  // the replaced file's permissions
    FileWriter w(fd, filename);
    w.write_i32(static_cast<int>(eps.size()));
    w.write(eps.data(), eps.size() * sizeof(int));
    w.write_i32(N);
    w.write_i32(K);
    w.write(data, slots() * sizeof(int));
    if (layers) {
      w.write_i32(layers->N);
      w.write_i32(layers->K);
      w.write_i32(layers->ep);
      for (int i = 0; i < layers->N; ++i) {
        int count = layers->levels[i] * layers->K;
        w.write_i32(count);
        w.write(layers->lists[i].data(), static_cast<size_t>(count) * sizeof(int));
      }
    }
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
      throw IoError(format("cannot write graph file '%s': %s", filename.c_str(), errno_text().c_str()));
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw IoError(format("cannot write graph file '%s': %s", filename.c_str(), errno_text().c_str()));
    if (std::rename(tmp.c_str(), target.c_str()) != 0)
      throw IoError(format("cannot replace graph file '%s': %s", filename.c_str(), errno_text().c_str()));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  log_line("Graph Saving done");
}

template <>
void Graph<int>::load(const std::string& filename) {
  // Opened without blocking, so that a FIFO is refused below instead of waiting for a writer.
  const int fd = ::open(c_path(filename), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw IoError(format("cannot open graph file '%s': %s", filename.c_str(), errno_text().c_str()));
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    throw IoError(format("cannot open graph file '%s': %s", filename.c_str(), errno_text().c_str()));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw IoError(format("cannot read graph file '%s': not a regular file", filename.c_str()));
  FileReader in(f, filename, static_cast<uint64_t>(st.st_size));

  Graph<int> g;
  uint64_t neps = in.read_count("entry-point count");
  in.fits(neps, "entry-point list");
  g.eps.resize(neps);
  in.read(g.eps.data(), neps * 4, "entry-point list");
  uint64_t n = in.read_count("node count N");
  uint64_t k = in.read_count("row width K");
  check(k == 0 || n <= (in.left() / 4) / k, "graph file '%s' is malformed: %llu x %llu adjacency does not fit in the file",
        filename.c_str(), static_cast<unsigned long long>(n), static_cast<unsigned long long>(k));
  g.N = static_cast<int>(n);
  g.K = static_cast<int>(k);
  g.data = static_cast<int*>(alloc_huge_zeroed(n * k * sizeof(int)));
  in.read(g.data, n * k * 4, "adjacency");
  check_ids(g.eps.data(), g.eps.size(), 0, g.N, filename, "the entry-point list");
  check_ids(g.data, g.slots(), -1, g.N, filename, "the adjacency");

  if (in.left() > 0) {
    int un = in.read_i32("upper-level N");
    check(un == g.N, "graph file '%s' is malformed: upper-level N %d differs from the graph's N %d", filename.c_str(),
          un, g.N);
    int uk = in.read_i32("upper-level K");
    check(uk >= 0, "graph file '%s' is malformed: negative upper-level K (%d)", filename.c_str(), uk);
    int ep = in.read_i32("upper-level entry");
    check(g.N == 0 || (ep >= 0 && ep < g.N), "graph file '%s' is malformed: upper-level entry %d outside [0, %d)",
          filename.c_str(), ep, g.N);
    // Every node has at least its 4-byte count in the upper levels: check before allocating.
    in.fits(static_cast<uint64_t>(g.N), "upper-level section");
    auto layers = std::make_unique<UpperLayers>(g.N, uk, ep);
    for (int i = 0; i < g.N; ++i) {
      uint64_t c = in.read_count("upper-level list length");
      if (c == 0) continue;
      check(uk > 0 && c % static_cast<uint64_t>(uk) == 0,
            "graph file '%s' is malformed: node %d has %llu upper-level slots, not a multiple of K = %d",
            filename.c_str(), i, static_cast<unsigned long long>(c), uk);
      in.fits(c, "upper-level list");
      layers->levels[i] = static_cast<int>(c / static_cast<uint64_t>(uk));
      layers->lists[i].assign(c, -1);
      in.read(layers->lists[i].data(), c * 4, "upper-level list");
      check_ids(layers->lists[i].data(), c, -1, g.N, filename, "an upper-level list");
    }
    check(in.left() == 0, "graph file '%s' is malformed: %llu bytes follow the upper levels", filename.c_str(),
          static_cast<unsigned long long>(in.left()));
    g.layers = std::move(layers);
  }
  swap(g);
  log_line("Graph Loding done");
}

}  // namespace lumek
