#include "lumek/binding/registry.h"

namespace lumek::py_binding {

void register_searcher(pybind11::module_&) {}

}  // namespace lumek::py_binding
