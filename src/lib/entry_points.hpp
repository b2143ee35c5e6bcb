// The shapes of the module's entry points. Every function, method, constructor, attribute and repr is
// one of these adapters around a small body: the adapter parses the arguments against the
// signature, takes the object's borrow and turns any C++ failure into a Python exception, so that a
// body holds only its conversions and its one core call.
//
// Bodies are template arguments, so each adapter compiles into one function with the body inlined:
// the adapters cost nothing per call beyond what a hand-written entry point would do.
#pragma once

#include <Python.h>

#include <string>

#include "lib/args.hpp"
#include "lib/borrow.hpp"
#include "lib/class_support.hpp"
#include "lib/errors.hpp"
#include "lib/results.hpp"

namespace vorn::py {

template <auto Entry>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// ---- Module functions: Body(slots) -> new reference.

template <const auto& Sig, auto Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        SlotsOf<Sig> slot;
        if (!parse_arguments<Sig>(args, nargs, kwnames, slot)) {
            return nullptr;
        }
        return Body(slot);
    });
}

// A module function: no bound object (`__self__` is None), fast call with keywords.
template <const auto& Sig, auto Body>
PyMethodDef function_def(const char* doc) {
    return {Sig.name, as_cfunction<function_entry<Sig, Body>>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
            doc};
}

// ---- Methods: Body(value, slots) -> new reference, with the object borrowed from right after
// parsing until the body returns. The conversions inside the body can run Python code (an element's
// __float__) that calls back into the same object; the borrow makes such a call fail at once.

// `own_lock` is for values that guard themselves: the indexes of vorn_index let calls overlap on
// purpose (searches side by side, an add waiting for them) and take their own reader-writer lock once
// the GIL is released, so a borrow, which refuses at once instead of waiting, must not stand in the way.
enum class Use { shared, exclusive, own_lock };

template <class T, Use U, const auto& Sig, auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        SlotsOf<Sig> slot;
        if (!parse_arguments<Sig>(args, nargs, kwnames, slot)) {
            return nullptr;
        }
        Instance<T>* object = as_instance<T>(self);
        if constexpr (U == Use::own_lock) {
            return Body(object->value, slot);
        } else {
            Borrow<U == Use::exclusive> borrow(object->borrow);
            if (!borrow.held()) {
                return nullptr;
            }
            return Body(object->value, slot);
        }
    });
}

template <class T, Use U, const auto& Sig, auto Body>
PyMethodDef method_def(const char* doc) {
    return {Sig.name, as_cfunction<method_entry<T, U, Sig, Body>>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- Reads without arguments: to_python(Read(value)) under a shared borrow. Attributes, reprs and
// argument-less methods are all reads; going through a function (not a member pointer) lets a
// value be computed on read.

template <class T, auto Read>
PyObject* read_shared(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Instance<T>* object = as_instance<T>(self);
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        return to_python(Read(object->value));
    });
}

template <class T, auto Read>
PyObject* attribute_entry(PyObject* self, void*) {
    return read_shared<T, Read>(self);
}

template <class T, auto Read>
PyObject* no_arguments_entry(PyObject* self, PyObject*) {
    return read_shared<T, Read>(self);
}

// A read-only attribute.
template <class T, auto Read>
PyGetSetDef attribute_def(const char* name, const char* doc) {
    return {name, attribute_entry<T, Read>, nullptr, doc, nullptr};
}

// A method without arguments.
template <class T, auto Read>
PyMethodDef no_arguments_def(const char* name, const char* doc) {
    return {name, as_cfunction<no_arguments_entry<T, Read>>(), METH_NOARGS, doc};
}

// __len__: Count(value) under a shared borrow.
template <class T, auto Count>
Py_ssize_t length_entry(PyObject* self) {
    return guarded(
        [&]() -> Py_ssize_t {
            Instance<T>* object = as_instance<T>(self);
            SharedBorrow borrow(object->borrow);
            if (!borrow.held()) {
                return -1;
            }
            return static_cast<Py_ssize_t>(Count(object->value));
        },
        Py_ssize_t{-1});
}

// __repr__: Text(value) returns the std::string shown.
template <class T, auto Text>
PyObject* repr_entry(PyObject* self) {
    return read_shared<T, Text>(self);
}

// ---- Constructors: Body(type, slots) -> new reference. The type's vectorcall slot hands its
// argument array over directly and __new__ lays out its tuple and dict the same way, so both ways of
// calling the class give the same errors.

template <const auto& Sig, auto Body>
PyObject* construct(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SlotsOf<Sig> slot;
    if (!parse_arguments<Sig>(args, nargs, kwnames, slot)) {
        return nullptr;
    }
    return Body(type, slot);
}

template <const auto& Sig, auto Body>
PyObject* constructor_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        return construct<Sig, Body>(reinterpret_cast<PyTypeObject*>(type), args, PyVectorcall_NARGS(nargsf),
                                    kwnames);
    });
}

template <const auto& Sig, auto Body>
PyObject* constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&]() -> PyObject* { return construct_from_tuple(construct<Sig, Body>, type, args, kwargs); });
}

// The description of a class with a constructor, whose instances hold a T.
template <class T, const auto& Sig, auto Body>
ClassDescription describe_constructible_class(const char* qualified_name, const char* doc, reprfunc repr,
                                              PyMethodDef* methods, PyGetSetDef* attributes = nullptr) {
    ClassDescription description = describe_class<T>(qualified_name, doc, repr, methods, attributes);
    description.new_function = constructor_new<Sig, Body>;
    description.vectorcall = constructor_vectorcall<Sig, Body>;
    return description;
}

} // namespace vorn::py
