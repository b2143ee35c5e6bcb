// AVX-512 asymmetric kernel: sixteen codes per vector, four vectors side by side (64 codes a block).
#include "common/f32x16_lanes.hpp"
#include "simd_ops/asymmetric_lanes.hpp"

namespace vorn::simd_ops {

namespace {

struct Codes16 : vorn::lanes::F32x16<Codes16> {
    using word_reg = __m512i;
    static constexpr int chains = 4;
    static word_reg load_words(const std::uint32_t* p) { return _mm512_load_si512(p); }
    // positive with its sign flipped in the lanes whose word has bit `bit` clear: the bit is moved into
    // the sign position and one ternary-logic instruction computes positive ^ (~shifted_u32x16 & sign).
    static reg select(word_reg words, int bit, reg /*negative*/, reg positive) {
        const __m512i shifted_u32x16 = _mm512_sllv_epi32(words, _mm512_set1_epi32(31 - bit));
        const __m512i sign_u32x16 = _mm512_set1_epi32(static_cast<int>(0x80000000u));
        return _mm512_castsi512_ps(
            _mm512_ternarylogic_epi32(_mm512_castps_si512(positive), shifted_u32x16, sign_u32x16, 0xD2));
    }
};

} // namespace

const AsymmetricKernels avx512_asymmetric_kernels = {lanes::batch_inner_product<Codes16>,
                                                     lanes::gathered_inner_product<Codes16>};

} // namespace vorn::simd_ops
