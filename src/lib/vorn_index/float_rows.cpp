/*
 * Converts Python numbers into a row-major float32 span. The input goes through as_array, then a
 * check that it holds numbers, then a shape check against RowShape. Float32 data is read through a
 * buffer export, in place or from a C-ordered copy. Any other type is read from a float64 copy and
 * rounded into rounded_. shape_text also formats the shapes in code_rows' messages.
 */
#include "lib/vorn_index/float_rows.hpp"

#include <algorithm>
#include <string>

#include "lib/numpy_bridge.hpp"

namespace vorn::py {

namespace {

// For dimension 128, vector gives "(128,)"; matrix and matrix_or_vector both name "(n, 128)".
std::string expected_text(std::size_t dimension, RowShape shape) {
    const std::string width = std::to_string(dimension);
    return shape == RowShape::vector ? "(" + width + ",)" : "(n, " + width + ")";
}

// With dimension 64, (64,) is one row and (4, 64) is many rows, while (4, 128) fits no RowShape.
// The final return is reached only for a value outside the three enumerators.
bool shape_fits(std::span<const std::size_t> shape, std::size_t dimension, RowShape expected) {
    const bool one_row = shape.size() == 1 && shape[0] == dimension;
    const bool many_rows = shape.size() == 2 && shape[1] == dimension;
    switch (expected) {
    case RowShape::matrix:
        return many_rows;
    case RowShape::matrix_or_vector:
        return many_rows || one_row;
    case RowShape::vector:
        return one_row;
    }
    return false;
}

} // namespace

// An empty shape gives "()", and one dimension gets Python's trailing comma, as in "(64,)".
std::string shape_text(std::span<const std::size_t> shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

bool FloatRows::convert(PyObject* obj, const char* what, std::size_t dimension, RowShape expected) {
    Ref array = numpy::as_array(obj);
    if (!array) {
        return false;
    }
    const numpy::Kind kind = numpy::element_kind(array.get());
    if (kind != numpy::Kind::floating && kind != numpy::Kind::integer) {
        PyErr_Format(PyExc_TypeError, "%s must hold numbers, got dtype '%s'", what,
                     numpy::dtype_name(array.get()).c_str());
        return false;
    }
    const std::vector<std::size_t> shape = numpy::shape(array.get());
    if (!shape_fits(shape, dimension, expected)) {
        PyErr_Format(PyExc_ValueError, "%s must have shape %s, got %s", what,
                     expected_text(dimension, expected).c_str(), shape_text(shape).c_str());
        return false;
    }
    rows_ = shape.size() == 2 ? shape[0] : 1;
    const std::size_t count = rows_ * dimension;
    // Float32 data is read as it is (in place, or from NumPy's C-ordered copy); any other number type
    // is read from a float64 copy and rounded here.
    const bool float32 = numpy::has_dtype(array.get(), numpy::Dtype::f32);
    // A float32 array that cannot be read in place is copied to C-ordered float32. Every other
    // type becomes float64 so it can be rounded per element.
    if (!float32 || !numpy::readable_in_place(array.get(), numpy::Dtype::f32)) {
        array = numpy::c_ordered(array.get(), float32 ? numpy::Dtype::f32 : numpy::Dtype::f64);
        if (!array) {
            return false;
        }
    }
    if (!exported_.take(array.get())) {
        return false;
    }
    array_ = std::move(array);
    if (float32) {
        values_ = {static_cast<const float*>(exported_.data()), count};
        return true;
    }
    const auto* doubles = static_cast<const double*>(exported_.data());
    rounded_.resize(count);
    // In slices, so that Ctrl-C is seen during gigabytes of rounding (the GIL is held, no lock is).
    constexpr std::size_t slice = std::size_t{1} << 20;
    // Slices hold 2^20 values, and signals are checked before every slice but the first. An
    // interrupt leaves the exception set and returns false.
    for (std::size_t first = 0; first < count; first += slice) {
        if (first != 0 && PyErr_CheckSignals() < 0) {
            return false;
        }
        for (std::size_t i = first; i < std::min(count, first + slice); ++i) {
            rounded_[i] = static_cast<float>(doubles[i]);
        }
    }
    // Once rounding is done, the float64 copy is no longer needed, so dropping the export and the
    // Ref frees it; values_ then points into rounded_.
    exported_.release();
    array_ = Ref();
    values_ = rounded_;
    return true;
}

} // namespace vorn::py
