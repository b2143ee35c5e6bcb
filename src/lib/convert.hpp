// Conversions of Python arguments into owned buffers. Every conversion copies: once it returns, no
// core operation reads Python or NumPy memory, and later changes to the caller's objects cannot
// reach a running call. Each function returns false with a Python exception set on failure.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/py_ref.hpp"

namespace vorn::py {

// bytes, bytearray, a 1-D uint8 array, or any sequence of ints in 0..255.
bool extract_u8_vec(PyObject* obj, std::vector<std::uint8_t>& out);

// A 1-D float32 array, or any sequence of numbers, each rounded to the nearest 32-bit float.
bool extract_f32_vec(PyObject* obj, std::vector<float>& out);

// A 2-D C-ordered float32 array (count from shape[0]), or a flat vector plus an explicit count.
bool extract_training_data(PyObject* vectors, std::optional<std::uint64_t> num_vectors,
                           std::vector<float>& data, std::size_t& count);

// ---- Typed sequences converted while parsing (TypeErrors carry the "argument '<name>': " prefix).
bool convert_f32_sequence(PyObject* obj, const char* name, std::vector<float>& out);
bool convert_u16_sequence(PyObject* obj, const char* name, std::vector<std::uint16_t>& out);

// ---- Lists of codes, converted in two stages so that the caller can convert its query in between.

// Stage 1 (parsing): the container itself. A 2-D C-ordered uint8 array is kept whole so that its rows
// can be copied in one block.
struct CodeListObjects {
    Ref array;              // set for a 2-D uint8 array
    std::vector<Ref> items; // otherwise, the elements in order
};
bool code_list_objects(PyObject* codes, const char* name, CodeListObjects& out);

// Stage 2: every code as bytes. Rows of a block share one buffer.
class CodeList {
public:
    std::size_t size() const { return block_ ? rows_ : codes_.size(); }
    std::span<const std::uint8_t> operator[](std::size_t i) const {
        return block_ ? std::span<const std::uint8_t>(block_data_.data() + i * width_, width_)
                      : std::span<const std::uint8_t>(codes_[i]);
    }

    // Codes stored back to back with one width (a 2-D array), for the batch kernels.
    bool is_block() const { return block_; }
    const std::uint8_t* block_data() const { return block_data_.data(); }
    std::size_t block_width() const { return width_; }

private:
    friend bool convert_code_list(const CodeListObjects& objects, CodeList& out);
    bool block_ = false;
    std::size_t rows_ = 0;
    std::size_t width_ = 0;
    std::vector<std::uint8_t> block_data_;
    std::vector<std::vector<std::uint8_t>> codes_;
};
bool convert_code_list(const CodeListObjects& objects, CodeList& out);

} // namespace vorn::py
