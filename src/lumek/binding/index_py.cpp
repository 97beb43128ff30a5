#include "lumek/binding/registry.h"

namespace lumek::py_binding {

void register_index(pybind11::module_&) {}

}  // namespace lumek::py_binding
