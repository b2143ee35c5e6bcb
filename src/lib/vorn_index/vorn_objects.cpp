/*
 * Finds vorn's classes and reads vorn objects without any C API shared with vorn. Each VornClass
 * imports vorn and fetches its class on the first get(). check() then compares an object's exact
 * type with that class, and check_argument() turns a mismatch into a TypeError. vorn_state() takes
 * the state bytes out of an object's __reduce__ result, and bytes_view() exposes them to the core
 * parsers.
 */
#include "lib/vorn_index/vorn_objects.hpp"

#include <string>

#include "lib/errors.hpp"

namespace vorn::py {

VornClass rabitq_quantizer_class{"RaBitQQuantizer"};
VornClass quantized_vector_class{"QuantizedVector"};
VornClass ternary_quantizer_class{"TernaryQuantizer"};
VornClass ternary_vector_class{"TernaryVector"};

PyTypeObject* VornClass::get() {
    return type_.get([this]() -> PyTypeObject* {
        // Imports vorn if needed and fetches the attribute; a failed import or a missing name
        // returns nullptr with Python's error set.
        Ref type = Ref::steal(PyImport_ImportModuleAttrString("vorn", name_));
        if (!type) {
            return nullptr;
        }
        if (!PyType_Check(type.get())) {
            return raise_internal_failure(std::string("vorn.") + name_ + " is not a class");
        }
        // The reference leaves the Ref and is never dropped, so the borrowed pointer that get()
        // hands out stays valid.
        return reinterpret_cast<PyTypeObject*>(type.release()); // kept for the process
    });
}

int VornClass::check(PyObject* obj) {
    PyTypeObject* type = get();
    if (type == nullptr) {
        return -1;
    }
    // vorn's classes cannot be subclassed, so an instance has exactly this type.
    return Py_TYPE(obj) == type ? 1 : 0;
}

bool VornClass::check_argument(PyObject* obj, const char* argument) {
    const int is_instance = check(obj);
    // Only a clear no raises here; on -1 the lookup's error is already set and false is returned
    // with it.
    if (is_instance == 0) {
        raise_not_class_instance(obj, name_);
        prefix_argument_error(argument);
    }
    return is_instance > 0;
}

std::nullptr_t raise_item_not_instance(PyObject* obj, const char* argument, std::size_t index,
                                       const char* class_name) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s[%zu]: 'None' is not an instance of '%s'", argument, index,
                     class_name);
    } else {
        PyErr_Format(PyExc_TypeError, "%s[%zu]: '%s' object is not an instance of '%s'", argument, index,
                     type_qualname(obj).c_str(), class_name);
    }
    return nullptr;
}

Ref vorn_state(PyObject* obj) {
    Ref reduction = Ref::steal(PyObject_CallMethod(obj, "__reduce__", nullptr));
    if (!reduction) {
        return Ref();
    }
    // (vorn._rebuild, (class name, state)), as vorn's pickling writes it.
    PyObject* arguments = PyTuple_Check(reduction.get()) && PyTuple_GET_SIZE(reduction.get()) == 2
                              ? PyTuple_GET_ITEM(reduction.get(), 1)
                              : nullptr;
    // Each shape test yields nullptr on a mismatch, so every unexpected result reaches the one
    // internal failure below.
    PyObject* state = arguments != nullptr && PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) == 2
                          ? PyTuple_GET_ITEM(arguments, 1)
                          : nullptr;
    if (state == nullptr || !PyBytes_Check(state)) {
        raise_internal_failure("unexpected __reduce__ value of a vorn." + type_qualname(obj));
        return Ref();
    }
    return Ref::borrow(state);
}

// No type check is made: callers pass a bytes object, such as the one vorn_state returns.
std::span<const std::byte> bytes_view(PyObject* bytes) {
    return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

} // namespace vorn::py
