// Edits of serial states for the refusal tables: each changes the fields and seals the result with a
// fresh checksum (as a hostile writer could), so that the loader's own checks, not the checksum, are
// what refuses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/crc32c.hpp"
#include "common/serial_state.hpp"

namespace vorn::test {

// The version byte and the fields of a sealed state: everything but its checksum.
inline std::vector<std::byte> fields_of(const std::vector<std::byte>& state) {
    return {state.begin(), state.end() - kStateChecksumBytes};
}

// `fields` followed by their checksum.
inline std::vector<std::byte> sealed(std::vector<std::byte> fields) {
    const std::uint32_t checksum = crc32c(fields);
    for (std::size_t i = 0; i < kStateChecksumBytes; ++i) {
        fields.push_back(static_cast<std::byte>(checksum >> (8 * i)));
    }
    return fields;
}

// The state with byte `at` (an offset into the fields) set to `value`, sealed again.
inline std::vector<std::byte> with_byte(const std::vector<std::byte>& state, std::size_t at, int value) {
    std::vector<std::byte> fields = fields_of(state);
    fields[at] = static_cast<std::byte>(value);
    return sealed(std::move(fields));
}

// The state with a little-endian u64 written over fields [at, at + 8), sealed again.
inline std::vector<std::byte> with_u64(const std::vector<std::byte>& state, std::size_t at,
                                       std::uint64_t value) {
    std::vector<std::byte> fields = fields_of(state);
    for (std::size_t i = 0; i < 8; ++i) {
        fields[at + i] = static_cast<std::byte>(value >> (8 * i));
    }
    return sealed(std::move(fields));
}

// The state with its last `by` bytes of fields dropped, sealed again.
inline std::vector<std::byte> shortened(const std::vector<std::byte>& state, std::size_t by) {
    std::vector<std::byte> fields = fields_of(state);
    fields.resize(fields.size() - by);
    return sealed(std::move(fields));
}

// The state with a zero byte appended to its fields, sealed again.
inline std::vector<std::byte> lengthened(const std::vector<std::byte>& state) {
    std::vector<std::byte> fields = fields_of(state);
    fields.push_back(std::byte{0});
    return sealed(std::move(fields));
}

// The first `length` bytes of the state as they are, checksum or not.
inline std::vector<std::byte> truncated(const std::vector<std::byte>& state, std::size_t length) {
    return {state.begin(), state.begin() + static_cast<std::ptrdiff_t>(length)};
}

// Bytes from their hex digits, two per byte ("01ff" gives 0x01 0xFF).
inline std::vector<std::byte> from_hex(std::string_view hex) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<std::byte> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::byte>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

// The version-1 form of a state: version byte 1, the same fields, no checksum.
inline std::vector<std::byte> unchecked_version(const std::vector<std::byte>& state) {
    std::vector<std::byte> fields = fields_of(state);
    fields[0] = std::byte{kUncheckedStateFormatVersion};
    return fields;
}

} // namespace vorn::test
