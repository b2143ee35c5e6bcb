// A set of ternary codes searched as a whole, ranked by the asymmetric cosine distance (ascending) or
// the asymmetric inner product (descending), each value bit for bit the per-call kernel's
// (ternary::asymmetric_cosine_distance, ternary::asymmetric_inner_product) for the stored record.
//
// Codes live in lanes as the RaBitQ index keeps them (2 bits per dimension), beside each code its
// norm sqrt(positive + negative); a query becomes one 4-entry table per dimension (0 * q, q, -q, 0 * q).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/vquant_error.hpp"
#include "index/search/neighbors.hpp"
#include "index/storage/lane_codes.hpp"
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

    // The stored arrays, laid out as lane_codes.hpp describes (2 bits per dimension, the record's own
    // 2-bit fields; one factor, the norm sqrt(positive + negative)): what a saved index writes.
    std::span<const std::uint32_t> code_words() const { return codes_.words(); }
    std::span<const float> factors() const { return codes_.factors(); }
    // Makes the arrays an immutable snapshot that the returned owner keeps alive (what a pickle sends
    // without copying): code_words() and factors() as they are now stay valid for as long as the owner
    // lives; the index reads them in place until its next add, which copies them first.
    std::shared_ptr<const void> share_arrays() { return codes_.share(); }

    // An index of `size` codes over arrays kept alive by `owner`, read in place until the first add
    // copies them; they are never written. DimensionMismatch {expected length, given length} when an
    // array's length does not match `size` (code words first).
    static Result<TernaryIndex> over_arrays(ternary::TernaryQuantizer quantizer, TernaryMetric metric,
                                            std::size_t size, std::span<const std::uint32_t> code_words,
                                            std::span<const float> factors,
                                            std::shared_ptr<const void> owner);

private:
    TernaryIndex(ternary::TernaryQuantizer quantizer, TernaryMetric metric, LaneCodes codes);

    // Writes a checked record into code `index` (appended before).
    void write_record(std::size_t index, const ternary::TernaryVector& record, std::uint32_t* stream);

    ternary::TernaryQuantizer quantizer_;
    TernaryMetric metric_;
    LaneCodes codes_;
};

} // namespace vorn::index
