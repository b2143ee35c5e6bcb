/*
 * Stores ternary codes in lanes and searches them through the lane scan kernels. add quantizes
 * float rows in parallel tasks, and add_records takes already quantized records. Both go through
 * write_record, which turns a record's packed bytes into a word stream and stores it with its norm
 * as the code's one factor. search builds a LaneScan whose weights decode the 2-bit fields and
 * whose finish follows the metric. It then hands each query's values, and its L2 norm for cosine,
 * to search_lanes.
 */
#include "index/kinds/ternary_index.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "index/search/lane_search.hpp"
#include "index/threads/parallel.hpp"
#include "ternary/norm.hpp"

namespace vorn::index {

namespace {

constexpr std::size_t kBits = 2;           // the record's own 2-bit fields
constexpr std::size_t kFactorsPerCode = 1; // the norm sqrt(positive + negative)
// Rows quantized by one parallel task, each task with its own scratch stream.
constexpr std::size_t kRowsPerTask = 256;
constexpr std::size_t kRecordsPerCheck = 256; // records written between two questions to the interrupt

// The weight of each 2-bit field as the per-call kernels decode it: 01 -> +1, 10 -> -1, 00 and 11 -> 0.
constexpr float kWeights[4] = {0.0f, 1.0f, -1.0f, 0.0f};

// An overflowing product gives SIZE_MAX, so the length check that follows fails instead of
// comparing against a wrapped count.
std::size_t elements(std::size_t count, std::size_t dimension) {
    std::size_t n = 0;
    return __builtin_mul_overflow(count, dimension, &n) ? SIZE_MAX : n;
}

} // namespace

// The bound itself is accepted: 65536 passes and 65537 is refused.
Result<void> TernaryIndex::check_dimension(std::size_t dimension) {
    if (dimension > kMaxTernaryDimension) {
        return fail(VQuantError::other("dimension " + std::to_string(dimension) + " is above " +
                                       std::to_string(kMaxTernaryDimension) +
                                       ", the largest a TernaryIndex takes"));
    }
    return {};
}

TernaryIndex::TernaryIndex(ternary::TernaryQuantizer quantizer, TernaryMetric metric)
    : quantizer_(std::move(quantizer)), metric_(metric),
      codes_(quantizer_.dimension(), kBits, kFactorsPerCode) {
    expect_ok(check_dimension(quantizer_.dimension()), "the dimension of a TernaryIndex");
}

// Borrowed codes arrive already built, so the dimension is checked after they are moved in.
TernaryIndex::TernaryIndex(ternary::TernaryQuantizer quantizer, TernaryMetric metric, LaneCodes codes)
    : quantizer_(std::move(quantizer)), metric_(metric), codes_(std::move(codes)) {
    expect_ok(check_dimension(quantizer_.dimension()), "the dimension of a TernaryIndex");
}

Result<TernaryIndex> TernaryIndex::over_arrays(ternary::TernaryQuantizer quantizer, TernaryMetric metric,
                                               std::size_t size, std::span<const std::uint32_t> code_words,
                                               std::span<const float> factors,
                                               std::shared_ptr<const void> owner) {
    // The codes are built from quantizer.dimension() before the quantizer is moved into the index
    // below.
    Result<LaneCodes> codes = LaneCodes::borrow(quantizer.dimension(), kBits, kFactorsPerCode, size,
                                                code_words, factors, std::move(owner));
    if (!codes) {
        return fail(codes.error());
    }
    return TernaryIndex(std::move(quantizer), metric, std::move(*codes));
}

const ternary::TernaryQuantizer& TernaryIndex::quantizer() const {
    return quantizer_;
}
TernaryMetric TernaryIndex::metric() const {
    return metric_;
}
std::size_t TernaryIndex::size() const {
    return codes_.size();
}
std::size_t TernaryIndex::dimension() const {
    return quantizer_.dimension();
}
std::size_t TernaryIndex::nbytes() const {
    return codes_.nbytes();
}

// The record's packed bytes already are a little-endian stream of 2-bit fields; they are read into
// words byte by byte, and the norm is the one the per-call kernels compute.
void TernaryIndex::write_record(std::size_t index, const ternary::TernaryVector& record,
                                std::uint32_t* stream) {
    // The stream is reused from one record to the next and bytes are only OR-ed in, so zeroing
    // clears bits left by the previous record and the unused tail of the last word.
    std::fill(stream, stream + codes_.words_per_code(), 0u);
    for (std::size_t b = 0; b < record.packed_codes.size(); ++b) {
        // Byte b lands in word b / 4 at bit 8 * (b % 4): byte 5 fills bits 8..15 of word 1.
        stream[b / 4] |= std::uint32_t{record.packed_codes[b]} << (8 * (b % 4));
    }
    // A record with 3 positive and 2 negative fields gets norm sqrt(5), about 2.236; an all-zero
    // record gets 0.
    const float norm = std::sqrt(static_cast<float>(record.positive_count + record.negative_count));
    codes_.set_code(index, stream, &norm);
}

Result<void> TernaryIndex::add(std::span<const float> vectors, std::size_t count, std::size_t threads,
                               const InterruptCheck& interrupt) {
    const std::size_t d = dimension();
    const std::size_t expected = elements(count, d);
    if (vectors.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, vectors.size()));
    }
    // A row costs a few operations per dimension: a task of rows asks once at d = 128.
    const std::size_t rows_per_check = steps_per_check(4 * d);
    codes_.append(count, interrupt, [&](std::size_t first) {
        // Ceiling division: count 600 gives 3 tasks, the last covering rows 512..599.
        const std::size_t tasks = (count + kRowsPerTask - 1) / kRowsPerTask;
        parallel_for(
            tasks, threads,
            [&](std::size_t task) {
                std::vector<std::uint32_t> stream(codes_.words_per_code());
                // Clamps the last task to the rows that exist.
                const std::size_t end = std::min(count, (task + 1) * kRowsPerTask);
                for (std::size_t row = task * kRowsPerTask; row < end; ++row) {
                    if (row % rows_per_check == 0) {
                        interrupt.stop_if_requested();
                    }
                    // The row length already matches the dimension after the size check, so
                    // quantizing a row is not expected to fail.
                    const ternary::TernaryVector record = expect_ok(
                        quantizer_.quantize(vectors.subspan(row * d, d)), "row of the index's dimension");
                    // first is the index of the first appended code, so row r is written to code
                    // first + r.
                    write_record(first + row, record, stream.data());
                }
            },
            interrupt);
        // A stop that came while the last rows were written still undoes the whole add.
        interrupt.stop_if_requested();
    });
    return {};
}

