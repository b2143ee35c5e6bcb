// Conversions of Python arguments into owned buffers. Every conversion copies, except where reading in
// place is as safe: an exact bytes object (immutable, and held by the call) and, with the GIL, the rows
// of a 2-D code array (see CodeListReader::start). Once a conversion returns, later changes to the
// caller's objects cannot reach a running call. Each function returns false with a Python exception
// set on failure.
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
#include "simd_ops/binary.hpp"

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
// The same into an inline buffer (4 KiB), for per-call functions: a query of up to 1024 dimensions
// costs no heap allocation.
using SmallFloats = SmallVector<float, 1024>;
bool extract_f32_vec(PyObject* obj, SmallFloats& out);

// A 2-D C-ordered float32 array (count from shape[0]), or a flat vector plus an explicit count.
bool extract_training_data(PyObject* vectors, std::optional<std::uint64_t> num_vectors,
                           std::vector<float>& data, std::size_t& count);

// ---- Typed sequences converted while parsing (TypeErrors carry the "argument '<name>': " prefix).
bool convert_f32_sequence(PyObject* obj, const char* name, std::vector<float>& out);
bool convert_u16_sequence(PyObject* obj, const char* name, std::vector<std::uint16_t>& out);

// ---- Lists of codes, converted in two stages so that the caller can convert its query in between.

// Stage 1 (parsing): the container itself. A 2-D C-ordered uint8 array is kept whole so that its rows
// can be read as one block.
struct CodeListObjects {
    Ref array;              // set for a 2-D uint8 array
    std::vector<Ref> items; // otherwise, the elements in order (held, so none can go away meanwhile)
};
bool code_list_objects(PyObject* codes, const char* name, CodeListObjects& out);

// Stage 2: every code as bytes, handed out in order as batches for the kernels, so that each code is
// read once and a list costs no allocation per code:
//   - the rows of a 2-D array form one batch;
//   - a list's codes come in chunks: an exact bytes object is read in place (immutable, and held since
//     stage 1), any other element is converted by extract_u8_vec into a buffer that lives until the
//     next chunk. A chunk is converted whole before it is handed out, so errors keep their order: the
//     first element that fails ends the reading with its exception.
class CodeListReader {
public:
    explicit CodeListReader(const CodeListObjects& objects) : objects_(objects) {}
    CodeListReader(const CodeListReader&) = delete;
    CodeListReader& operator=(const CodeListReader&) = delete;

    // Looks at a 2-D array again (code run while the query was converted may have reshaped or resized
    // it) and fixes the number of codes. False with an exception set on failure.
    bool start();
    std::size_t size() const { return size_; }

    // The next codes, `first` being the index of the batch's first code. False once every code has been
    // handed out, or when a code failed to convert (failed() then tells, with its exception set).
    bool next(simd_ops::CodeBatch& batch, std::size_t& first);
    bool failed() const { return failed_; }

private:
    static constexpr std::size_t kChunk = 256;

    const CodeListObjects& objects_;
    CodeListObjects rows_as_items_; // the array's rows, when it no longer qualifies as one block
    const std::vector<Ref>* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t next_ = 0;
    bool failed_ = false;
    // A 2-D array: its rows, back to back.
    bool in_block_ = false;
    const std::uint8_t* block_ = nullptr;
    std::size_t width_ = 0;
    std::vector<std::uint8_t> block_copy_; // only on a free-threaded interpreter, see start()
    // A list: the current chunk.
    const std::uint8_t* pointers_[kChunk];
    std::size_t sizes_[kChunk];
    std::vector<std::vector<std::uint8_t>> converted_; // codes that are not exact bytes
};

} // namespace vorn::py
