/*
 * Parses vectorcall arguments into one slot per parameter and converts Python objects to
 * fixed-width integers, floats and bools. parse_arguments checks the positional count, copies
 * positionals into slots, matches each keyword through find_keyword, then checks the required
 * slots, raising TypeErrors worded like CPython's own. intern_names builds the table that
 * find_keyword compares by pointer first. Each converter returns false with a Python error set;
 * where the object itself cannot be converted, the error is prefixed with the argument's name.
 */
#include "lib/args.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py::detail {

namespace {

// "pack_binary()" for a function, "RaBitQQuantizer.fit()" for a method or constructor.
std::string full_name(const char* owner, const char* name) {
    std::string text = owner != nullptr ? std::string(owner) + "." + name : std::string(name);
    return text + "()";
}

// `count` is the number of parameters that may be given by position.
std::nullptr_t raise_too_many_positional(const char* callable, std::size_t count, std::size_t required,
                                         Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    // When every positional parameter is required, the range collapses to one number. With count 2
    // and required 2, giving 3 reads "takes 2 positional arguments but 3 were given".
    if (required >= count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", callable, count,
                     given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     callable, required, count, given, verb);
    }
    return nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::nullptr_t raise_missing(const char* callable, const char* const* names, std::size_t required,
                             PyObject* const* slots) {
    std::string list;
    std::size_t missing = 0;
    // The missing names are counted first because the separator depends on the total: two names
    // are joined by " and ", while three or more use ", " with ", and " before the last.
    for (std::size_t i = 0; i < required; ++i) {
        missing += slots[i] == nullptr;
    }
    std::size_t seen = 0;
    for (std::size_t i = 0; i < required; ++i) {
        if (slots[i] != nullptr) {
            continue;
        }
        ++seen;
        if (seen > 1) {
            list += missing == 2 ? " and " : (seen == missing ? ", and " : ", ");
        }
        list += "'";
        list += names[i];
        list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", callable, missing,
                 missing == 1 ? "" : "s", list.c_str());
    return nullptr;
}

// The index of the parameter `key` names, or `count` when it names none: by pointer first, then, for a
// str that is not one of the interned names, by text.
std::size_t find_keyword(PyObject* key, const char* const* names, PyObject* const* interned,
                         std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (key == interned[i]) {
            return i;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // This second pass catches keyword strings whose text matches a name but which are not the
        // same object as the interned name.
        if (PyUnicode_EqualToUTF8(key, names[i])) {
            return i;
        }
    }
    return count;
}

} // namespace

PyObject* const* intern_names(const char* const* names, std::size_t count) {
    std::vector<Ref> made;
    for (std::size_t i = 0; i < count; ++i) {
        made.push_back(Ref::steal(PyUnicode_InternFromString(names[i])));
        if (!made.back()) {
            return nullptr;
        }
    }
    // Ownership moves from the Refs to the raw array only after every name was made, so a failure
    // midway releases the names already made through their Refs.
    std::unique_ptr<PyObject*[]> interned(new PyObject*[count]);
    for (std::size_t i = 0; i < count; ++i) {
        interned[i] = made[i].release();
    }
    return interned.release();
}

bool parse_arguments(const char* owner, const char* name, const char* const* names, PyObject* const* interned,
                     std::size_t count, std::size_t required, std::size_t positional, PyObject* const* args,
                     Py_ssize_t nargsf, PyObject* kwnames, PyObject** slots) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Built only when an error is raised; a call that parses costs nothing for the name.
    const auto full = [&] { return full_name(owner, name); };
    if (static_cast<std::size_t>(nargs) > positional) {
        raise_too_many_positional(full().c_str(), positional, required, nargs);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Null marks a slot not yet given. Keywords then fill null slots, and a second value for a
        // filled slot is an error.
        slots[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    }
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const std::size_t index = find_keyword(key, names, interned, count);
            if (index == count) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", full().c_str(),
                             key);
                return false;
            }
            if (slots[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full().c_str(),
                             names[index]);
                return false;
            }
            // Keyword values follow the positional ones in args, in the order of kwnames.
            slots[index] = args[nargs + k];
        }
    }
    // Only the first `required` slots must be filled. Optional slots stay null for the caller to
    // default.
    for (std::size_t i = 0; i < required; ++i) {
        if (slots[i] == nullptr) {
            raise_missing(full().c_str(), names, required, slots);
            return false;
        }
    }
    return true;
}

} // namespace vorn::py::detail

namespace vorn::py {

namespace {

bool long_to_u64(PyObject* integer, std::uint64_t& out) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    // -1 is also a valid result (the largest value), so only a set error marks failure. A negative
    // or too large int fails here with an OverflowError and without the argument-name prefix.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

} // namespace

bool convert_u64(PyObject* obj, const char* name, std::uint64_t& out) {
    // An int or int subclass goes straight to conversion. Any other object must support __index__,
    // so a float is refused.
    if (PyLong_Check(obj)) {
        return long_to_u64(obj, out);
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
        prefix_argument_error(name);
        return false;
    }
    return long_to_u64(index.get(), out);
}

bool convert_i64(PyObject* obj, const char* name, std::int64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
        prefix_argument_error(name);
        return false;
    }
    const long long value = PyLong_AsLongLong(index.get());
    // Only a set error marks failure, since -1 is a valid value. An out-of-range value is reported
    // without the argument-name prefix.
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

bool element_to_f32(PyObject* obj, float& out) {
    double value;
    // An exact float is read directly. Anything else goes through PyFloat_AsDouble, which uses
    // __float__ or __index__ and may fail.
    if (PyFloat_CheckExact(obj)) {
        value = PyFloat_AS_DOUBLE(obj);
    } else {
        value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred()) {
            return false;
        }
    }
    // IEEE conversion: nearest float, overflow to infinity, NaN stays NaN.
    out = static_cast<float>(value);
    return true;
}

bool convert_f32(PyObject* obj, const char* name, float& out) {
    if (!element_to_f32(obj, out)) {
        prefix_argument_error(name);
        return false;
    }
    return true;
}

bool convert_bool(PyObject* obj, const char* name, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    // NumPy's boolean scalar type, recognised by name so that no NumPy import is needed here.
    const char* tp_name = Py_TYPE(obj)->tp_name;
    if (std::strcmp(tp_name, "numpy.bool") == 0 || std::strcmp(tp_name, "numpy.bool_") == 0) {
        // PyObject_IsTrue reports failure as a negative value with an error already set, so no
        // prefix is added.
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) {
            return false;
        }
        out = truth != 0;
        return true;
    }
    raise_not_instance(obj, "bool");
    prefix_argument_error(name);
    return false;
}

} // namespace vorn::py
