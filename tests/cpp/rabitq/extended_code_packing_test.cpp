#include "rabitq/extended_code_packing.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::rabitq {
namespace {

struct PackCase {
    std::size_t ex_bits;
    std::vector<std::uint16_t> codes;
    std::vector<std::uint8_t> bytes;
};

TEST(PackExtendedCodes, WorkedExamples) {
    const PackCase table[] = {
        {3, {1, 2, 3, 4, 5, 6, 7, 0}, {0xD1, 0x58, 0x1F}},
        {4, {1, 2, 3}, {0x21, 0x03}},
        {2, {3, 0, 1, 2, 3}, {0x93, 0x03}},
        {7, {100, 27}, {0xE4, 0x0D}},
        {1, {1, 0, 1, 1, 0, 0, 0, 1, 1}, {0x8D, 0x01}},
        {5, {31, 1, 0, 16}, {0x3F, 0x00, 0x08}},
        {6, {63, 1, 2, 40}, {0x7F, 0x20, 0xA0}},
        // Only the low ex_bits bits count: 0xFFF9 -> 1 with 3 bits, 0x0110 -> 0 with 4 bits.
        {3, {0xFFF9, 0xFFFA}, {0x11}},
        {4, {0x0110, 0xFF0F}, {0xF0}},
        // No codes: no bytes.
        {3, {}, {}},
        // ex_bits 0 gives nothing whatever the codes.
        {0, {1, 2, 3, 0xFFFF}, {}},
    };
    for (const PackCase& c : table) {
        SCOPED_TRACE(testing::Message() << "ex_bits " << c.ex_bits << ", " << c.codes.size() << " codes");
        EXPECT_EQ(pack_extended_codes(c.codes, c.ex_bits), c.bytes);
    }
}

// The stream rule read back bit by bit, for every width and lengths around byte boundaries.
TEST(PackExtendedCodes, BitStreamRoundTrip) {
    for (std::size_t ex_bits = 1; ex_bits <= 8; ++ex_bits) {
        for (std::size_t n : {1u, 7u, 8u, 9u, 17u, 64u}) {
            SCOPED_TRACE(testing::Message() << "ex_bits " << ex_bits << " n " << n);
            std::vector<std::uint16_t> codes(n);
            for (std::size_t j = 0; j < n; ++j) {
                codes[j] = static_cast<std::uint16_t>(j * 37 + 11); // high bits set too
            }
            const std::vector<std::uint8_t> bytes = pack_extended_codes(codes, ex_bits);
            ASSERT_EQ(bytes.size(), (n * ex_bits + 7) / 8);
            auto bit = [&](std::size_t k) { return (bytes[k / 8] >> (k % 8)) & 1u; };
            for (std::size_t j = 0; j < n; ++j) {
                unsigned value = 0;
                for (std::size_t b = 0; b < ex_bits; ++b) {
                    value |= bit(j * ex_bits + b) << b;
                }
                EXPECT_EQ(value, codes[j] & ((1u << ex_bits) - 1u)) << "code " << j;
            }
            for (std::size_t k = n * ex_bits; k < 8 * bytes.size(); ++k) {
                EXPECT_EQ(bit(k), 0u) << "padding bit " << k;
            }
        }
    }
}

} // namespace
} // namespace vorn::rabitq
