// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, used here only as the mixing function
// of the seeded Gaussian generator.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::rotation {

// SipHash-1-3 with the all-zero 128-bit key over the 8 little-endian bytes of `message`.
std::uint64_t siphash13(std::uint64_t message);

namespace detail {

// General SipHash-c-d with key (key0, key1) over `bytes`. key0 holds key bytes 0..7 and key1 key
// bytes 8..15, each read little-endian. siphash13 is siphash(1, 3, 0, 0, ...); the published test
// vectors are for SipHash-2-4, which lets the tests check the shared code path.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t key0, std::uint64_t key1,
                      std::span<const std::uint8_t> bytes);

} // namespace detail

} // namespace vorn::rotation
