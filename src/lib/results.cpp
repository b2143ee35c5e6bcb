/*
 * Builds the Python objects that the entry points hand back. Scalars become Python floats, ints or
 * None, text becomes str, and byte spans become bytes. Spans of small integer codes become lists
 * of int through one shared template. The two result helpers turn a core Result into its value, or
 * into a ValueError carrying the error's text.
 */
#include "lib/results.hpp"

#include "lib/errors.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

namespace {

template <class Int>
PyObject* int_list(std::span<const Int> values) {
    // The list starts with empty slots. If an item cannot be made, returning drops the list's Ref,
    // and CPython frees a list whose slots were never filled without touching those slots.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromLong(values[i]);
        if (item == nullptr) {
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference from PyLong_FromLong, so the item is not
        // released here; both uint16 and int8 values widen exactly to long.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

} // namespace

PyObject* to_python(float value) {
    return PyFloat_FromDouble(static_cast<double>(value)); // exact widening
}

PyObject* to_python(std::size_t value) {
    return PyLong_FromSize_t(value);
}

PyObject* to_python(std::int32_t value) {
    return PyLong_FromLong(value);
}

PyObject* to_python(std::optional<std::size_t> value) {
    if (!value) {
        Py_RETURN_NONE;
    }
    return PyLong_FromSize_t(*value);
}

PyObject* to_python(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_python(std::span<const std::uint8_t> bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* to_python(std::span<const std::uint16_t> values) {
    return int_list(values);
}

PyObject* to_python(std::span<const std::int8_t> values) {
    return int_list(values);
}

PyObject* float_result(const Result<float>& result) {
    return result ? to_python(*result) : raise_value_error(result.error());
}

PyObject* none_result(const Result<void>& result) {
    if (!result) {
        return raise_value_error(result.error());
    }
    Py_RETURN_NONE;
}

} // namespace vorn::py
