/*
 * Writes and checks the head of a saved index: the preamble, the fixed header fields, the array
 * table, the quantizer state and a trailing CRC-32C. encode_head lays these out and places each
 * array at the next 64-byte boundary after what precedes it. Reading runs in two steps over the
 * same data_size: read_preamble checks the first 24 bytes and returns how many bytes the whole
 * head spans, then read_head takes exactly that many, checks the checksum and then every field
 * against data_size. Every refusal goes through invalid_index, so its text names the kind and the
 * medium.
 */
#include "index/persistence/format.hpp"

#include <algorithm>
#include <cstring>

#include "common/crc32c.hpp"

namespace vorn::index {

namespace {

constexpr char kMagic[8] = {'\x89', 'V', 'O', 'R', 'N', 'I', 'D', 'X'};

const char* medium_name(Medium medium) {
    return medium == Medium::file ? "file" : "state";
}

// Only the three enumerator values map to an IndexKind; any other value, such as 0 or 4, gives
// nullopt, so read_preamble refuses it rather than casting an unknown number into the enum.
std::optional<IndexKind> known_kind(std::uint32_t value) {
    switch (value) {
    case static_cast<std::uint32_t>(IndexKind::rabitq):
    case static_cast<std::uint32_t>(IndexKind::ternary):
    case static_cast<std::uint32_t>(IndexKind::binary):
        return static_cast<IndexKind>(value);
    default:
        return std::nullopt;
    }
}

// Builds the value from the highest byte down, shifting left by 8 each step, so bytes 01 02 read
// with width 2 give 0x0201 = 513. The caller must keep at + width within bytes.
std::uint64_t read_le(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

// Writes the low `width` bytes, least significant first; with width 4 only the low 32 bits of
// value are kept.
void write_le(std::vector<std::byte>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::byte>(value >> (8 * i)));
    }
}

// a + b, or nullopt when that does not fit 64 bits.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    // Callers add untrusted offsets and lengths here, so a sum that wraps past 2^64 is reported
    // rather than becoming a small end that would pass the size checks.
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::nullopt : std::optional(sum);
}

} // namespace

const char* kind_name(IndexKind kind) {
    switch (kind) {
    case IndexKind::rabitq:
        return "RaBitQIndex";
    case IndexKind::ternary:
        return "TernaryIndex";
    case IndexKind::binary:
        return "BinaryIndex";
    }
    // Reached only for a value outside the three enumerators, which known_kind never produces.
    return "index";
}

std::size_t array_count(IndexKind kind) {
    return kind == IndexKind::binary ? 1 : 2;
}

const char* array_name(IndexKind kind, std::size_t array) {
    if (kind == IndexKind::binary) {
        return "codes";
    }
    // For the two-array kinds, index 0 is the code words and every other index is the factors.
    return array == 0 ? "code words" : "factors";
}

VQuantError invalid_index(IndexKind kind, Medium medium, const std::string& what) {
    return VQuantError::other(std::string("invalid ") + kind_name(kind) + " " + medium_name(medium) + ": " +
                              what);
}

