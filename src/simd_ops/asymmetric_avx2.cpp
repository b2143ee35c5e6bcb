// AVX2 asymmetric kernel: eight codes per vector, four vectors side by side (32 codes a block).
#include "common/f32x8_lanes.hpp"
#include "simd_ops/asymmetric_lanes.hpp"

namespace vorn::simd_ops {

namespace {

struct Codes8 : vorn::lanes::F32x8<Codes8> {
    using word_reg = __m256i;
    static constexpr int chains = 4;
    static word_reg load_words(const std::uint32_t* p) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    // Bit `bit` of each lane's word moved into the sign position picks positive (set) or negative.
    static reg select(word_reg words, int bit, reg negative, reg positive) {
        return _mm256_blendv_ps(negative, positive, _mm256_castsi256_ps(_mm256_slli_epi32(words, 31 - bit)));
    }
};

} // namespace

const AsymmetricKernels avx2_asymmetric_kernels = {lanes::batch_inner_product<Codes8>,
                                                   lanes::gathered_inner_product<Codes8>};

} // namespace vorn::simd_ops
