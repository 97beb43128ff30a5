// Wires the core's stop and progress hooks (common/interrupt.h) to the interpreter for the
// length of one call: Ctrl-C stops the call, and an optional Python callable hears its progress.
#pragma once

#include <pybind11/pybind11.h>

#include "lumek/common/interrupt.h"

namespace lumek::py_binding {

namespace py = pybind11;

class PyHooks {
 public:
  // progress: None or a callable(done, total); an exception it raises stops the call and is
  // re-raised in its place. Construct with the interpreter lock held.
  explicit PyHooks(py::object progress = py::none());
  PyHooks(const PyHooks&) = delete;
  PyHooks& operator=(const PyHooks&) = delete;

 private:
  static bool poll(void* self, int64_t done, int64_t total);
  py::object progress_;
  HookScope scope_;
};

// Registers the translation of Interrupted: the Python error the poll caught (KeyboardInterrupt
// from Ctrl-C, or the progress callable's exception) is raised again.
void register_interrupt_translator();

}  // namespace lumek::py_binding