Result<void> TernaryIndex::add_records(std::span<const ternary::TernaryVector* const> records,
                                       const InterruptCheck& interrupt) {
    // Every record is checked before anything is appended, so one refused record leaves the index
    // unchanged.
    for (const ternary::TernaryVector* record : records) {
        if (record->dimension != dimension()) {
            return fail(VQuantError::dimension_mismatch(dimension(), record->dimension));
        }
        // A record always holds ceil(dimension / 4) bytes; one that does not is refused rather than read.
        if (record->packed_codes.size() != ternary::ternary_byte_count(dimension())) {
            return fail(VQuantError::dimension_mismatch(ternary::ternary_byte_count(dimension()),
                                                        record->packed_codes.size()));
        }
    }
    // The appends run on one thread, so a single scratch stream serves every record.
    std::vector<std::uint32_t> stream(codes_.words_per_code());
    codes_.append(records.size(), interrupt, [&](std::size_t first) {
        for (std::size_t r = 0; r < records.size(); ++r) {
            if (r % kRecordsPerCheck == 0) {
                interrupt.stop_if_requested();
            }
            write_record(first + r, *records[r], stream.data());
        }
    });
    return {};
}

Result<Neighbors<float>> TernaryIndex::search(std::span<const float> queries, std::size_t count,
                                              std::size_t k, std::size_t threads,
                                              const InterruptCheck& interrupt) const {
    // k is checked before the query length.
    if (k == 0) {
        return fail(VQuantError::invalid_config("k", "must be >= 1"));
    }
    const std::size_t d = dimension();
    const std::size_t expected = elements(count, d);
    if (queries.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, queries.size()));
    }
    const bool cosine = metric_ == TernaryMetric::cosine;
    // The weights table maps 01 to +1 and 10 to -1; the centre of 0 is read only by a level that
    // computes terms in the lanes instead of looking them up.
    const LaneScan scan{d,
                        kBits,
                        codes_.words_per_code(),
                        kFactorsPerCode,
                        cosine ? Finish::cosine : Finish::negated_inner_product,
                        kWeights,
                        0.0f};
    // Copies query q into the buffer the table is built from. For cosine it returns the query's L2
    // norm, and a norm below 1e-10 makes every distance 1. The inner product ignores the norm, so
    // 0 is passed.
    const PrepareQuery prepare = [&](std::size_t q, float* values) {
        const std::span<const float> query = queries.subspan(q * d, d);
        std::copy(query.begin(), query.end(), values);
        return cosine ? ternary::l2_norm(query) : 0.0f;
    };
    return search_lanes(codes_, scan, lane_scan_kernels.active(), count, k, threads, prepare, interrupt);
}

} // namespace vorn::index
