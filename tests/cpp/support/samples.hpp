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

// An 8-dimensional vector and centroid whose codes, factors and estimates the golden tests pin bit for
// bit; those values agree with an independent float32 re-computation.
inline const std::vector<float> golden_vector = {
    0.5910404324531555f, 1.8185948133468628f, -1.059672236442566f,  -1.5455290079116821f,
    1.4579380750656128f, 1.1698343753814697f, -1.7593915462493896f, -0.7164585590362549f};
inline const std::vector<float> golden_centroid = {0.25f,
                                                   0.13507556915283203f,
                                                   -0.10403671115636826f,
                                                   -0.24749812483787537f,
                                                   -0.16341090202331543f,
                                                   0.07091554999351501f,
                                                   0.2400425672531128f,
                                                   0.1884755641222f};

} // namespace vorn::test
