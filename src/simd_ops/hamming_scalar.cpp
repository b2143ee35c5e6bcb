// Scalar Hamming kernels: the reference every other level must match. Compiled at the x86-64
// baseline, where the population count is the compiler's portable sequence.
#include "simd_ops/hamming_lanes.hpp"

namespace vorn::simd_ops {

namespace {
struct Baseline; // only names this file's copy of the word loop
} // namespace

std::uint64_t hamming_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    return lanes::hamming_words<Baseline>(a, b, n);
}

namespace {

void batch_hamming_scalar(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes,
                          std::size_t width, std::size_t rows, std::uint32_t* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = static_cast<std::uint32_t>(hamming_scalar(query, codes + r * width, n));
    }
}

void gathered_hamming_scalar(const std::uint8_t* query, std::size_t n, const std::uint8_t* const* codes,
                             const std::size_t* sizes, std::size_t rows, std::uint32_t* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = static_cast<std::uint32_t>(hamming_scalar(query, codes[r], sizes[r] < n ? sizes[r] : n));
    }
}

} // namespace

const HammingKernels scalar_hamming_kernels = {hamming_scalar, batch_hamming_scalar, gathered_hamming_scalar};

} // namespace vorn::simd_ops
