// The engine's printed messages. Every message goes through log_line: formatted, written to
// stdout as one line and flushed at once, so it keeps its place among Python's own output.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "lumek/common/check.h"

namespace lumek {

template <class... Args>
void log_line(const char* fmt, Args&&... args) {
  const std::string line = format(fmt, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace lumek
