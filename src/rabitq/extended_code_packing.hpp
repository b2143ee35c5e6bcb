// Packing extended codes into the little-endian bit stream a record stores: ex_bits bits per code, code
// j at stream bits j * ex_bits .. j * ex_bits + ex_bits - 1, so eight codes fill ex_bits whole bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::rabitq {

// Packs the low `ex_bits` bits of each code into one little-endian bit stream: code j occupies stream
// bits j*ex_bits .. j*ex_bits + ex_bits - 1, least significant bit first, and stream bit k is bit
// (k mod 8) of byte k / 8. The result has ceil(n * ex_bits / 8) bytes, the bits after the last code
// zero; ex_bits 0 gives an empty array. Throws std::bad_alloc when n * ex_bits bits cannot be held.
std::vector<std::uint8_t> pack_extended_codes(std::span<const std::uint16_t> codes, std::size_t ex_bits);

// The same bytes written over `out`, which holds exactly ceil(n * ex_bits / 8) bytes.
void pack_extended_codes_into(std::span<const std::uint16_t> codes, std::size_t ex_bits,
                              std::span<std::uint8_t> out);

} // namespace vorn::rabitq
