// Rows of float32 values (queries, vectors to add, rows to re-rank) as NumPy users pass them, readable
// with the GIL released.
//
// A float32 array in native byte order, C-contiguous and aligned (np.memmap included) is read where it
// is: the conversion holds a buffer export of it until it is dropped, so its memory stays in place while
// the GIL is released. Everything else is converted once, through np.asarray: other float and integer
// dtypes, Fortran order, strides, misalignment, nested lists. Float32 data is copied as it is; every
// other number goes through a double and is rounded to the nearest float32 (overflow to infinity), the
// rule vorn applies to each element of a list, so a row gives the same codes whatever form it came in.
//
// Errors: TypeError "{what} must hold numbers, got dtype '{dtype}'" for strings, objects, booleans
// and complex numbers; ValueError "{what} must have shape {expected}, got {shape}" for a wrong shape,
// e.g. "queries must have shape (n, 128), got (4, 64)"; NumPy's own error for input it cannot make an
// array of (ragged nested lists).
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "lib/buffer_export.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

enum class RowShape {
    matrix,           // (n, dimension)
    matrix_or_vector, // (n, dimension), or (dimension,) as one row
    vector,           // (dimension,): one row
};

class FloatRows {
public:
    FloatRows() = default;
    FloatRows(const FloatRows&) = delete;
    FloatRows& operator=(const FloatRows&) = delete;

    // `what` names the argument in messages.
    bool convert(PyObject* obj, const char* what, std::size_t dimension, RowShape shape);

    std::size_t rows() const { return rows_; }
    // rows() * dimension values, row-major.
    std::span<const float> values() const { return values_; }

private:
    Ref array_;             // the array read: the caller's own, or NumPy's conversion of it
    BufferExport exported_; // keeps array_'s memory in place
    std::vector<float> rounded_;
    std::span<const float> values_;
    std::size_t rows_ = 0;
};

// "(4, 64)", "(64,)", "()": a shape as Python writes a tuple.
std::string shape_text(std::span<const std::size_t> shape);

} // namespace vorn::py
