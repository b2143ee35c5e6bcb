/*
 * Builds, fills and searches a flat set of RaBitQ codes. add quantizes rows in parallel tasks,
 * add_records takes records that are already made, and both hand each record to write_record,
 * which packs it into the lane store with its two factors. Both appends go through codes_.append,
 * which passes the first new index to a single callback that fills every new slot. search builds a
 * table of centred code values, then passes a LaneScan and a per-query preparation step to
 * search_lanes, which does the scan and the ranking.
 */
#include "index/kinds/rabitq_index.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "index/search/lane_search.hpp"
#include "index/threads/parallel.hpp"
#include "rabitq/packed_codes.hpp"

namespace vorn::index {

namespace {

// write_record stores the factors in this order, and the saved arrays keep the same order.
constexpr std::size_t kFactorsPerCode = 2;    // f_add, f_rescale
// Each task allocates its own record and stream buffers, so they are reused across up to 256 rows.
constexpr std::size_t kRowsPerTask = 256;     // rows a thread quantizes before taking more
constexpr std::size_t kRecordsPerCheck = 256; // records written between two questions to the interrupt

// count * dimension, or SIZE_MAX when that overflows (no buffer can have that length).
std::size_t elements(std::size_t count, std::size_t dimension) {
    // When the product overflows, SIZE_MAX cannot equal any real span's length, so the length
    // check in add and search fails instead of accepting a wrapped size.
    std::size_t n = 0;
    return __builtin_mul_overflow(count, dimension, &n) ? SIZE_MAX : n;
}

} // namespace

// codes_ is built from quantizer_, the member, because the parameter has already been moved from;
// this works only because quantizer_ is declared before codes_.
RaBitQIndex::RaBitQIndex(rabitq::RaBitQQuantizer quantizer)
    : quantizer_(std::move(quantizer)),
      codes_(quantizer_.dimension(), quantizer_.config().total_bits, kFactorsPerCode) {}

RaBitQIndex::RaBitQIndex(rabitq::RaBitQQuantizer quantizer, LaneCodes codes)
    : quantizer_(std::move(quantizer)), codes_(std::move(codes)) {}

Result<RaBitQIndex> RaBitQIndex::over_arrays(rabitq::RaBitQQuantizer quantizer, std::size_t size,
                                             std::span<const std::uint32_t> code_words,
                                             std::span<const float> factors,
                                             std::shared_ptr<const void> owner) {
    // borrow checks the array lengths against size, and its error is passed on unchanged.
    Result<LaneCodes> codes = LaneCodes::borrow(quantizer.dimension(), quantizer.config().total_bits,
                                                kFactorsPerCode, size, code_words, factors, std::move(owner));
    if (!codes) {
        return fail(codes.error());
    }
    return RaBitQIndex(std::move(quantizer), std::move(*codes));
}

const rabitq::RaBitQQuantizer& RaBitQIndex::quantizer() const {
    return quantizer_;
}
std::size_t RaBitQIndex::size() const {
    return codes_.size();
}
std::size_t RaBitQIndex::dimension() const {
    return quantizer_.dimension();
}
std::size_t RaBitQIndex::total_bits() const {
    return quantizer_.config().total_bits;
}
std::uint64_t RaBitQIndex::seed() const {
    return quantizer_.seed();
}
std::size_t RaBitQIndex::nbytes() const {
    return codes_.nbytes();
}

// The combined code of each dimension, (sign << ex_bits) + extended code, becomes a total_bits-bit field
// of the code's stream.
void RaBitQIndex::write_record(std::size_t index, rabitq::QuantizedVectorView record, std::uint32_t* stream) {
    const std::size_t d = dimension();
    const std::size_t bits = total_bits();
    // The stream buffer is reused for each row a task writes, so it is cleared first and nothing
    // of the previous code stays in it.
    std::fill(stream, stream + codes_.words_per_code(), 0u);
    const rabitq::detail::CombinedCodeGroups groups(record.binary_codes(), record.extended_codes(),
                                                    record.ex_bits());
    // Dimensions come in groups of 8, and the last group may be partial: with d = 100 there are 13
    // groups, and the last one writes only dimensions 96 to 99.
    for (std::size_t first = 0; first < d; first += 8) {
        const rabitq::detail::CodeGroup group = groups.group(first / 8);
        for (std::size_t j = 0; j < 8 && first + j < d; ++j) {
            put_stream_value(stream, first + j, bits, group.code(j));
        }
    }
    const float factors[kFactorsPerCode] = {record.f_add(), record.f_rescale()};
    codes_.set_code(index, stream, factors);
}

Result<void> RaBitQIndex::add(std::span<const float> vectors, std::size_t count, std::size_t threads,
                              const InterruptCheck& interrupt) {
    const std::size_t d = dimension();
    const std::size_t expected = elements(count, d);
    if (vectors.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, vectors.size()));
    }
    // A row's rotation costs d^2 multiply-adds: one row between questions from d = 256 on.
    const std::size_t rows_per_check = steps_per_check(d * d);
    // The callback fills every new code from index first onward; a throw out of it reaches append,
    // and the header promises that nothing is then appended.
    codes_.append(count, interrupt, [&](std::size_t first) {
        // Rounding up covers a partial last task: count = 600 gives 3 tasks, for rows 0 to 255,
        // 256 to 511 and 512 to 599.
        const std::size_t tasks = (count + kRowsPerTask - 1) / kRowsPerTask;
        parallel_for(
            tasks, threads,
            [&](std::size_t task) {
                // The record is built in 4-byte words, the alignment its header needs.
                const std::size_t record_size = quantizer_.record_size();
                std::vector<std::uint32_t> record((record_size + 3) / 4);
                std::vector<std::uint32_t> stream(codes_.words_per_code());
                const std::span<std::byte> record_bytes(reinterpret_cast<std::byte*>(record.data()),
                                                        record_size);
                const std::size_t end = std::min(count, (task + 1) * kRowsPerTask);
                for (std::size_t row = task * kRowsPerTask; row < end; ++row) {
                    // Checks fall on multiples of rows_per_check counted across all rows, not
                    // within a task, so a task need not check at its first row.
                    if (row % rows_per_check == 0) {
                        interrupt.stop_if_requested();
                    }
                    // Every slice has exactly d floats because vectors.size() was checked against
                    // count * d, so this call is not expected to fail.
                    expect_ok(quantizer_.quantize_into(vectors.subspan(row * d, d), record_bytes),
                              "row of the index's dimension");
                    const auto& header =
                        *reinterpret_cast<const rabitq::QuantizedVectorHeader*>(record.data());
                    write_record(first + row, rabitq::QuantizedVectorView(header), stream.data());
                }
            },
            interrupt);
        // A stop that came while the last rows were written still undoes the whole add.
        interrupt.stop_if_requested();
    });
    return {};
}

