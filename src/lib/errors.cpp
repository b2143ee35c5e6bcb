/*
 * Turns failures into Python exceptions: a core error becomes a ValueError, a broken invariant
 * becomes this module's InternalFailure class, and a wrong argument type becomes a TypeError
 * naming the object's type. Each raising helper returns nullptr, so an entry point can return its
 * result directly. prefix_argument_error rewrites a pending TypeError in place so that it names
 * the argument.
 */
#include "lib/errors.hpp"

#include "lib/module_name.hpp"
#include "lib/once.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

namespace {

// One class per module: "vorn.InternalFailure", "vorn_index.InternalFailure".
Once<PyObject> internal_failure_class;

PyObject* internal_failure_type() {
    // The class is created on the first call through Once. If PyErr_NewExceptionWithDoc fails, the
    // result is nullptr with that error left set.
    return internal_failure_class.get([] {
        const std::string name = std::string(module_name) + ".InternalFailure";
        const std::string doc = std::string("Raised when an internal invariant of ") + module_name +
                                " is broken. This is a bug in " + module_name +
                                ", not in the caller's input; it derives from BaseException so that it is "
                                "never mistaken for an ordinary error.";
        return PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), PyExc_BaseException, nullptr);
    });
}

} // namespace

std::nullptr_t raise_value_error(const VQuantError& error) {
    PyErr_SetString(PyExc_ValueError, error.display().c_str());
    return nullptr;
}

std::nullptr_t raise_internal_failure(const std::string& message) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) {
        return nullptr; // creating the class failed; that error stays set
    }
    // An empty message gets a fallback that names the module, e.g. "internal failure in
    // vorn_index".
    const std::string text = message.empty() ? std::string("internal failure in ") + module_name : message;
    PyErr_SetString(type, text.c_str());
    return nullptr;
}

std::nullptr_t raise_out_of_memory() {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
    return nullptr;
}

std::string type_qualname(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    // If the qualified name cannot be fetched or encoded, the error is cleared and tp_name is used
    // instead, so this helper never leaves an exception of its own.
    if (text == nullptr) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    return text;
}

std::nullptr_t raise_not_instance(PyObject* obj, const char* expected) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_qualname(obj).c_str(),
                 expected);
    return nullptr;
}

std::nullptr_t raise_not_class_instance(PyObject* obj, const char* class_name) {
    // None gets its own wording rather than "'NoneType' object".
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
        return nullptr;
    }
    return raise_not_instance(obj, class_name);
}

void prefix_argument_error(const char* name) {
    PyObject* pending = PyErr_Occurred();
    // The check compares identity, so a TypeError subclass passes through unchanged.
    if (pending == nullptr || pending != PyExc_TypeError) {
        return; // only an exact TypeError gets the prefix; everything else passes unchanged
    }
    // Once the original is taken, a later step that fails returns with that step's exception set
    // in its place.
    Ref original = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(PyObject_Str(original.get()));
    if (!text) {
        return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) {
        return;
    }
    Ref replacement = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) {
        return;
    }
    // GetCause returns a new reference, which SetCause takes over. Only __cause__ is carried over
    // to the fresh exception.
    if (PyObject* cause = PyException_GetCause(original.get())) {
        PyException_SetCause(replacement.get(), cause); // steals the new reference
    }
    PyErr_SetRaisedException(replacement.release());
}

} // namespace vorn::py
