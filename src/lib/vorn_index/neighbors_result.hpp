// The answer of a search as Python sees it: a tuple (distances, ids) of two new C-ordered arrays of
// shape (queries, k), distances float32 (int32 Hamming counts for BinaryIndex) and ids int64, each
// taking over the core's buffer without a copy.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "index/search/neighbors.hpp"
#include "lib/vorn_index/memory_request.hpp"

namespace vorn::py {

PyObject* neighbors_result(index::Neighbors<float>&& neighbors);
PyObject* neighbors_result(index::Neighbors<std::int32_t>&& neighbors);

// The memory of an answer of `queries` x `k` pairs (12 bytes each), "k = {k} for {n} queries needs ...
// for the answer arrays". Once fits() said yes, no count of the answer overflows further down.
MemoryRequest answer_request(std::size_t queries, std::size_t k);

} // namespace vorn::py
