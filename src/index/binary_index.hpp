// A set of packed 1-bit codes of `nbits` bits searched as a whole by Hamming distance, each distance
// equal to simd_ops' Hamming count between the query and the stored code (both ceil(nbits / 8) bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/vquant_error.hpp"
#include "index/neighbors.hpp"

namespace vorn::index {

class BinaryIndex {
public:
    // InvalidConfig {"nbits", "must be > 0"} for 0.
    static Result<BinaryIndex> create(std::size_t nbits);

    std::size_t nbits() const;
    std::size_t code_bytes() const; // ceil(nbits / 8)
    std::size_t size() const;
    std::size_t nbytes() const;

    // Appends `count` codes of code_bytes() bytes each, back to back. DimensionMismatch
    // {count * code_bytes, codes.size()}.
    Result<void> add(std::span<const std::uint8_t> codes, std::size_t count);

    // The k (>= 1) smallest distances per query code. DimensionMismatch {count * code_bytes,
    // queries.size()}.
    Result<Neighbors<std::int32_t>> search(std::span<const std::uint8_t> queries, std::size_t count,
                                           std::size_t k, std::size_t threads) const;
};

} // namespace vorn::index
