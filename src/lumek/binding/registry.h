// Registration of the Python classes, in module order.
#pragma once

#include <pybind11/pybind11.h>

namespace lumek::py_binding {

void register_graph(pybind11::module_& m);
void register_index(pybind11::module_& m);
void register_searcher(pybind11::module_& m);
void register_utils(pybind11::module_& m);
void register_living(pybind11::module_& m);
void register_testing(pybind11::module_& m);

}  // namespace lumek::py_binding
