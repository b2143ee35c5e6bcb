// AVX-512 asymmetric kernel: sixteen codes per vector, four vectors side by side (64 codes a block).
#include "common/f32x16_lanes.hpp"
#include "simd_ops/asymmetric_lanes.hpp"

namespace vorn::simd_ops {

namespace {

struct Codes16 : vorn::lanes::F32x16<Codes16> {
    using word_reg = __m512i;
    static constexpr int chains = 4;
    static word_reg load_words(const std::uint32_t* p) { return _mm512_load_si512(p); }
    // Words k = 0..3 at byte `offset` of the sixteen lanes' codes to words[k * stride + lane], stride a
    // multiple of 16 and `words` 64-byte aligned. Register m holds the codes of lanes m, 4 + m, 8 + m and
    // 12 + m in its four 128-bit blocks; a 4 x 4 transposition inside each block then leaves word k of
    // lanes 4b .. 4b + 3 in block b of output k.
    static void transpose_words4(const std::uint8_t* const* codes, std::size_t offset, std::uint32_t* words,
                                 std::size_t stride) {
        const auto load = [&](std::size_t lane) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[lane] + offset));
        };
        __m512i lanes_u32x16[4];
        for (std::size_t m = 0; m < 4; ++m) {
            __m512i x = _mm512_castsi128_si512(load(m));
            x = _mm512_inserti32x4(x, load(4 + m), 1);
            x = _mm512_inserti32x4(x, load(8 + m), 2);
            lanes_u32x16[m] = _mm512_inserti32x4(x, load(12 + m), 3);
        }
        const __m512i low01_u32x16 = _mm512_unpacklo_epi32(lanes_u32x16[0], lanes_u32x16[1]);
        const __m512i high01_u32x16 = _mm512_unpackhi_epi32(lanes_u32x16[0], lanes_u32x16[1]);
        const __m512i low23_u32x16 = _mm512_unpacklo_epi32(lanes_u32x16[2], lanes_u32x16[3]);
        const __m512i high23_u32x16 = _mm512_unpackhi_epi32(lanes_u32x16[2], lanes_u32x16[3]);
        _mm512_store_si512(words, _mm512_unpacklo_epi64(low01_u32x16, low23_u32x16));
        _mm512_store_si512(words + stride, _mm512_unpackhi_epi64(low01_u32x16, low23_u32x16));
        _mm512_store_si512(words + 2 * stride, _mm512_unpacklo_epi64(high01_u32x16, high23_u32x16));
        _mm512_store_si512(words + 3 * stride, _mm512_unpackhi_epi64(high01_u32x16, high23_u32x16));
    }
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
