// Rows of packed codes for BinaryIndex, each exactly `width` bytes, readable with the GIL released.
//
// Accepted forms:
//   - a uint8 array of shape (n, width), read in place when it is C-contiguous and aligned (a buffer
//     export keeps it there), else copied once into C order; with `one_row_allowed`, shape (width,)
//     counts as one row. An array of another dtype is a TypeError "codes must be a uint8 array, got
//     dtype '{dtype}'" (values of a wider type are not narrowed silently);
//   - with `one_row_allowed`, a bytes or bytearray object as one row;
//   - any other sequence of rows, each read as vorn reads a code (bytes, bytearray, a 1-D uint8 array,
//     a sequence of ints in 0..255) and copied.
// A wrong shape is a ValueError "codes must have shape (n, {width}), got {shape}", a row of a list of
// the wrong length "codes[{i}] has {length} bytes, expected {width}".
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/buffer_export.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

class CodeRows {
public:
    CodeRows() = default;
    CodeRows(const CodeRows&) = delete;
    CodeRows& operator=(const CodeRows&) = delete;

    bool convert(PyObject* obj, std::size_t width, bool one_row_allowed);

    std::size_t rows() const { return rows_; }
    // rows() * width bytes, row after row.
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    bool from_array(PyObject* obj, std::size_t width, bool one_row_allowed);
    bool from_sequence(PyObject* obj, std::size_t width);

    Ref array_;
    BufferExport exported_;
    std::vector<std::uint8_t> copied_;
    std::span<const std::uint8_t> bytes_;
    std::size_t rows_ = 0;
};

} // namespace vorn::py