EncodedHead encode_head(IndexKind kind, std::uint64_t count, std::uint64_t parameter,
                        std::span<const std::byte> quantizer_state, std::span<const std::uint64_t> lengths) {
    // Example: two arrays and a 40-byte quantizer state give H = 32 + 16 * 2 + 40 = 104, so the
    // head takes 24 + 104 + 4 = 132 bytes.
    const std::uint64_t header_length =
        kHeaderFixedBytes + kArrayEntryBytes * lengths.size() + quantizer_state.size();
    EncodedHead out;
    out.bytes.reserve(kPreambleBytes + header_length + kHeadChecksumBytes);
    for (const char c : kMagic) {
        out.bytes.push_back(static_cast<std::byte>(c));
    }
    write_le(out.bytes, kIndexFormatVersion, 4);
    write_le(out.bytes, static_cast<std::uint32_t>(kind), 4);
    write_le(out.bytes, header_length, 8);
    write_le(out.bytes, count, 8);
    write_le(out.bytes, parameter, 8);
    write_le(out.bytes, quantizer_state.size(), 8);
    write_le(out.bytes, lengths.size(), 8);
    // Continuing the example with array lengths 1000 and 300: the first array starts at
    // aligned_offset(132) = 192 and ends at 1192, the second starts at 1216 and ends at 1516,
    // which becomes data_size.
    std::uint64_t end = kPreambleBytes + header_length + kHeadChecksumBytes;
    for (const std::uint64_t length : lengths) {
        const std::uint64_t offset = aligned_offset(end);
        out.arrays.push_back({offset, length});
        write_le(out.bytes, offset, 8);
        write_le(out.bytes, length, 8);
        end = offset + length;
    }
    out.bytes.insert(out.bytes.end(), quantizer_state.begin(), quantizer_state.end());
    // The checksum covers every byte appended so far, from the magic through the quantizer state,
    // and is appended last so it is not part of its own input.
    write_le(out.bytes, crc32c(out.bytes), 4);
    out.data_size = end;
    return out;
}

Result<Preamble> read_preamble(std::span<const std::byte> first, std::uint64_t data_size, Medium medium,
                               std::optional<IndexKind> expected) {
    // The kind the errors name: the caller's, else the preamble's once it is known.
    std::optional<IndexKind> named = expected;
    // `named` changes once the preamble's kind is known, so later refusals name that kind instead
    // of the generic "index".
    const auto refuse = [&](const std::string& what) {
        return fail(
            named ? invalid_index(*named, medium, what)
                  : VQuantError::other(std::string("invalid index ") + medium_name(medium) + ": " + what));
    };
    // Both sizes are checked: `first` may hold fewer bytes than the data, and the fixed offsets
    // read below (up to byte 23) need all 24 bytes present.
    if (data_size < kPreambleBytes || first.size() < kPreambleBytes) {
        return refuse(std::to_string(data_size) + " bytes, shorter than the " +
                      std::to_string(kPreambleBytes) + "-byte preamble");
    }
    if (std::memcmp(first.data(), kMagic, sizeof(kMagic)) != 0) {
        return refuse("not a saved vorn_index index (wrong magic)");
    }
    const std::uint64_t version = read_le(first, 8, 4);
    if (version != kIndexFormatVersion) {
        return refuse("format version " + std::to_string(version) + ", expected " +
                      std::to_string(kIndexFormatVersion));
    }
    const std::uint64_t kind_value = read_le(first, 12, 4);
    const std::optional<IndexKind> kind = known_kind(static_cast<std::uint32_t>(kind_value));
    if (!kind) {
        return refuse("unknown kind " + std::to_string(kind_value));
    }
    // A known kind that differs from the caller's is refused under the caller's kind, since
    // `named` still holds `expected` at this point.
    if (expected && *kind != *expected) {
        return refuse(std::string("holds a ") + kind_name(*kind));
    }
    named = kind;
    const std::uint64_t header_length = read_le(first, 16, 8);
    if (header_length < kHeaderFixedBytes) {
        return refuse("header length " + std::to_string(header_length) + ", shorter than its " +
                      std::to_string(kHeaderFixedBytes) + " bytes of fixed fields");
    }
    // The first test keeps the subtraction below from wrapping when data_size is 24 to 27 bytes;
    // then header and checksum must fit inside the data, e.g. with data_size 100, H may be at most
    // 72.
    if (data_size - kPreambleBytes < kHeadChecksumBytes ||
        header_length > data_size - kPreambleBytes - kHeadChecksumBytes) {
        return refuse("header length " + std::to_string(header_length) + " runs past the end of the " +
                      std::to_string(data_size) + " bytes");
    }
    return Preamble{*kind, kPreambleBytes + header_length + kHeadChecksumBytes};
}

