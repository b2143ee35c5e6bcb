// Registering names in a module's execution step: each name is bound in the module and appended to
// its __all__, so the order of the calls is the order of __all__.
#pragma once

#include <Python.h>

#include "lib/class_support.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

// Binds `name` to `value` and appends it to __all__ (created when missing).
bool add_name(PyObject* module, const char* name, PyObject* value);

// A function object owned by the module, its __module__ the module's name.
Ref new_function(PyObject* module, PyMethodDef& def);

// A function under its own __name__.
bool add_function(PyObject* module, PyMethodDef& def);

// A class under its class name, its type created now.
bool add_class(PyObject* module, LazyType& type);

} // namespace vorn::py
