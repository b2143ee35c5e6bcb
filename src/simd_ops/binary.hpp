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

// The codes of one batch call, in order: `count` codes stored back to back, `width` bytes each, from
// `block` (the rows of a 2-D array); or, when `pointers` is set, code j at pointers[j] holding
// sizes[j] bytes (a list of separate code objects).
struct CodeBatch {
    std::size_t count = 0;
    const std::uint8_t* block = nullptr;
    std::size_t width = 0;
    const std::uint8_t* const* pointers = nullptr;
    const std::size_t* sizes = nullptr;

    static CodeBatch back_to_back(const std::uint8_t* block, std::size_t width, std::size_t count) {
        return {count, block, width, nullptr, nullptr};
    }
    static CodeBatch gathered(const std::uint8_t* const* pointers, const std::size_t* sizes,
                              std::size_t count) {
        return {count, nullptr, 0, pointers, sizes};
    }
    std::span<const std::uint8_t> code(std::size_t j) const {
        return pointers != nullptr ? std::span<const std::uint8_t>(pointers[j], sizes[j])
                                   : std::span<const std::uint8_t>(block + j * width, width);
    }
};

// asymmetric_l2_squared of the query against every code of the batch, into out[0 .. count); bit-identical
// to calling the single version per code. The first code shorter than ceil(D / 8) bytes gives
// DimensionMismatch {expected: ceil(D/8), got: its size}, and then nothing is written.
Result<void> batch_asymmetric_l2(const AsymmetricQuery& query, const CodeBatch& codes, float* out);

// Hamming distance of the query against every code of the batch, each over the common prefix of the
// query and the code, into out[0 .. count). Returns false, with `out` unspecified, when a count does
// not fit in 32 bits (possible only for codes of 512 MiB or more).
bool batch_hamming(std::span<const std::uint8_t> query, const CodeBatch& codes, std::uint32_t* out);

// The most bits of an unsigned code whose centre multibit_inner_product forms: past 30 the centre
// would no longer be a grid midpoint these 16-bit codes can reach, and past 63 not even a shift.
inline constexpr std::uint64_t kMaxCodeBits = 30;

// -0.0 + sum over i < min(D, codes) of query[i] * (float(codes[i]) - c), in index order, with the centre
// c = (float(2^code_bits) + -1.0) * 0.5 of unsigned code_bits-bit codes. These are any unsigned codes,
// not a quantizer's total_bits (1-8), though Python passes code_bits as the argument `total_bits`; so
// a code_bits above kMaxCodeBits is refused with Other("total_bits must be at most 30"), in the
// caller's word.
Result<float> multibit_inner_product(std::span<const float> query, std::span<const std::uint16_t> codes,
                                     std::uint64_t code_bits);

} // namespace vorn::simd_ops
