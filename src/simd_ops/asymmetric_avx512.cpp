// AVX-512 asymmetric kernel: sixteen codes per vector, four vectors side by side (64 codes a block).
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "simd_ops/asymmetric_lanes.hpp"

namespace vorn::simd_ops {

namespace {

struct F32x16 {
    using reg = __m512;
    using word_reg = __m512i;
    static constexpr std::size_t lanes = 16;
    static constexpr int chains = 4;
    static word_reg load_words(const std::uint32_t* p) { return _mm512_load_si512(p); }
    static reg set1(float x) { return _mm512_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    // positive with its sign flipped in the lanes whose word has bit `bit` clear: the bit is moved into
    // the sign position and one ternary-logic instruction computes positive ^ (~shifted & sign).
    static reg select(word_reg words, int bit, reg /*negative*/, reg positive) {
        const __m512i shifted = _mm512_sllv_epi32(words, _mm512_set1_epi32(31 - bit));
        const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
        return _mm512_castsi512_ps(
            _mm512_ternarylogic_epi32(_mm512_castps_si512(positive), shifted, sign, 0xD2));
    }
};

} // namespace

const AsymmetricKernels avx512_asymmetric_kernels = {lanes::batch_inner_product<F32x16>};

} // namespace vorn::simd_ops