Result<IndexHead> read_head(std::span<const std::byte> head, const Preamble& preamble,
                            std::uint64_t data_size, Medium medium) {
    const IndexKind kind = preamble.kind;
    const auto refuse = [&](const std::string& what) { return fail(invalid_index(kind, medium, what)); };
    if (head.size() != preamble.head_bytes) {
        return refuse("head of " + std::to_string(head.size()) + " bytes, expected " +
                      std::to_string(preamble.head_bytes));
    }
    const std::size_t checked = head.size() - kHeadChecksumBytes;
    // The checksum is checked before any field past the preamble is trusted; it covers all but the
    // last 4 bytes, which hold it.
    if (crc32c(head.first(checked)) != read_le(head, checked, 4)) {
        return refuse("header checksum mismatch");
    }
    IndexHead out{kind, read_le(head, 24, 8), read_le(head, 32, 8), {}, {}};
    const std::uint64_t state_length = read_le(head, 40, 8);
    const std::uint64_t arrays = read_le(head, 48, 8);
    if (arrays != array_count(kind)) {
        return refuse(std::to_string(arrays) + " arrays, expected " + std::to_string(array_count(kind)));
    }
    // H is recovered from the head's size. The first comparison keeps header_length - table_end
    // from wrapping, and the state must exactly fill what the table leaves.
    const std::uint64_t header_length = checked - kPreambleBytes;
    const std::uint64_t table_end = kHeaderFixedBytes + kArrayEntryBytes * arrays;
    if (header_length < table_end || header_length - table_end != state_length) {
        return refuse("header length " + std::to_string(header_length) + " does not hold " +
                      std::to_string(arrays) + " arrays and a quantizer state of " +
                      std::to_string(state_length) + " bytes");
    }
    // Only the parameter rules the head alone can decide are checked here; a BinaryIndex's nbits
    // is checked by CheckedHead::check.
    switch (kind) {
    case IndexKind::rabitq:
        if (out.parameter != 0) {
            return refuse("parameter " + std::to_string(out.parameter) + ", expected 0");
        }
        break;
    case IndexKind::ternary:
        if (out.parameter > 1) {
            return refuse("metric " + std::to_string(out.parameter) + ", expected 0 (cosine) or 1 (ip)");
        }
        break;
    case IndexKind::binary:
        if (state_length != 0) {
            return refuse("a quantizer state of " + std::to_string(state_length) + " bytes, expected none");
        }
        break;
    }
    // The table: each array where the canonical layout puts it, inside the data, which ends with the
    // last one.
    std::uint64_t end = preamble.head_bytes;
    for (std::size_t i = 0; i < arrays; ++i) {
        const std::size_t at = kPreambleBytes + kHeaderFixedBytes + kArrayEntryBytes * i;
        const ArrayExtent extent{read_le(head, at, 8), read_le(head, at + 8, 8)};
        const std::string name = array_name(kind, i);
        // Each offset must be the canonical one, the first 64-byte boundary after the head or
        // after the previous array, so arrays can neither overlap nor leave gaps beyond the
        // alignment padding.
        if (extent.offset != aligned_offset(end)) {
            return refuse(name + " at offset " + std::to_string(extent.offset) + ", expected " +
                          std::to_string(aligned_offset(end)));
        }
        // An overflowing offset + length is refused in the same way as one that ends past the
        // data.
        const std::optional<std::uint64_t> array_end = checked_add(extent.offset, extent.length);
        if (!array_end || *array_end > data_size) {
            return refuse(name + " (" + std::to_string(extent.length) + " bytes at offset " +
                          std::to_string(extent.offset) + ") run past the end of the " +
                          std::to_string(data_size) + " bytes");
        }
        out.arrays.push_back(extent);
        end = *array_end;
    }
    // Bytes after the last array are refused, so the data is exactly head, padding and arrays.
    if (end != data_size) {
        return refuse(std::to_string(data_size) + " bytes, expected " + std::to_string(end) +
                      " (the end of the last array)");
    }
    // The state lies right after the table, at 24 + 32 + 16 A, and is copied out so the result
    // does not point into `head`.
    const std::span<const std::byte> state = head.subspan(kPreambleBytes + table_end, state_length);
    out.quantizer_state.assign(state.begin(), state.end());
    return out;
}

} // namespace vorn::index
