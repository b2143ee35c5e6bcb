// The byte layout of a saved index, one for files and pickles alike. Every integer is little-endian.
//
//   offset     bytes  field
//   0          8      magic "\x89VORNIDX" (the high first byte tells a binary file from text at once)
//   8          4      u32 format version, 1
//   12         4      u32 kind: 1 RaBitQIndex, 2 TernaryIndex, 3 BinaryIndex
//   16         8      u64 header length H, the bytes from offset 24 to the checksum: 32 + 16 A + S
//   24         8      u64 count, the codes the index holds
//   32         8      u64 parameter: the TernaryIndex metric (0 cosine, 1 ip), the BinaryIndex nbits,
//                     0 for a RaBitQIndex
//   40         8      u64 quantizer state length S (0 for a BinaryIndex)
//   48         8      u64 array count A: 2 (code words, factors), 1 for a BinaryIndex (codes)
//   56         16 A   A x (u64 offset, u64 length), in bytes from the start of the file
//   56 + 16 A  S      the quantizer's state, exactly the bytes vorn pickles it as (with its own version
//                     and checksum): the RaBitQ seed, bit count and centroid; the ternary thresholds
//   24 + H     4      u32 CRC-32C of bytes [0, 24 + H)
//   then the arrays, each at the first multiple of 64 at or after the end of what precedes it, zero
//   bytes between; the file ends where the last array ends.
//
// The arrays are the ones the indexes keep in memory (lane_codes.hpp; packed rows for BinaryIndex), so
// a mapped file is searched in place: 64-byte offsets in a page-aligned mapping keep every block of
// lanes on whole cache lines. The head (everything up to the checksum) is what a loader reads first; a
// pickle carries the head as it is and the arrays beside it, so both are checked by the same code.
//
// A head is untrusted input. The preamble (the first 24 bytes) locates the checksum; the checksum is
// checked before any other field is read, then every field against the size of the data: the array
// table must be exactly the canonical one for its lengths, inside the data, and the data must end with
// the last array. No field can ask for an allocation larger than the data, and every length is checked
// again against the count and the quantizer's shape (persistence/image.hpp) before any array is read or
// mapped. The arrays' contents are not checked: every bit pattern of codes and factors is safe to
// search (fields are masked and looked up in tables of 2^bits entries; factors are plain floats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/vquant_error.hpp"

namespace vorn::index {

inline constexpr std::size_t kPreambleBytes = 24;
inline constexpr std::size_t kHeaderFixedBytes = 32; // count, parameter, state length, array count
inline constexpr std::size_t kArrayEntryBytes = 16;
inline constexpr std::size_t kHeadChecksumBytes = 4;
inline constexpr std::size_t kArrayAlignment = 64;
inline constexpr std::uint32_t kIndexFormatVersion = 1;

enum class IndexKind : std::uint32_t {
    rabitq = 1,
    ternary = 2,
    binary = 3,
};

// "RaBitQIndex", "TernaryIndex", "BinaryIndex".
const char* kind_name(IndexKind kind);
// The arrays an index of this kind stores: 2 or 1.
std::size_t array_count(IndexKind kind);
// "code words", "factors", "codes".
const char* array_name(IndexKind kind, std::size_t array);

// Where the head comes from, for the error texts: "invalid {Kind} file: ..." or "invalid {Kind} state:
// ...".
enum class Medium { file, state };

struct ArrayExtent {
    std::uint64_t offset;
    std::uint64_t length;
};

// What a head holds, as a writer gives it or a reader found it.
struct IndexHead {
    IndexKind kind;
    std::uint64_t count;
    std::uint64_t parameter;
    std::vector<std::byte> quantizer_state;
    std::vector<ArrayExtent> arrays;
};

// The first multiple of 64 at or after `offset` (offset below 2^64 - 63).
constexpr std::uint64_t aligned_offset(std::uint64_t offset) {
    return (offset + kArrayAlignment - 1) / kArrayAlignment * kArrayAlignment;
}

// The head of an index (preamble, header, checksum) whose arrays have these lengths, placed as the
// layout says; `arrays` of the result gives their offsets. quantizer_state is empty for BinaryIndex.
struct EncodedHead {
    std::vector<std::byte> bytes;
    std::vector<ArrayExtent> arrays;
    std::uint64_t data_size; // of the whole file: where the last array ends
};
EncodedHead encode_head(IndexKind kind, std::uint64_t count, std::uint64_t parameter,
                        std::span<const std::byte> quantizer_state, std::span<const std::uint64_t> lengths);

// What the preamble announces.
struct Preamble {
    IndexKind kind;
    std::uint64_t head_bytes; // 24 + H + 4: preamble, header and checksum
};

// The preamble of data of `data_size` bytes whose first bytes are `first` (min(24, data_size) of them).
// `expected` names the kind the caller asks for (a pickle names its class); a head of another kind is
// refused. Errors: "invalid {Kind} {medium}: {what}", {Kind} the expected kind, else the one the
// preamble names, else "index" when it names none.
Result<Preamble> read_preamble(std::span<const std::byte> first, std::uint64_t data_size, Medium medium,
                               std::optional<IndexKind> expected);

// The whole head (preamble.head_bytes bytes): the checksum first, then every field against the data
// size. The quantizer state and the array lengths are checked against each other by persistence/image.hpp.
Result<IndexHead> read_head(std::span<const std::byte> head, const Preamble& preamble,
                            std::uint64_t data_size, Medium medium);

// "invalid {Kind} {medium}: {what}".
VQuantError invalid_index(IndexKind kind, Medium medium, const std::string& what);

} // namespace vorn::index
