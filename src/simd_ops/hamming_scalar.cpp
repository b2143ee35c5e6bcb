// Scalar Hamming kernels: the reference every other level must match.
#include <bit>
#include <cstring>

#include "simd_ops/hamming_kernels.hpp"

namespace vorn::simd_ops {

std::uint64_t hamming_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        count += static_cast<std::uint64_t>(std::popcount(wa ^ wb));
    }
    for (; i < n; ++i) {
        count += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    }
    return count;
}

namespace {

void batch_hamming_scalar(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes,
                          std::size_t width, std::size_t rows, std::uint32_t* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = static_cast<std::uint32_t>(hamming_scalar(query, codes + r * width, n));
    }
}

} // namespace

const HammingKernels scalar_hamming_kernels = {hamming_scalar, batch_hamming_scalar};

} // namespace vorn::simd_ops
