// The Hamming scan of the vector levels over a compare lane type V: counts from simd_ops' batch kernel
// of the level, `Piece` codes at a time into a buffer in cache, then V::lanes counts per compare.
//
// Included only by the ISA files; templates over a lane type each file defines in an anonymous
// namespace, so every instantiation stays local to its file. No standard library calls (builtins only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/hamming_scan/kernels.hpp"
#include "simd_ops/hamming_kernels.hpp"

namespace vorn::index::lanes {

template <class V>
std::size_t hamming_scan(const simd_ops::HammingKernels& counting, const std::uint8_t* query,
                         std::size_t code_bytes, const std::uint8_t* codes, std::size_t rows,
                         CountBound bound, CountCandidate* out) {
    constexpr std::size_t piece = 256;
    constexpr std::size_t L = V::lanes;
    alignas(64) std::uint32_t counts[piece];
    const typename V::reg worst_u32xn = V::set1(bound.worst); // unused when everything is kept
    std::size_t written = 0;
    for (std::size_t first = 0; first < rows; first += piece) {
        const std::size_t n = rows - first < piece ? rows - first : piece;
        counting.batch_hamming(query, code_bytes, codes + first * code_bytes, code_bytes, n, counts);
        for (std::size_t j = 0; j < n; j += L) {
            unsigned lanes = bound.everything ? (1u << L) - 1 : V::below(V::load(counts + j), worst_u32xn);
            if (j + L > n) {
                lanes &= (1u << (n - j)) - 1;
            }
            for (; lanes != 0; lanes &= lanes - 1) {
                const unsigned lane = static_cast<unsigned>(__builtin_ctz(lanes));
                out[written++] = {counts[j + lane], static_cast<std::uint32_t>(first + j + lane)};
            }
        }
    }
    return written;
}

} // namespace vorn::index::lanes
