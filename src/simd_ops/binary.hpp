// Kernels over packed 1-bit codes.
//
// Format: n values in ceil(n / 8) bytes; value i is bit (i mod 8) of byte (i / 8), least
// significant bit first; bits past the last value are written as 0. Compared with a float query a
// set bit stands for +1 and a clear bit for -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/vquant_error.hpp"

namespace vorn::simd_ops {

constexpr std::size_t packed_size(std::size_t n) {
    return n / 8 + (n % 8 != 0 ? 1 : 0);
}

// Packs one value per byte (nonzero -> 1) into out[0 .. ceil(n/8)). Each written byte is assigned,
// not combined; bytes of `out` past that are left untouched. A short `out` gives DimensionMismatch
// {expected: ceil(n/8), got: out.size()} and writes nothing.
Result<void> pack_binary_fast(std::span<const std::uint8_t> bits, std::span<std::uint8_t> out);

// Writes out[i] = bit i of `packed` for every i < out.size(). The caller guarantees
// packed.size() >= packed_size(out.size()).
void unpack_binary(std::span<const std::uint8_t> packed, std::span<std::uint8_t> out);

// Number of differing bits over the common prefix min(a.size(), b.size()).
std::uint64_t hamming_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Sum over i < query.size() of (+query[i] if bit i is set else -query[i]), in 32-bit floats, strictly
// in index order from +0.0. DimensionMismatch {expected: ceil(D/8), got: codes.size()} when the
// codes are too short.
Result<float> asymmetric_inner_product(std::span<const float> query, std::span<const std::uint8_t> codes);

// ||q - b||^2 for b in {-1, +1}^D: (n + D) - (ip + ip), with n = -0.0 + sum of q[i]^2 in index
// order and ip the asymmetric inner product. Same errors as asymmetric_inner_product.
Result<float> asymmetric_l2_squared(std::span<const float> query, std::span<const std::uint8_t> codes);

// A float query prepared once for a batch call, however many runs of codes the call hands over: the
// sum of its squares and its negated values are computed here, not per run.
class AsymmetricQuery {
public:
    explicit AsymmetricQuery(std::span<const float> query);

    std::size_t dimension() const { return dimension_; }
    // Bytes each code must hold: ceil(dimension / 8).
    std::size_t code_bytes() const { return packed_size(dimension_); }
    const float* values() const { return values_.data(); }
    const float* negated() const { return values_.data() + dimension_; }
    // -0.0 + sum of q[i]^2 in index order.
    float sum_of_squares() const { return sum_of_squares_; }

private:
    std::size_t dimension_;
    std::vector<float> values_; // q[0 .. D), then -q[0 .. D)
    float sum_of_squares_;
};

// asymmetric_l2_squared of the query against `rows` codes stored back to back, `width` bytes each,
// into out[0 .. rows); bit-identical to calling the single version per row. A width below
// ceil(D / 8) gives DimensionMismatch {expected: ceil(D/8), got: width} and writes nothing.
Result<void> batch_asymmetric_l2(const AsymmetricQuery& query, const std::uint8_t* codes, std::size_t width,
                                 std::size_t rows, float* out);

// Hamming distance of the query against `rows` codes stored back to back, `width` bytes each, over
// the common prefix of the query and each code. Returns false, with `out` unspecified, when a count
// does not fit in 32 bits (possible only for codes of 512 MiB or more).
bool batch_hamming(std::span<const std::uint8_t> query, const std::uint8_t* codes, std::size_t width,
                   std::size_t rows, std::uint32_t* out);

// -0.0 + sum over i < min(D, codes) of query[i] * (float(codes[i]) - c), in index order, with the centre
// c = (float(2^total_bits) + -1.0) * 0.5 of unsigned total_bits-bit codes. A total_bits above 30 is
// refused (the centre would no longer be a grid midpoint these 16-bit codes can reach, and 2^64 is not
// even a shift): Other("total_bits must be at most 30").
Result<float> multibit_inner_product(std::span<const float> query, std::span<const std::uint16_t> codes,
                                     std::uint64_t total_bits);

} // namespace vorn::simd_ops
