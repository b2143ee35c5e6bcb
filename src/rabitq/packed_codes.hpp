// Reading the combined codes of a record straight from its two packed streams.
//
// Dimensions go in groups of eight: group g has its sign bits in byte g of the binary stream and its
// extended codes in bytes g * ex_bits .. g * ex_bits + ex_bits - 1 of the extended stream (eight codes of
// ex_bits bits fill ex_bits whole bytes). So one byte and one little-endian word give eight codes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vorn::rabitq::detail {

// The first `count` (<= 8) bytes of `word`, least significant first.
inline void store_le_bytes(std::uint64_t word, std::uint8_t* out, std::size_t count) {
    for (std::size_t b = 0; b < count; ++b) {
        out[b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

// `count` (<= 8) bytes as the low bytes of a word, least significant first.
inline std::uint64_t load_le_bytes(const std::uint8_t* in, std::size_t count) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, in, count);
    } else {
        for (std::size_t b = 0; b < count; ++b) {
            word |= std::uint64_t{in[b]} << (8 * b);
        }
    }
    return word;
}

// The eight combined codes of one group, unpacked one at a time.
class CodeGroup {
public:
    CodeGroup(std::uint32_t signs, std::uint64_t extended, std::uint32_t ex_bits)
        : signs_(signs), extended_(extended), ex_bits_(ex_bits), mask_((std::uint32_t{1} << ex_bits) - 1) {}

    // Code j < 8: (sign bit << ex_bits) + extended code.
    std::uint32_t code(std::size_t j) const {
        return (((signs_ >> j) & 1u) << ex_bits_) +
               (static_cast<std::uint32_t>(extended_ >> (j * ex_bits_)) & mask_);
    }

private:
    std::uint32_t signs_;
    std::uint64_t extended_;
    std::uint32_t ex_bits_;
    std::uint32_t mask_;
};

class CombinedCodeGroups {
public:
    // ex_bits <= 7; the streams belong to one record and may cover more dimensions than are read.
    CombinedCodeGroups(std::span<const std::uint8_t> binary, std::span<const std::uint8_t> extended,
                       std::size_t ex_bits)
        : binary_(binary), extended_(extended), ex_bits_(ex_bits) {}

    // Group g (codes past the streams' last dimension are 0).
    CodeGroup group(std::size_t g) const {
        std::uint64_t ext = 0;
        if (ex_bits_ != 0) {
            const std::size_t at = g * ex_bits_;
            // Eight bytes at once where the stream has them; the bits above the group are shifted out.
            ext = at + 8 <= extended_.size()
                      ? load_le_bytes(extended_.data() + at, 8)
                      : load_le_bytes(extended_.data() + at, std::min(ex_bits_, extended_.size() - at));
        }
        return CodeGroup(binary_[g], ext, static_cast<std::uint32_t>(ex_bits_));
    }

private:
    std::span<const std::uint8_t> binary_;
    std::span<const std::uint8_t> extended_;
    std::size_t ex_bits_;
};

} // namespace vorn::rabitq::detail
