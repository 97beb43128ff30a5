// Boundary checks: one helper that throws a standard exception with a formatted message.
// The binding layer turns these into Python exceptions (ValueError, IndexError, OSError, ...).
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumek {

// Raised for file-system failures; surfaces in Python as OSError.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class... Args>
std::string format(const char* fmt, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(fmt);
  } else {
    int len = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
  }
}

// A name (index type, quantizer level, metric) that no implementation answers to; what() is the
// message the front end shows.
struct UnsupportedType : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// check<std::invalid_argument>(n > 0, "n must be positive, got %d", n);
template <class Exc = std::invalid_argument, class... Args>
inline void check(bool ok, const char* fmt, Args&&... args) {
  if (!ok) throw Exc(format(fmt, std::forward<Args>(args)...));
}

}  // namespace lumek
