// Shared machinery of the modules' classes: the instance layout (borrow flag beside an owned
// C++ value), allocation and deallocation, the type objects created on first use, and parameters
// that must be instances of one of the classes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/borrow.hpp"
#include "lib/errors.hpp"
#include "lib/once.hpp"

namespace vorn::py {

// A value whose data continues past its struct declares `static constexpr bool variable_size = true`:
// its class is then a variable-size type (tp_itemsize 1) whose instances are one block each, the struct
// followed by ob_size bytes of data, and the default __sizeof__ reports exactly that block.
template <class T>
concept VariableSize = requires {
    requires T::variable_size;
};

// Instances hold no Python references, so the types take no part in cyclic GC.
template <class T>
struct Instance {
    std::conditional_t<VariableSize<T>, PyVarObject, PyObject> head;
    BorrowFlag borrow;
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
    const char* qualified_name; // "builtins.<Class>" (vorn), "vorn_index.<Class>"
    const char* doc;
    int basicsize;
    int itemsize; // 1 for a variable-size value, else 0
    destructor dealloc;
    reprfunc repr;
    PyMethodDef* methods;           // nullptr when the class has none
    PyGetSetDef* attributes;        // nullptr when the class has none
    newfunc new_function;           // nullptr: instances come only from the module's own calls
    vectorcallfunc vectorcall;      // the constructor's fast path, beside new_function
    lenfunc length = nullptr;       // __len__, for classes that hold a number of items
    getbufferproc buffer = nullptr; // the buffer protocol, for classes that export memory
};

// The description of a class whose instances hold a T.
template <class T>
ClassDescription describe_class(const char* qualified_name, const char* doc, reprfunc repr,
                                PyMethodDef* methods, PyGetSetDef* attributes) {
    return {qualified_name,
            doc,
            static_cast<int>(sizeof(Instance<T>)),
            VariableSize<T> ? 1 : 0,
            instance_dealloc<T>,
            repr,
            methods,
            attributes,
            nullptr,
            nullptr,
            nullptr};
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

// A new object of a variable-size type: a value-initialised T followed by `extra` bytes that the caller
// must fill before the object is used. The block is exactly sizeof(Instance<T>) + extra bytes (tp_alloc
// would add one more item and round up), so __sizeof__ is the memory the object holds.
template <VariableSize T>
PyObject* new_variable_instance(PyTypeObject* type, std::size_t extra) {
    static_assert(std::is_trivially_destructible_v<T>, "the data past the struct is never destroyed");
    if (extra > static_cast<std::size_t>(PY_SSIZE_T_MAX) - sizeof(Instance<T>)) {
        return raise_out_of_memory();
    }
    void* block = PyObject_Malloc(sizeof(Instance<T>) + extra);
    if (block == nullptr) {
        return raise_out_of_memory();
    }
    // Sets the type (a new reference for a heap type, dropped by instance_dealloc) and ob_size.
    PyObject* self = reinterpret_cast<PyObject*>(
        PyObject_InitVar(static_cast<PyVarObject*>(block), type, static_cast<Py_ssize_t>(extra)));
    Instance<T>* instance = as_instance<T>(self);
    new (&instance->borrow) BorrowFlag();
    new (&instance->value) T{};
    return self;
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
