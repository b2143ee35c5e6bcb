// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, used here only as the mixing function
// of the seeded Gaussian generator.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace vorn::rotation {

namespace detail {

// The four state words and the SipRound that mixes them.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t block, int rounds) {
        v3 ^= block;
        for (int r = 0; r < rounds; ++r) {
            round();
        }
        v0 ^= block;
    }
};

// The initial state for key (key0, key1).
constexpr SipState sip_initial_state(std::uint64_t key0, std::uint64_t key1) {
    return {key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
            key1 ^ 0x7465646279746573ULL};
}

// General SipHash-c-d with key (key0, key1) over `bytes`. key0 holds key bytes 0..7 and key1 key
// bytes 8..15, each read little-endian. siphash13 is siphash(1, 3, 0, 0, ...); the published test
// vectors are for SipHash-2-4, which lets the tests check the shared code path.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t key0, std::uint64_t key1,
                      std::span<const std::uint8_t> bytes);

} // namespace detail

// SipHash-1-3 with the all-zero 128-bit key over the 8 little-endian bytes of `message`: one block of
// message, then the final block that holds only the length 8 in its top byte. Inline, because the
// generator calls it twice per draw in one long dependent chain.
inline std::uint64_t siphash13(std::uint64_t message) {
    constexpr std::uint64_t length_block = std::uint64_t{8} << 56;
    detail::SipState s = detail::sip_initial_state(0, 0);
    s.compress(message, 1);
    s.compress(length_block, 1);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace vorn::rotation
