// Reproducible test vectors without a random-number library: values in [-2, 2) on a grid of 2^-22 from
// a linear congruential sequence, a different sequence for each salt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::test {

inline std::vector<float> sample_floats(std::size_t n, std::uint32_t salt) {
    std::vector<float> v(n);
    std::uint32_t x = 0x9e3779b9u ^ (salt * 0x85ebca6bu);
    for (float& e : v) {
        x = x * 1664525u + 1013904223u;
        e = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 22);
    }
    return v;
}

} // namespace vorn::test
