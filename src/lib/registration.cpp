/*
 * Publishes objects on a module and lists each one's name in the module's `__all__`. add_name does
 * the work: it finds or creates the `__all__` list, appends the name, then sets the attribute.
 * add_function and add_class first build the object, a builtin function bound to the module's name
 * or a lazily created type, and then call add_name. Each returns false with a Python exception set
 * when any step fails.
 */
#include "lib/registration.hpp"

#include "lib/errors.hpp"

namespace vorn::py {

bool add_name(PyObject* module, const char* name, PyObject* value) {
    PyObject* raw_all = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &raw_all) < 0) {
        return false;
    }
    Ref all = Ref::steal(raw_all);
    // No `__all__` yet: a new empty list is stored first, so later names append to the same list
    // object.
    if (!all) {
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            return false;
        }
    } else if (!PyList_Check(all.get())) {
        raise_not_instance(all.get(), "list");
        return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) {
        return false;
    }
    return PyObject_SetAttrString(module, name, value) == 0;
}

Ref new_function(PyObject* module, PyMethodDef& def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return Ref();
    }
    // The function keeps a pointer to `def`, so the PyMethodDef must outlive it.
    return Ref::steal(PyCMethod_New(&def, nullptr, module_name.get(), nullptr));
}

bool add_function(PyObject* module, PyMethodDef& def) {
    Ref function = new_function(module, def);
    if (!function) {
        return false;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) {
        return false;
    }
    // The UTF-8 text belongs to `name`, which stays alive until add_name returns.
    const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) {
            raise_not_instance(name.get(), "str");
        }
        return false;
    }
    return add_name(module, text, function.get());
}

bool add_class(PyObject* module, LazyType& type) {
    PyTypeObject* object = type.get();
    return object != nullptr && add_name(module, type.class_name(), reinterpret_cast<PyObject*>(object));
}

} // namespace vorn::py
