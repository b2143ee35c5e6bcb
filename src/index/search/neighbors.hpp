// The answer of a k-nearest-neighbour search over an index: for each query, k (distance, id) pairs.
//
// Rows are ordered by (distance, id): distances ascending (for an inner-product ranking, descending),
// ties broken by the smaller id, every NaN after every number (NaNs among themselves by id), -0.0 and
// +0.0 equal. When the index holds fewer than k codes, the row ends with id -1 and the worst distance
// (+inf for floats, descending rankings -inf, INT32_MAX for Hamming counts), as faiss does, so callers
// never special-case a short index. The k best of a set under this total order are unique, so a
// search gives the same answer whatever the number of threads that shared it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::index {

// Which end of the distance scale is best.
enum class Ranking {
    ascending,  // smallest first (distances)
    descending, // largest first (similarities, inner products)
};

template <class Distance>
struct Neighbors {
    std::size_t queries = 0;
    std::size_t k = 0;
    std::vector<Distance> distances; // queries x k, row-major
    std::vector<std::int64_t> ids;   // queries x k, row-major; -1 past the last code
};

} // namespace vorn::index
