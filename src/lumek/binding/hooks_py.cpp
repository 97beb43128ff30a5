/*
 * Lets a native call that released the interpreter lock still answer to Python. The core calls
 * poll, which takes the lock back, runs pending signal handlers and the progress callable, and
 * returns true when either raised. That exception waits in a thread-local slot until Interrupted
 * reaches pybind11, where the translator raises it again. The slot is found only if poll ran on
 * the thread that made the call.
 */
#include "lumek/binding/hooks_py.h"

#include <exception>

namespace lumek::py_binding {

namespace {

// The Python error that stopped this thread's last call, raised when Interrupted reaches the
// interpreter.
struct PendingError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
};

PendingError& pending() {
  static thread_local PendingError error;
  return error;
}

void keep_current_error() {
  PendingError& p = pending();
  // PyErr_Fetch overwrites the three pointers, so references left by an error that was never
  // raised are dropped first.
  Py_XDECREF(p.type);
  Py_XDECREF(p.value);
  Py_XDECREF(p.trace);
  PyErr_Fetch(&p.type, &p.value, &p.trace);
}

}  // namespace

PyHooks::PyHooks(py::object progress)
    : progress_(std::move(progress)), scope_(Hooks{&PyHooks::poll, this}) {}

bool PyHooks::poll(void* self, int64_t done, int64_t total) {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    keep_current_error();
    return true;
  }
  auto* hooks = static_cast<PyHooks*>(self);
  if (!hooks->progress_.is_none()) {
    PyObject* r = PyObject_CallFunction(hooks->progress_.ptr(), "LL", static_cast<long long>(done),
                                        static_cast<long long>(total));
    if (r == nullptr) {
      keep_current_error();
      return true;
    }
    Py_DECREF(r);
  }
  return false;
}

void register_interrupt_translator() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Interrupted&) {
      PendingError& e = pending();
      if (e.type != nullptr) {
        PyErr_Restore(e.type, e.value, e.trace);
        // PyErr_Restore took over the three references; clearing the slot keeps keep_current_error
        // from releasing them again.
        e = PendingError{};
      } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      }
    }
  });
}

}  // namespace lumek::py_binding
