// Shared machinery of the module's four classes: the instance layout (borrow flag beside an owned
// C++ value), allocation, deallocation and the type objects created on first use.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "lib/borrow.hpp"
#include "lib/errors.hpp"

namespace vorn::py {

// Instances hold no Python references, so the types take no part in cyclic GC.
template <class T>
struct Instance {
    PyObject_HEAD BorrowFlag borrow;
    T value;
};

template <class T>
Instance<T>* as_instance(PyObject* self) {
    return reinterpret_cast<Instance<T>*>(self);
}

template <class T>
void instance_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Instance<T>* instance = as_instance<T>(self);
    instance->value.~T();
    instance->borrow.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type); // instances of heap types own a reference to their type
}

// A new instance that takes over `value`.
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    Instance<T>* instance = as_instance<T>(self);
    new (&instance->borrow) BorrowFlag();
    new (&instance->value) T(std::move(value));
    return self;
}

// A heap type built from its PyType_Spec the first time it is needed and kept for the process.
class LazyType {
public:
    LazyType(PyType_Spec& type_spec, const char* class_name)
        : type_spec_(type_spec), class_name_(class_name) {}
    // Borrowed; nullptr with InternalFailure set when the type cannot be created.
    PyTypeObject* get();

private:
    PyType_Spec& type_spec_;
    const char* class_name_;
    PyObject* type_ = nullptr;
    PyMutex lock_{};
};

// The instance behind `obj` when it is of `type`; otherwise raises
// "argument '{name}': '{type}' object is not an instance of '{Class}'".
template <class T>
Instance<T>* instance_argument(PyObject* obj, LazyType& type, const char* class_name, const char* arg_name) {
    PyTypeObject* expected = type.get();
    if (expected == nullptr) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(obj, expected)) {
        raise_not_instance(obj, class_name);
        prefix_argument_error(arg_name);
        return nullptr;
    }
    return as_instance<T>(obj);
}

// ---- Constructors. A class's constructor parses a vectorcall-style argument array; the type's
// vectorcall slot hands the array over directly and __new__ lays out its tuple and dict the same way,
// so both paths give the same errors.
using Constructor = PyObject* (*)(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

PyObject* construct_from_tuple(Constructor construct, PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <Constructor Construct>
PyObject* constructor_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        return Construct(reinterpret_cast<PyTypeObject*>(type), args, PyVectorcall_NARGS(nargsf), kwnames);
    });
}

template <Constructor Construct>
PyObject* constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return construct_from_tuple(Construct, type, args, kwargs); });
}

} // namespace vorn::py