Result<void> RaBitQIndex::add_records(std::span<const rabitq::QuantizedVectorView> records,
                                      const InterruptCheck& interrupt) {
    // One bit of each dimension's code is the sign, so a record's extended codes carry total_bits
    // - 1 bits.
    const std::size_t ex_bits = total_bits() - 1;
    // Every record is checked before anything is appended, so a refused record leaves the index
    // unchanged.
    for (const rabitq::QuantizedVectorView& record : records) {
        if (record.dimension() != dimension()) {
            return fail(VQuantError::dimension_mismatch(dimension(), record.dimension()));
        }
        if (record.ex_bits() != ex_bits) {
            return fail(VQuantError::other("total_bits mismatch: expected " + std::to_string(total_bits()) +
                                           ", got " + std::to_string(record.ex_bits() + 1)));
        }
    }
    // A single stream buffer is enough because the records are written one after another on this
    // thread.
    std::vector<std::uint32_t> stream(codes_.words_per_code());
    codes_.append(records.size(), interrupt, [&](std::size_t first) {
        for (std::size_t r = 0; r < records.size(); ++r) {
            if (r % kRecordsPerCheck == 0) {
                interrupt.stop_if_requested();
            }
            write_record(first + r, records[r], stream.data());
        }
    });
    return {};
}

Result<Neighbors<float>> RaBitQIndex::search(std::span<const float> queries, std::size_t count, std::size_t k,
                                             std::size_t threads, const InterruptCheck& interrupt) const {
    if (k == 0) {
        return fail(VQuantError::invalid_config("k", "must be >= 1"));
    }
    const std::size_t d = dimension();
    const std::size_t expected = elements(count, d);
    if (queries.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, queries.size()));
    }
    // weight[v] = float(v) - c, the centred code value the per-call estimate multiplies by.
    const std::size_t bits = total_bits();
    const float centre = rabitq::detail::code_centre(bits - 1);
    float weights[256];
    // The table has 2^bits entries, for example 8 when total_bits = 3; the 256-slot array allows
    // up to 8 bits.
    for (std::size_t v = 0; v < (std::size_t{1} << bits); ++v) {
        weights[v] = static_cast<float>(v) - centre;
    }
    const LaneScan scan{d,       bits,  codes_.words_per_code(), kFactorsPerCode, Finish::l2_estimate,
                        weights, centre};
    // This copies the rotated query into the lane scan's buffer and returns the centred query's
    // squared norm.
    const PrepareQuery prepare = [&](std::size_t q, float* values) {
        const rabitq::PreparedQuery prepared =
            expect_ok(quantizer_.prepare_query(queries.subspan(q * d, d)), "query of the index's dimension");
        std::copy(prepared.rotated().begin(), prepared.rotated().end(), values);
        return prepared.centred_norm_sq();
    };
    return search_lanes(codes_, scan, lane_scan_kernels.active(), count, k, threads, prepare, interrupt);
}

} // namespace vorn::index
