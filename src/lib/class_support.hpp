// Shared machinery of the module's four classes: the instance layout (borrow flag beside an owned
// C++ value), allocation and deallocation, the type objects created on first use, and parameters
// that must be instances of one of the classes.
#pragma once

#include <Python.h>

#include <new>
#include <optional>
#include <utility>

#include "lib/borrow.hpp"
#include "lib/errors.hpp"
#include "lib/once.hpp"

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

// What the module says about one of its classes. Every class is final, immutable, has no instance
// dictionary and no weak references; one without a constructor cannot be instantiated from Python.
struct ClassDescription {
    const char* qualified_name; // "builtins.<Class>"
    const char* doc;
    int basicsize;
    destructor dealloc;
    reprfunc repr;
    PyMethodDef* methods;      // nullptr when the class has none
    PyGetSetDef* attributes;   // nullptr when the class has none
    newfunc new_function;      // nullptr: instances come only from the module's own calls
    vectorcallfunc vectorcall; // the constructor's fast path, beside new_function
};

// The description of a class whose instances hold a T.
template <class T>
ClassDescription describe_class(const char* qualified_name, const char* doc, reprfunc repr,
                                PyMethodDef* methods, PyGetSetDef* attributes) {
    return {qualified_name,      doc,     static_cast<int>(sizeof(Instance<T>)),
            instance_dealloc<T>, repr,    methods,
            attributes,          nullptr, nullptr};
}

// A class's heap type, built the first time it is needed and kept for the process.
class LazyType {
public:
    explicit LazyType(const ClassDescription& description) : description_(description) {}
    // Borrowed; nullptr with InternalFailure set when the type cannot be created.
    PyTypeObject* get() {
        return type_.get([this] { return create(); });
    }
    // "QuantizedVector" for "builtins.QuantizedVector".
    const char* class_name() const;

private:
    PyTypeObject* create();
    ClassDescription description_;
    Once<PyTypeObject> type_;
};

// A new object of `type` that takes over `value`.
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

template <class T>
PyObject* new_instance(LazyType& type, T&& value) {
    PyTypeObject* object = type.get();
    return object != nullptr ? new_instance(object, std::move(value)) : nullptr;
}

// A parameter that must be an instance of one of the module's classes, read under a shared borrow for
// the rest of the call. A wrong object raises "argument '{name}': '{type}' object is not an instance
// of '{Class}'" ("'None' is not ..." for None).
template <class T>
class SharedArgument {
public:
    SharedArgument(PyObject* obj, LazyType& type, const char* name) {
        PyTypeObject* expected = type.get();
        if (expected == nullptr) {
            return;
        }
        if (!PyObject_TypeCheck(obj, expected)) {
            raise_not_class_instance(obj, type.class_name());
            prefix_argument_error(name);
            return;
        }
        object_ = as_instance<T>(obj);
        borrow_.emplace(object_->borrow);
    }
    bool ok() const { return borrow_ && borrow_->held(); }
    const T& get() const { return object_->value; }

private:
    Instance<T>* object_ = nullptr;
    std::optional<SharedBorrow> borrow_;
};

// Lays out a __new__ call (argument tuple and keyword dict) as a vectorcall, so that both ways of
// calling a class reach one parser and give the same errors.
using VectorcallConstructor = PyObject* (*)(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyObject* construct_from_tuple(VectorcallConstructor construct, PyTypeObject* type, PyObject* args,
                               PyObject* kwargs);

} // namespace vorn::py
