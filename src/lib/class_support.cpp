#include "lib/class_support.hpp"

#include <string>
#include <vector>

#include "lib/py_ref.hpp"

namespace vorn::py {

PyTypeObject* LazyType::get() {
    PyMutex_Lock(&lock_);
    if (type_ == nullptr) {
        type_ = PyType_FromSpec(&type_spec_);
        if (type_ != nullptr && PyType_Freeze(reinterpret_cast<PyTypeObject*>(type_)) < 0) {
            Py_CLEAR(type_);
        }
        if (type_ == nullptr) {
            PyErr_WriteUnraisable(nullptr);
            raise_internal_failure(std::string("An error occurred while initializing class ") + class_name_);
        }
    }
    PyMutex_Unlock(&lock_);
    return reinterpret_cast<PyTypeObject*>(type_);
}

PyObject* construct_from_tuple(Constructor construct, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> stack;
    stack.reserve(static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        stack.push_back(PyTuple_GET_ITEM(args, i));
    }
    Ref kwnames;
    Ref values; // keeps the keyword values alive while the parser and conversions use them
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw > 0) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        values = Ref::steal(PyTuple_New(nkw));
        if (!kwnames || !values) {
            return nullptr;
        }
        Py_ssize_t pos = 0;
        Py_ssize_t k = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            PyTuple_SET_ITEM(values.get(), k, Py_NewRef(value));
            stack.push_back(value);
            ++k;
        }
        if (k != nkw) {
            return raise_internal_failure("keyword dictionary changed size while it was read");
        }
    }
    return construct(type, stack.data(), nargs, kwnames.get());
}

} // namespace vorn::py
