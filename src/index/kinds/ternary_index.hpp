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

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/search/neighbors.hpp"
#include "index/storage/lane_codes.hpp"
#include "ternary/quantizer.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::index {

// The largest dimension a TernaryIndex takes. A file or a pickle announces the dimension in eight bytes,
// and the dimension alone sizes what every call allocates before a single code is read (a code stream of
// dimension / 16 words for add_codes, a table of four floats per dimension for each query): a 128-byte
// file announcing 2^32 dimensions made add_codes([]) work for 48 s, and 2^62 asked for exabytes. Ternary
// embeddings stay far below 2^16, the bound of a RaBitQ state (rabitq::kMaxStateDimension), which keeps
// those buffers under a megabyte; the same bound for both kinds keeps one rule for the files.
inline constexpr std::size_t kMaxTernaryDimension = std::size_t{1} << 16;

enum class TernaryMetric {
    cosine,        // ternary asymmetric cosine distance, ascending
    inner_product, // ternary asymmetric inner product, descending
};

class TernaryIndex {
public:
    // Other "dimension {d} is above 65536, the largest a TernaryIndex takes" past kMaxTernaryDimension.
    static Result<void> check_dimension(std::size_t dimension);

    // The quantizer's dimension must pass check_dimension (InvariantFailure otherwise).
    TernaryIndex(ternary::TernaryQuantizer quantizer, TernaryMetric metric);

    const ternary::TernaryQuantizer& quantizer() const;
    TernaryMetric metric() const;
    std::size_t size() const;
    std::size_t dimension() const;
    std::size_t nbytes() const;
    // Bytes each code adds to nbytes(), its factors included.
    std::size_t code_bytes() const { return codes_.bytes_per_code(); }

    // Quantizes `count` row-major vectors, each bit for bit quantizer().quantize(row), and appends them.
    // DimensionMismatch {count * dimension, vectors.size()}; nothing is appended on failure, nor when
    // `interrupt` (asked before every row) stops it with Interrupted.
    Result<void> add(std::span<const float> vectors, std::size_t count, std::size_t threads,
                     const InterruptCheck& interrupt = InterruptCheck());

    // Appends records of the index's dimension (DimensionMismatch {dimension, record dimension}
    // otherwise; nothing is appended when any record is refused, or when `interrupt` stops it).
    Result<void> add_records(std::span<const ternary::TernaryVector* const> records,
                             const InterruptCheck& interrupt = InterruptCheck());

    // The k (>= 1) best per query. DimensionMismatch {count * dimension, queries.size()}; Interrupted
    // when `interrupt` stops it.
    Result<Neighbors<float>> search(std::span<const float> queries, std::size_t count, std::size_t k,
                                    std::size_t threads,
                                    const InterruptCheck& interrupt = InterruptCheck()) const;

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
