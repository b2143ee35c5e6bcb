// Conversions of Python arguments into owned buffers. Every conversion copies (view_u8_vec excepts
// only immutable bytes): once it returns, no core operation reads mutable Python or NumPy memory,
// and later changes to the caller's objects cannot reach a running call. Each function returns
// false with a Python exception set on failure.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "lib/py_ref.hpp"
#include "lib/small_vector.hpp"

namespace vorn::py {

// bytes, bytearray, a 1-D uint8 array, or any sequence of ints in 0..255.
bool extract_u8_vec(PyObject* obj, std::vector<std::uint8_t>& out);
// The same into an inline buffer, for per-call functions whose inputs are usually short.
using SmallBytes = SmallVector<std::uint8_t, 256>;
bool extract_u8_vec(PyObject* obj, SmallBytes& out);
// A read-only view of the same inputs. An exact bytes object is viewed in place, uncopied: it is
// immutable and the call's own reference keeps it alive, so nothing can change it under a running
// call. Every other input is copied into `storage` as above.
bool view_u8_vec(PyObject* obj, SmallBytes& storage, std::span<const std::uint8_t>& view);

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

// Stage 2: every code as bytes, copied like every other conversion: once it returns, no NumPy or
// Python memory is read. (A buffer export would not protect a 2-D array read later: NumPy frees the
// memory of an exported array on resize(refcheck=False) and __setstate__ alike, and on a free-threaded
// interpreter another thread may do either while a kernel runs.) The rows of a 2-D array are copied in
// one block and stay back to back; a list's codes are converted one by one.
class CodeList {
public:
    std::size_t size() const { return in_block_ ? rows_ : codes_.size(); }
    std::size_t code_size(std::size_t i) const { return in_block_ ? width_ : codes_[i].size(); }

    // Calls fn(codes, width, first, count) for consecutive runs of `count` codes of `width` bytes each,
    // stored back to back, starting at code `first`; together the runs cover every code in order.
    template <class Fn>
    void for_each_run(Fn&& fn) const {
        if (in_block_) {
            if (rows_ != 0) {
                fn(static_cast<const std::uint8_t*>(block_.data()), width_, std::size_t{0}, rows_);
            }
            return;
        }
        for (std::size_t i = 0; i < codes_.size(); ++i) {
            fn(static_cast<const std::uint8_t*>(codes_[i].data()), codes_[i].size(), i, std::size_t{1});
        }
    }

private:
    friend bool convert_code_list(const CodeListObjects& objects, CodeList& out);
    bool in_block_ = false;
    std::vector<std::uint8_t> block_; // the rows of a 2-D array, back to back
    std::size_t rows_ = 0;
    std::size_t width_ = 0;
    std::vector<std::vector<std::uint8_t>> codes_;
};
bool convert_code_list(const CodeListObjects& objects, CodeList& out);

} // namespace vorn::py
