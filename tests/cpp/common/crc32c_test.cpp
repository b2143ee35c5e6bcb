// CRC-32C against published check values, against a bit-at-a-time reference at every length that hits
// the eight-byte loop and its tail, and continued over pieces.
#include "common/crc32c.hpp"

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The definition, one bit at a time.
std::uint32_t crc32c_bitwise(std::span<const std::byte> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::byte b : data) {
        crc ^= static_cast<std::uint32_t>(b);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0x82F63B78u : 0u);
        }
    }
    return ~crc;
}

TEST(Crc32c, PublishedCheckValues) {
    EXPECT_EQ(crc32c({}), 0u);
    EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
    // RFC 3720 (iSCSI), appendix B.4: 32 bytes of zeros, of ones, increasing and decreasing.
    std::vector<std::byte> data(32, std::byte{0});
    EXPECT_EQ(crc32c(data), 0x8A9136AAu);
    data.assign(32, std::byte{0xFF});
    EXPECT_EQ(crc32c(data), 0x62A8AB43u);
    for (std::size_t i = 0; i < 32; ++i) {
        data[i] = static_cast<std::byte>(i);
    }
    EXPECT_EQ(crc32c(data), 0x46DD794Eu);
    for (std::size_t i = 0; i < 32; ++i) {
        data[i] = static_cast<std::byte>(31 - i);
    }
    EXPECT_EQ(crc32c(data), 0x113FDB5Cu);
}

TEST(Crc32c, MatchesTheBitwiseDefinitionAndContinuesOverPieces) {
    std::mt19937 random(3);
    std::vector<std::byte> data(300);
    for (std::byte& b : data) {
        b = static_cast<std::byte>(random());
    }
    for (std::size_t length = 0; length <= data.size(); ++length) {
        const std::span<const std::byte> prefix = std::span(data).first(length);
        const std::uint32_t whole = crc32c(prefix);
        ASSERT_EQ(whole, crc32c_bitwise(prefix)) << "length " << length;
        const std::size_t cut = length / 3;
        EXPECT_EQ(crc32c(prefix.subspan(cut), crc32c(prefix.first(cut))), whole) << "length " << length;
    }
}

} // namespace
} // namespace vorn
