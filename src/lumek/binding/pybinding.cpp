// Module entry: registers Graph, Index, Searcher and Utils, the LivingIndex beside them, and the
// private _testing hooks.
#include <pybind11/pybind11.h>

#include "lumek/binding/hooks_py.h"
#include "lumek/binding/registry.h"
#include "lumek/common/check.h"
#include "lumek/common/system_memory.h"

namespace py = pybind11;

PYBIND11_MODULE(lumek_cpp_module, m) {
  // Exceptions not caught here leave the lambda and go on to pybind11's next translator, so
  // std::invalid_argument still becomes ValueError.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const lumek::IoError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const lumek::OutOfMemory& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    }
  });
  lumek::py_binding::register_interrupt_translator();
  // Graph is registered before the classes that take or return it, so that the signatures pybind11
  // generates for them show the Python name instead of the C++ type.
  lumek::py_binding::register_graph(m);
  lumek::py_binding::register_index(m);
  lumek::py_binding::register_searcher(m);
  lumek::py_binding::register_utils(m);
  lumek::py_binding::register_living(m);
  lumek::py_binding::register_testing(m);
}
