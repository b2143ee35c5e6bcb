/*
 * Holds packed bit codes in a FlatArray and answers k-nearest queries by Hamming count. create
 * checks nbits, over_codes wraps bytes another owner keeps alive, and add appends with interrupt
 * checks and rolls back on failure. search hands share_search a run function and a write function.
 * The run function scans cache-sized runs of codes for every query of a share, offers the kernel's
 * below-bound candidates to a TopK per query and returns sorted rows. The write function copies
 * them into padded output.
 */
#include "index/kinds/binary_index.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "index/hamming_scan/kernels.hpp"
#include "index/search/shared_search.hpp"

namespace vorn::index {

namespace {

// Every count must fit in a signed 32-bit distance; the bits past nbits in the last byte count too.
constexpr std::size_t kMaxBits = 2147483640; // 8 * floor(INT32_MAX / 8)
constexpr std::size_t kRunBytes = 64 * 1024; // codes every query of a share scans while they are in cache
constexpr std::size_t kMinCodesPerThread = 1024;
constexpr std::size_t kCopySliceBytes = std::size_t{16} << 20; // copied by add between two questions

// Saturates at SIZE_MAX on overflow, which no span length matches, so an oversized count is
// reported as a mismatch rather than wrapping.
std::size_t elements(std::size_t count, std::size_t width) {
    std::size_t n = 0;
    return __builtin_mul_overflow(count, width, &n) ? SIZE_MAX : n;
}

} // namespace

// code_bytes rounds up: 12 bits take 2 bytes, and the last 4 bits of the second byte still count.
BinaryIndex::BinaryIndex(std::size_t nbits)
    : nbits_(nbits), code_bytes_(nbits / 8 + (nbits % 8 != 0 ? 1 : 0)) {}

Result<BinaryIndex> BinaryIndex::create(std::size_t nbits) {
    if (nbits == 0) {
        return fail(VQuantError::invalid_config("nbits", "must be > 0"));
    }
    // At the limit a code is 268435455 bytes, below the scan kernels' 2^28, and its largest count,
    // 2147483640, fits an int32.
    if (nbits > kMaxBits) {
        return fail(VQuantError::invalid_config("nbits", "must be <= 2147483640"));
    }
    return BinaryIndex(nbits);
}

Result<BinaryIndex> BinaryIndex::over_codes(std::size_t nbits, std::size_t size,
                                            std::span<const std::uint8_t> codes,
                                            std::shared_ptr<const void> owner) {
    Result<BinaryIndex> index = create(nbits);
    if (!index) {
        return index;
    }
    const std::size_t expected = elements(size, index->code_bytes_);
    if (codes.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, codes.size()));
    }
    // owner keeps the bytes alive while the array reads them in place.
    index->codes_ = FlatArray<std::uint8_t>(codes, std::move(owner));
    index->size_ = size;
    return index;
}

std::size_t BinaryIndex::nbits() const {
    return nbits_;
}
std::size_t BinaryIndex::code_bytes() const {
    return code_bytes_;
}
std::size_t BinaryIndex::size() const {
    return size_;
}
std::size_t BinaryIndex::nbytes() const {
    return codes_.nbytes();
}

Result<void> BinaryIndex::add(std::span<const std::uint8_t> codes, std::size_t count,
                              const InterruptCheck& interrupt) {
    const std::size_t expected = elements(count, code_bytes_);
    if (codes.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, codes.size()));
    }
    // The array grows to its final length first; the copy then fills the bytes past the old size_.
    std::uint8_t* stored = codes_.grow((size_ + count) * code_bytes_, interrupt) + size_ * code_bytes_;
    try {
        for (std::size_t copied = 0; copied < codes.size(); copied += kCopySliceBytes) {
            interrupt.stop_if_requested();
            const std::size_t slice = std::min(kCopySliceBytes, codes.size() - copied);
            std::memcpy(stored + copied, codes.data() + copied, slice);
        }
    } catch (...) {
        // On Interrupted or any other exception the array is cut back to its old length and size_
        // is untouched, so nothing is appended.
        codes_.truncate(size_ * code_bytes_);
        throw;
    }
    size_ += count;
    return {};
}

Result<Neighbors<std::int32_t>> BinaryIndex::search(std::span<const std::uint8_t> queries, std::size_t count,
                                                    std::size_t k, std::size_t threads,
                                                    const InterruptCheck& interrupt) const {
    if (k == 0) {
        return fail(VQuantError::invalid_config("k", "must be >= 1"));
    }
    const std::size_t expected = elements(count, code_bytes_);
    if (queries.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, queries.size()));
    }
    Neighbors<std::int32_t> out =
        padded_neighbors<std::int32_t>(count, k, std::numeric_limits<std::int32_t>::max(), interrupt);
    // A query cannot get more neighbours than there are codes.
    const std::size_t kept = std::min(k, size_);
    const HammingScanKernels& kernels = hamming_scan_kernels.active();
    // With 128-byte codes a run is 512 codes; codes over 64 KiB make runs of one.
    const std::size_t run_codes = std::max<std::size_t>(1, kRunBytes / code_bytes_);
    const auto run = [&](const Share& share, ShareRows<std::uint32_t>& rows) {
        std::vector<CountCandidate> candidates(std::min(run_codes, share.end_unit - share.first_unit));
        std::vector<TopK<std::uint32_t>> best;
        best.reserve(share.end_query - share.first_query);
        for (std::size_t q = share.first_query; q < share.end_query; ++q) {
            best.emplace_back(kept);
        }
        // Runs are the outer loop and queries the inner one, so every query of the share scans a
        // run while it is still in cache.
        for (std::size_t first = share.first_unit; first < share.end_unit; first += run_codes) {
            const std::size_t n = std::min(run_codes, share.end_unit - first);
            for (std::size_t q = share.first_query; q < share.end_query; ++q) {
                // A run is scanned for every query of the share: thousands of them take milliseconds.
                if (interrupt.requested()) [[unlikely]] {
                    throw Interrupted{};
                }
                TopK<std::uint32_t>& top = best[q - share.first_query];
                // Read again before each run, so the bound tightens as the query's best fills and
                // later runs report fewer codes.
                const Bound<std::uint32_t> bound = top.bound();
                const std::size_t found = kernels.scan(
                    queries.data() + q * code_bytes_, code_bytes_, codes_.data() + first * code_bytes_, n,
                    CountBound{bound.everything, bound.worst}, candidates.data());
                for (std::size_t c = 0; c < found; ++c) {
                    // The kernel numbers rows from 0 within the run, so adding first turns them
                    // into index rows.
                    top.offer(candidates[c].count, static_cast<std::int64_t>(first + candidates[c].row));
                }
            }
        }
        for (std::size_t q = share.first_query; q < share.end_query; ++q) {
            rows[q - share.first_query] = best[q - share.first_query].take_sorted();
        }
    };
    const auto write = [&](std::size_t q, const std::vector<Scored<std::uint32_t>>& row) {
        for (std::size_t j = 0; j < row.size(); ++j) {
            // Counts are at most kMaxBits, so the cast to int32 keeps them whole.
            out.distances[q * k + j] = static_cast<std::int32_t>(row[j].distance);
            out.ids[q * k + j] = row[j].id;
        }
    };
    // write fills only the entries each query found; the rest keep their padding.
    share_search<std::uint32_t>(count, kept, size_, threads, kMinCodesPerThread, run, write, interrupt);
    return out;
}

} // namespace vorn::index
