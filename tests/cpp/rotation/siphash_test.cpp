#include "rotation/siphash.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::rotation {
namespace {

constexpr std::uint64_t kKey0 = 0x0706050403020100ULL; // key bytes 00..07, little-endian
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL; // key bytes 08..0f

std::vector<std::uint8_t> counting_message(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t j = 0; j < length; ++j) {
        bytes[j] = static_cast<std::uint8_t>(j);
    }
    return bytes;
}

// Digest bytes as published (little-endian byte order of the 64-bit result).
std::uint64_t from_le_bytes(const std::array<std::uint8_t, 8>& b) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) {
        v |= static_cast<std::uint64_t>(b[j]) << (8 * j);
    }
    return v;
}

struct SipVector {
    std::size_t length;
    std::array<std::uint8_t, 8> digest;
};

// Reference SipHash-2-4 vectors: key 00 01 .. 0f, message 00 01 .. (length-1). They cover the empty
// message, every tail length, exactly one full block (length 8) and a block plus a tail.
TEST(SipHash, MatchesPublishedSipHash24Vectors) {
    const SipVector table[] = {
        {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
        {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
        {2, {0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d}},
        {3, {0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85}},
        {4, {0xb7, 0x87, 0x71, 0x27, 0xe0, 0x94, 0x27, 0xcf}},
        {5, {0x8d, 0xa6, 0x99, 0xcd, 0x64, 0x55, 0x76, 0x18}},
        {6, {0xce, 0xe3, 0xfe, 0x58, 0x6e, 0x46, 0xc9, 0xcb}},
        {7, {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab}},
        {8, {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93}},
        {9, {0xb0, 0xe4, 0xa9, 0x0b, 0xdf, 0x82, 0x00, 0x9e}},
        {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
    };
    for (const SipVector& v : table) {
        SCOPED_TRACE(v.length);
        EXPECT_EQ(detail::siphash(2, 4, kKey0, kKey1, counting_message(v.length)), from_le_bytes(v.digest));
    }
}

TEST(SipHash, SipHash13WithCountingKeyMatchesPublishedVector) {
    // First entry of the widely used SipHash-1-3 table (same key, empty message).
    EXPECT_EQ(detail::siphash(1, 3, kKey0, kKey1, {}),
              from_le_bytes({0xdc, 0xc4, 0x0f, 0x05, 0x58, 0x01, 0xac, 0xab}));
}

// Zero-key SipHash-1-3 of 8-byte little-endian messages, checked against an independent SipHash-1-3
// (the string hash of CPython built with a zero hash key).
TEST(SipHash, Siphash13OfWordsWithZeroKey) {
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {0x0ULL, 0xbd60acb658c79e45ULL},
        {0x1ULL, 0x1e9f734161d62dd9ULL},
        {0x2aULL, 0x7b3e724b36ebdf51ULL},
        {0xffffffffffffffffULL, 0x2f205be2fec8e38dULL},
    };
    for (const auto& [message, digest] : table) {
        SCOPED_TRACE(message);
        EXPECT_EQ(siphash13(message), digest);
        std::array<std::uint8_t, 8> bytes;
        for (std::size_t j = 0; j < 8; ++j) {
            bytes[j] = static_cast<std::uint8_t>(message >> (8 * j));
        }
        EXPECT_EQ(detail::siphash(1, 3, 0, 0, bytes), digest);
    }
}

} // namespace
} // namespace vorn::rotation
