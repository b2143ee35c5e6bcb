// A set of ternary codes searched as a whole, ranked by the asymmetric cosine distance (ascending) or
// the asymmetric inner product (descending), each value bit for bit the per-call kernel's
// (ternary::asymmetric_cosine_distance, ternary::asymmetric_inner_product) for the stored record.
//
// Codes live in lanes as the RaBitQ index keeps them (2 bits per dimension), beside each code its
// norm sqrt(positive + negative); a query becomes one 4-entry table per dimension (0 * q, q, -q, 0 * q).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/vquant_error.hpp"
#include "index/neighbors.hpp"
#include "ternary/quantizer.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::index {

enum class TernaryMetric {
    cosine,        // ternary asymmetric cosine distance, ascending
    inner_product, // ternary asymmetric inner product, descending
};

class TernaryIndex {
public:
    TernaryIndex(ternary::TernaryQuantizer quantizer, TernaryMetric metric);

    const ternary::TernaryQuantizer& quantizer() const;
    TernaryMetric metric() const;
    std::size_t size() const;
    std::size_t dimension() const;
    std::size_t nbytes() const;

    // Quantizes `count` row-major vectors, each bit for bit quantizer().quantize(row), and appends them.
    // DimensionMismatch {count * dimension, vectors.size()}; nothing is appended on failure.
    Result<void> add(std::span<const float> vectors, std::size_t count, std::size_t threads);

    // Appends records of the index's dimension (DimensionMismatch {dimension, record dimension}
    // otherwise; nothing is appended when any record is refused).
    Result<void> add_records(std::span<const ternary::TernaryVector* const> records);

    // The k (>= 1) best per query. DimensionMismatch {count * dimension, queries.size()}.
    Result<Neighbors<float>> search(std::span<const float> queries, std::size_t count, std::size_t k,
                                    std::size_t threads) const;
};

} // namespace vorn::index
