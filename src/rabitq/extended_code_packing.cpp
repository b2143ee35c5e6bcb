#include "rabitq/extended_code_packing.hpp"

#include <algorithm>
#include <new>

#include "rabitq/packed_codes.hpp"

namespace vorn::rabitq {

std::vector<std::uint8_t> pack_extended_codes(std::span<const std::uint16_t> codes, std::size_t ex_bits) {
    if (ex_bits == 0) {
        return {};
    }
    std::size_t total_bits = 0;
    if (__builtin_mul_overflow(codes.size(), ex_bits, &total_bits)) {
        throw std::bad_alloc();
    }
    std::vector<std::uint8_t> out(total_bits / 8 + (total_bits % 8 != 0 ? 1 : 0));
    pack_extended_codes_into(codes, ex_bits, out);
    return out;
}

void pack_extended_codes_into(std::span<const std::uint16_t> codes, std::size_t ex_bits,
                              std::span<std::uint8_t> out) {
    if (ex_bits == 0) {
        return;
    }
    if (ex_bits <= 8) {
        // Eight codes fill exactly ex_bits whole bytes: assemble each group in one word.
        const std::uint64_t mask = (std::uint64_t{1} << ex_bits) - 1;
        for (std::size_t first = 0; first < codes.size(); first += 8) {
            const std::size_t group = std::min<std::size_t>(8, codes.size() - first);
            std::uint64_t word = 0;
            for (std::size_t j = 0; j < group; ++j) {
                word |= (codes[first + j] & mask) << (j * ex_bits);
            }
            const std::size_t at = first / 8 * ex_bits;
            detail::store_le_bytes(word, out.data() + at, std::min(ex_bits, out.size() - at));
        }
        return;
    }
    std::fill(out.begin(), out.end(), 0);
    // Codes hold 16 bits, so a wider field carries zeros above bit 15.
    const std::uint32_t mask = ex_bits >= 16 ? 0xffffu : (1u << ex_bits) - 1u;
    std::size_t p = 0;
    for (const std::uint16_t code : codes) {
        // Up to 16 value bits start at bit p mod 8 of byte p / 8: they touch at most three bytes, all
        // inside the field of this code.
        std::uint32_t value = (code & mask) << (p % 8);
        for (std::size_t byte = p / 8; value != 0; ++byte) {
            out[byte] |= static_cast<std::uint8_t>(value & 0xffu);
            value >>= 8;
        }
        p += ex_bits;
    }
}

} // namespace vorn::rabitq
