#include "common/crc32c.hpp"

#include <array>

namespace vorn {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u; // 0x1EDC6F41 bit-reversed

// tables[0][b]: the CRC register after shifting byte b through it bit by bit. tables[k][b]: the same
// byte followed by k zero bytes, so that eight table reads advance the register by eight bytes at once.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
        }
        tables[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            const std::uint32_t prior = tables[k - 1][b];
            tables[k][b] = (prior >> 8) ^ tables[0][prior & 0xFFu];
        }
    }
    return tables;
}

constexpr auto kTables = make_tables();

std::uint32_t byte_at(std::span<const std::byte> data, std::size_t i) {
    return static_cast<std::uint32_t>(data[i]);
}

} // namespace

std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t previous) {
    std::uint32_t crc = ~previous;
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        // The first four bytes fold into the register, the last four go through the tables as they are.
        const std::uint32_t low = crc ^ (byte_at(data, i) | byte_at(data, i + 1) << 8 |
                                         byte_at(data, i + 2) << 16 | byte_at(data, i + 3) << 24);
        crc = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^ kTables[5][(low >> 16) & 0xFFu] ^
              kTables[4][low >> 24] ^ kTables[3][byte_at(data, i + 4)] ^ kTables[2][byte_at(data, i + 5)] ^
              kTables[1][byte_at(data, i + 6)] ^ kTables[0][byte_at(data, i + 7)];
    }
    for (; i < data.size(); ++i) {
        crc = (crc >> 8) ^ kTables[0][(crc ^ byte_at(data, i)) & 0xFFu];
    }
    return ~crc;
}

} // namespace vorn
