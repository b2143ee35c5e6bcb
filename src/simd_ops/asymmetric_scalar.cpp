// Scalar asymmetric kernels: the reference every other level must match bit for bit.
#include <bit>

#include "simd_ops/asymmetric_kernels.hpp"

namespace vorn::simd_ops {

float inner_product_scalar(const float* q, std::size_t d, const std::uint8_t* codes) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        // A clear bit flips the sign: an exact negation.
        std::uint32_t bits = std::bit_cast<std::uint32_t>(q[i]);
        bits ^= static_cast<std::uint32_t>((~codes[i / 8] >> (i % 8)) & 1u) << 31;
        sum = sum + std::bit_cast<float>(bits);
    }
    return sum;
}

namespace {

void batch_inner_product_scalar(const float* q, const float* /*negated*/, std::size_t d,
                                const std::uint8_t* codes, std::size_t width, std::size_t rows, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = inner_product_scalar(q, d, codes + r * width);
    }
}

void gathered_inner_product_scalar(const float* q, const float* /*negated*/, std::size_t d,
                                   const std::uint8_t* const* codes, std::size_t rows, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = inner_product_scalar(q, d, codes[r]);
    }
}

} // namespace

const AsymmetricKernels scalar_asymmetric_kernels = {batch_inner_product_scalar,
                                                     gathered_inner_product_scalar};

} // namespace vorn::simd_ops
