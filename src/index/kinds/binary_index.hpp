// A set of packed 1-bit codes of `nbits` bits searched as a whole by Hamming distance, each distance
// equal to simd_ops' Hamming count between the query and the stored code (both ceil(nbits / 8) bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/search/neighbors.hpp"
#include "index/storage/flat_array.hpp"

namespace vorn::index {

class BinaryIndex {
public:
    // InvalidConfig {"nbits", "must be > 0"} for 0, and {"nbits", "must be <= 2147483640"} above that
    // (every distance must fit in a signed 32-bit count).
    static Result<BinaryIndex> create(std::size_t nbits);

    std::size_t nbits() const;
    std::size_t code_bytes() const; // ceil(nbits / 8)
    std::size_t size() const;
    std::size_t nbytes() const;

    // Appends `count` codes of code_bytes() bytes each, back to back. DimensionMismatch
    // {count * code_bytes, codes.size()}. The codes are copied a slice at a time, asking `interrupt` in
    // between; when it stops the add (Interrupted), nothing is appended.
    Result<void> add(std::span<const std::uint8_t> codes, std::size_t count,
                     const InterruptCheck& interrupt = InterruptCheck());

    // The k (>= 1) smallest distances per query code. DimensionMismatch {count * code_bytes,
    // queries.size()}; Interrupted when `interrupt` stops it.
    Result<Neighbors<std::int32_t>> search(std::span<const std::uint8_t> queries, std::size_t count,
                                           std::size_t k, std::size_t threads,
                                           const InterruptCheck& interrupt = InterruptCheck()) const;

    // The stored codes, row-major, code_bytes() each: what a saved index writes.
    std::span<const std::uint8_t> codes() const { return codes_.view(); }
    // Makes the codes an immutable snapshot that the returned owner keeps alive (what a pickle sends
    // without copying): codes() as it is now stays valid for as long as the owner lives; the index reads
    // it in place until its next add, which copies it first.
    std::shared_ptr<const void> share_arrays() { return codes_.share(); }

    // An index over codes kept alive by `owner` (for example a mapped file), read in place until the
    // first add copies them; they are never written. The create errors, then DimensionMismatch {size *
    // code_bytes, codes.size()}.
    static Result<BinaryIndex> over_codes(std::size_t nbits, std::size_t size,
                                          std::span<const std::uint8_t> codes,
                                          std::shared_ptr<const void> owner);

private:
    explicit BinaryIndex(std::size_t nbits);

    std::size_t nbits_;
    std::size_t code_bytes_;
    std::size_t size_ = 0;
    FlatArray<std::uint8_t> codes_;
};

} // namespace vorn::index
