// Results handed back to Python. Every entry point builds its result through these, so each kind of
// value has one Python form: a 32-bit float widens exactly to a Python float, counts become ints,
// byte buffers become bytes, small integer codes become lists of ints. Each returns a new reference,
// or nullptr with an exception set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/vquant_error.hpp"

namespace vorn::py {

PyObject* to_python(float value);
PyObject* to_python(std::size_t value);
PyObject* to_python(std::int32_t value);
PyObject* to_python(std::optional<std::size_t> value);      // None when absent
PyObject* to_python(std::string_view text);                 // str
PyObject* to_python(std::span<const std::uint8_t> bytes);   // bytes
PyObject* to_python(std::span<const std::uint16_t> values); // list of int
PyObject* to_python(std::span<const std::int8_t> values);   // list of int

// A core result: its value, or ValueError with the error's text.
PyObject* float_result(const Result<float>& result);
// A core operation without a value: None, or ValueError with the error's text.
PyObject* none_result(const Result<void>& result);

} // namespace vorn::py
