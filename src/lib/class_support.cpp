/*
 * Builds the heap type of each class from its ClassDescription, and turns a call made with an
 * argument tuple and keyword dict into a vectorcall, so both ways of calling reach one parser.
 * LazyType::get runs create once per class. construct_from_tuple puts the positional arguments and
 * then the keyword values on one stack, with a tuple of the keyword names, and hands them to the
 * class's vectorcall constructor.
 */
#include "lib/class_support.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "lib/py_ref.hpp"

namespace vorn::py {

const char* LazyType::class_name() const {
    // The name after the last dot is returned; a name with no dot is returned whole.
    const char* dot = std::strrchr(description_.qualified_name, '.');
    return dot != nullptr ? dot + 1 : description_.qualified_name;
}

PyTypeObject* LazyType::create() {
    const ClassDescription& d = description_;
    std::vector<PyType_Slot> slots{
        {Py_tp_doc, const_cast<char*>(d.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(d.dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(d.repr)},
    };
    if (d.methods != nullptr) {
        slots.push_back({Py_tp_methods, d.methods});
    }
    if (d.attributes != nullptr) {
        slots.push_back({Py_tp_getset, d.attributes});
    }
    // Without a constructor neither slot is set, and the class is flagged below as not
    // instantiable.
    if (d.new_function != nullptr) {
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(d.new_function)});
        slots.push_back({Py_tp_vectorcall, reinterpret_cast<void*>(d.vectorcall)});
    }
    if (d.length != nullptr) {
        slots.push_back({Py_sq_length, reinterpret_cast<void*>(d.length)});
    }
    if (d.buffer != nullptr) {
        slots.push_back({Py_bf_getbuffer, reinterpret_cast<void*>(d.buffer)});
    }
    // The zero entry ends the slot list that PyType_FromSpec reads.
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (d.new_function == nullptr) {
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    }
    PyType_Spec type_shape{d.qualified_name, d.basicsize, d.itemsize, flags, slots.data()};
    Ref type = Ref::steal(PyType_FromSpec(&type_shape));
    // A type that cannot be frozen is dropped, so it takes the same failure path as one that was
    // never created.
    if (type && PyType_Freeze(reinterpret_cast<PyTypeObject*>(type.get())) < 0) {
        type = Ref();
    }
    if (!type) {
        // The pending exception is reported as unraisable before InternalFailure replaces it.
        PyErr_WriteUnraisable(nullptr);
        raise_internal_failure(std::string("An error occurred while initializing class ") + class_name());
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type.release()); // kept for the process
}

PyObject* construct_from_tuple(VectorcallConstructor construct, PyTypeObject* type, PyObject* args,
                               PyObject* kwargs) {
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
        // Bounding k by nkw keeps the writes inside both tuples; if fewer entries are read, k
        // stays short and the check below fails.
        while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            PyTuple_SET_ITEM(values.get(), k, Py_NewRef(value));
            // Keyword values follow the positional ones, in the same order as their names in
            // kwnames.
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
