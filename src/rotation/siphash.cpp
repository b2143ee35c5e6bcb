#include "rotation/siphash.hpp"

namespace vorn::rotation {

namespace detail {

namespace {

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
    SipState s = sip_initial_state(key0, key1);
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

} // namespace vorn::rotation
