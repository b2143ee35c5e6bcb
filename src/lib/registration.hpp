// A module's definition, and the registration of its names in its execution step: each name is bound
// in the module and appended to its __all__, so the order of the calls is the order of __all__.
#pragma once

#include <Python.h>

#include "lib/class_support.hpp"
#include "lib/errors.hpp"
#include "lib/module_name.hpp"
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

// ---- The definition of a module (multi-phase initialisation) whose execution step is Body(module),
// which registers its names: PyInit_<name> returns PyModuleDef_Init(&definition), with
//     PyModuleDef definition = module_definition(doc, module_slots<body>);

template <bool (*Body)(PyObject*)>
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        raise_not_instance(module, "module");
        return -1;
    }
    return guarded([&]() -> int { return Body(module) ? 0 : -1; }, -1);
}

// The execution step, and the declaration that the module does not need the GIL.
template <bool (*Body)(PyObject*)>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module<Body>)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Named module_name, no per-module state, no method table (functions are registered by the body).
inline PyModuleDef module_definition(const char* doc, PyModuleDef_Slot* slots) {
    return {PyModuleDef_HEAD_INIT, module_name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
}

} // namespace vorn::py
