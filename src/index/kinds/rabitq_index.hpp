// A set of RaBitQ codes searched as a whole: every distance is bit for bit the quantizer's
// approximate_l2_sqr(query, record) for the stored record, and the k smallest come back per query.
//
// Codes live in lanes: blocks of 16 codes, each code a little-endian stream of total_bits bits per
// dimension, the streams of a block interleaved word by word, and beside them each code's f_add and
// f_rescale. A query is centred and rotated once (the quantizer's own preparation) and turned into
// one table per dimension holding q_r[i] * (v - c) for every code value v, the very products the
// per-call estimate rounds; a block then costs one lookup and one add per dimension for 16 codes,
// each lane one sum in index order, so nothing is reordered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/search/neighbors.hpp"
#include "index/storage/lane_codes.hpp"
#include "rabitq/quantized_vector.hpp"
#include "rabitq/quantizer.hpp"

namespace vorn::index {

class RaBitQIndex {
public:
    // The index keeps this quantizer (a snapshot: later changes to the caller's quantizer do not reach
    // it) and starts empty.
    explicit RaBitQIndex(rabitq::RaBitQQuantizer quantizer);

    const rabitq::RaBitQQuantizer& quantizer() const;
    std::size_t size() const;
    std::size_t dimension() const;
    std::size_t total_bits() const;
    std::uint64_t seed() const;
    // Bytes held for codes and factors (capacity that is allocated but unused included).
    std::size_t nbytes() const;
    // Bytes each code adds to nbytes(), its factors included.
    std::size_t code_bytes() const { return codes_.bytes_per_code(); }

    // Quantizes `count` row-major vectors of dimension() floats, each bit for bit quantizer().quantize(row),
    // and appends them with ids size() .. size() + count - 1. DimensionMismatch {count * dimension,
    // vectors.size()} when the lengths disagree; nothing is appended on failure. Rows are quantized on
    // up to `threads` threads (>= 1); the result does not depend on it. `interrupt` is asked before every
    // row; when it asks to stop, Interrupted is thrown and nothing is appended (all or nothing).
    Result<void> add(std::span<const float> vectors, std::size_t count, std::size_t threads,
                     const InterruptCheck& interrupt = InterruptCheck());

    // Appends records made by a quantizer of the same dimension and total_bits (DimensionMismatch
    // {dimension, record dimension} or an Other error naming the bit counts otherwise; nothing is
    // appended when any record is refused, or when `interrupt` stops it with Interrupted).
    Result<void> add_records(std::span<const rabitq::QuantizedVectorView> records,
                             const InterruptCheck& interrupt = InterruptCheck());

    // The k (>= 1) smallest estimates per query for `count` row-major queries of dimension() floats,
    // on up to `threads` threads (>= 1). DimensionMismatch {count * dimension, queries.size()}.
    // Interrupted when `interrupt` stops it (search_lanes).
    Result<Neighbors<float>> search(std::span<const float> queries, std::size_t count, std::size_t k,
                                    std::size_t threads,
                                    const InterruptCheck& interrupt = InterruptCheck()) const;

    // The stored arrays, laid out as lane_codes.hpp describes (total_bits bits per dimension; factors
    // f_add then f_rescale): what a saved index writes. The same codes give the same bytes on every
    // machine.
    std::span<const std::uint32_t> code_words() const { return codes_.words(); }
    std::span<const float> factors() const { return codes_.factors(); }
    // Makes the arrays an immutable snapshot that the returned owner keeps alive (what a pickle sends
    // without copying): code_words() and factors() as they are now stay valid for as long as the owner
    // lives; the index reads them in place until its next add, which copies them first.
    std::shared_ptr<const void> share_arrays() { return codes_.share(); }

    // An index of `size` codes over arrays kept alive by `owner` (for example a mapped file), read in
    // place until the first add copies them; they are never written. DimensionMismatch {expected
    // length, given length} when an array's length does not match `size` (code words first).
    static Result<RaBitQIndex> over_arrays(rabitq::RaBitQQuantizer quantizer, std::size_t size,
                                           std::span<const std::uint32_t> code_words,
                                           std::span<const float> factors, std::shared_ptr<const void> owner);

private:
    RaBitQIndex(rabitq::RaBitQQuantizer quantizer, LaneCodes codes);

    // Writes a checked record into code `index` (appended before).
    void write_record(std::size_t index, rabitq::QuantizedVectorView record, std::uint32_t* stream);

    rabitq::RaBitQQuantizer quantizer_;
    LaneCodes codes_;
};

} // namespace vorn::index
