// CRC-32C (Castagnoli): the checksum that every serial state (and every file the index writes) ends
// with, so that corrupted data is refused before anything is built from it.
//
// Reflected polynomial 0x82F63B78, initial value and final XOR 0xFFFFFFFF: the CRC of iSCSI, ext4 and
// the SSE4.2 crc32 instruction; "123456789" gives 0xE3069283. It detects every error of up to three
// flipped bits in data below 2^31 bits, and every burst of up to 32 bits. A checksum guards against
// accidents, not against a writer who means harm: anyone can compute it.
//
// Computed eight bytes at a time from eight 256-entry tables ("slicing by 8"), portable code at the
// baseline: about 1.6 GB/s on a Zen 5 core, so the largest RaBitQ state (a 256 KiB centroid) is checked
// in about 0.2 ms. Files of gigabytes would want the SSE4.2 crc32 instruction as a dispatched level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn {

// The CRC-32C of `data`. Passing the CRC of the bytes before `data` as `previous` continues it:
// crc32c(b, crc32c(a)) == crc32c(a followed by b), so long data can be checked in pieces.
std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t previous = 0);

} // namespace vorn
