#include "rotation/siphash.hpp"

#include <array>
#include <bit>

namespace vorn::rotation {

namespace detail {

namespace {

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

// Little-endian load of up to 8 bytes, independent of the host byte order.
std::uint64_t load_le(const std::uint8_t* p, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t j = 0; j < count; ++j) {
        value |= static_cast<std::uint64_t>(p[j]) << (8 * j);
    }
    return value;
}

} // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t key0, std::uint64_t key1,
                      std::span<const std::uint8_t> bytes) {
    SipState s{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
               key1 ^ 0x7465646279746573ULL};
    const std::size_t n = bytes.size();
    const std::size_t full = n / 8;
    for (std::size_t k = 0; k < full; ++k) {
        s.compress(load_le(bytes.data() + 8 * k, 8), c_rounds);
    }
    // The final block carries the message length (mod 256) in its top byte and the tail bytes below.
    const std::uint64_t last =
        (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(bytes.data() + 8 * full, n % 8);
    s.compress(last, c_rounds);
    s.v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace detail

std::uint64_t siphash13(std::uint64_t message) {
    std::array<std::uint8_t, 8> bytes;
    for (std::size_t j = 0; j < 8; ++j) {
        bytes[j] = static_cast<std::uint8_t>(message >> (8 * j));
    }
    return detail::siphash(1, 3, 0, 0, bytes);
}

} // namespace vorn::rotation
