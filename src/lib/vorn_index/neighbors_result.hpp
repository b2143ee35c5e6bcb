// The answer of a search as Python sees it: a tuple (distances, ids) of two new C-ordered arrays of
// shape (queries, k), distances float32 (int32 Hamming counts for BinaryIndex) and ids int64, each
// taking over the core's buffer without a copy.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "index/search/neighbors.hpp"

namespace vorn::py {

PyObject* neighbors_result(index::Neighbors<float>&& neighbors);
PyObject* neighbors_result(index::Neighbors<std::int32_t>&& neighbors);

// Whether an answer of `queries` x `k` pairs (12 bytes each) can be held at all. False with
// MemoryError set when its size does not even fit in the address space, so that no count overflows
// further down.
bool answer_fits(std::size_t queries, std::size_t k);

} // namespace vorn::py
