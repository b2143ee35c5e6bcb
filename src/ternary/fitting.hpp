// Helpers of TernaryQuantizer::fit (defined in fitting.cpp): the order-statistic positions derived
// from a target sparsity, and sorting by the IEEE 754 totalOrder relation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::ternary {

struct ThresholdPositions {
    std::size_t low;
    std::size_t high;
};

// With t = target_sparsity, m = n as a float and tail = (1 - t) * 0.5 (32-bit floats): low =
// trunc(tail * m) and high = trunc((1 - tail) * m), each product rounded to a float first. A
// negative or NaN product gives 0, one past the size_t range SIZE_MAX; both are then capped at
// n - 1. t is not validated. Requires n > 0.
ThresholdPositions threshold_positions(std::size_t n, float target_sparsity);

// Unsigned key whose natural order is IEEE 754 totalOrder: -NaN < -inf < negatives < -0.0 < +0.0 <
// positives < +inf < +NaN. Negatives have all bits flipped (larger magnitude, smaller key), positives
// only the sign bit (placing them above every negative).
constexpr std::uint32_t total_order_key(std::uint32_t float_bits) {
    return (float_bits & 0x80000000u) != 0 ? ~float_bits : (float_bits | 0x80000000u);
}

// Inverse of total_order_key.
constexpr std::uint32_t float_bits_from_key(std::uint32_t key) {
    return (key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key;
}

// Sorts `values` ascending by totalOrder. Equal keys mean identical bits, so the result does not
// depend on the sort's stability.
void sort_total_order(std::span<float> values);

} // namespace vorn::ternary
