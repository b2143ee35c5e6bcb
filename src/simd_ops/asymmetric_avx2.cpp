// AVX2 asymmetric kernel: eight codes per vector, four vectors side by side (32 codes a block).
#include <immintrin.h>

#include "simd_ops/asymmetric_lanes.hpp"

namespace vorn::simd_ops {

namespace {

struct F32x8 {
    using reg = __m256;
    using word_reg = __m256i;
    static constexpr std::size_t lanes = 8;
    static constexpr int chains = 4;
    static word_reg load_words(const std::uint32_t* p) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    static reg set1(float x) { return _mm256_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    // Bit `bit` of each lane's word moved into the sign position picks positive (set) or negative.
    static reg select(word_reg words, int bit, reg negative, reg positive) {
        return _mm256_blendv_ps(negative, positive, _mm256_castsi256_ps(_mm256_slli_epi32(words, 31 - bit)));
    }
};

} // namespace

const AsymmetricKernels avx2_asymmetric_kernels = {lanes::batch_inner_product<F32x8>};

} // namespace vorn::simd_ops
