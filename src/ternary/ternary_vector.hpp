// The ternary record: one value in {-1, 0, +1} per dimension, two bits each.
//
// Code of one value: 00 = 0, 01 = +1, 10 = -1; 11 is never written and reads as 0. Value i lies in
// byte i / 4 at bits 2*(i % 4) and 2*(i % 4) + 1, so the first value of a byte takes its two least
// significant bits. A record of dimension d has ceil(d / 4) bytes; the fields past d in the last
// byte are 00, which every kernel relies on (a 00 field contributes nothing to any integer sum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::ternary {

inline constexpr std::uint8_t kCodeZero = 0b00;
inline constexpr std::uint8_t kCodePositive = 0b01;
inline constexpr std::uint8_t kCodeNegative = 0b10;

// The float nearest to 1e-10 (exactly 1.000000013351432e-10). The quantizer leaves a vector whose norm
// is not above it unnormalised, and the cosine kernels treat a norm below it as zero.
inline constexpr float kNormEpsilon = 1e-10f;

// Number of code bytes for `dimension` values, ceil(dimension / 4), without overflow near SIZE_MAX.
constexpr std::size_t ternary_byte_count(std::size_t dimension) {
    return dimension / 4 + (dimension % 4 != 0 ? 1 : 0);
}

// Value of the 2-bit code in the low bits of `code`: 01 -> +1, 10 -> -1, 00 and 11 -> 0.
constexpr std::int8_t decode_ternary_code(std::uint8_t code) {
    switch (code & 0b11u) {
    case kCodePositive:
        return 1;
    case kCodeNegative:
        return -1;
    default:
        return 0;
    }
}

// Value of field i of `codes`; the caller guarantees i / 4 < codes.size().
inline std::int8_t ternary_field(std::span<const std::uint8_t> codes, std::size_t i) {
    return decode_ternary_code(static_cast<std::uint8_t>(codes[i / 4] >> (2 * (i % 4))));
}

// ORs `code` into field i of a zero-initialised buffer.
inline void write_ternary_field(std::vector<std::uint8_t>& codes, std::size_t i, std::uint8_t code) {
    codes[i / 4] = static_cast<std::uint8_t>(codes[i / 4] | (code << (2 * (i % 4))));
}

// Immutable once built. Invariants: packed_codes.size() == ternary_byte_count(dimension), the fields
// past `dimension` are 00, and the two counts are the numbers of 01 and 10 fields (counted while the
// codes were written, never recounted).
struct TernaryVector {
    std::vector<std::uint8_t> packed_codes;
    std::size_t dimension = 0;
    std::size_t positive_count = 0;
    std::size_t negative_count = 0;
    // L2 norm of the input to quantize, before centring and normalisation.
    float original_norm = 0.0f;

    // The value at index i, or nothing when i >= dimension.
    std::optional<std::int8_t> get(std::size_t i) const;
    // All `dimension` values, field 0 first.
    std::vector<std::int8_t> to_list() const;
    // 1 - (positive_count + negative_count) / dimension in 32-bit floats; NaN for dimension 0.
    float sparsity() const;
    // Size of the code buffer only.
    std::size_t memory_bytes() const { return packed_codes.size(); }
};

// Builds a record from explicit values: a positive value becomes +1, a negative one -1 and 0 stays 0.
TernaryVector encode_ternary(std::span<const std::int8_t> values, float original_norm);

} // namespace vorn::ternary
