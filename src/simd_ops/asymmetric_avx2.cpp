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
    // Words k = 0..3 at byte `offset` of the eight lanes' codes to words[k * stride + lane], stride a
    // multiple of 8 and `words` 32-byte aligned. Register m holds the codes of lanes m and 4 + m in its
    // two 128-bit halves; a 4 x 4 transposition inside each half then leaves word k of lanes 4h .. 4h + 3
    // in half h of output k.
    static void transpose_words4(const std::uint8_t* const* codes, std::size_t offset, std::uint32_t* words,
                                 std::size_t stride) {
        const auto load = [&](std::size_t lane) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[lane] + offset));
        };
        __m256i lanes_u32x8[4];
        for (std::size_t m = 0; m < 4; ++m) {
            lanes_u32x8[m] = _mm256_inserti128_si256(_mm256_castsi128_si256(load(m)), load(4 + m), 1);
        }
        const __m256i low01_u32x8 = _mm256_unpacklo_epi32(lanes_u32x8[0], lanes_u32x8[1]);
        const __m256i high01_u32x8 = _mm256_unpackhi_epi32(lanes_u32x8[0], lanes_u32x8[1]);
        const __m256i low23_u32x8 = _mm256_unpacklo_epi32(lanes_u32x8[2], lanes_u32x8[3]);
        const __m256i high23_u32x8 = _mm256_unpackhi_epi32(lanes_u32x8[2], lanes_u32x8[3]);
        const auto store = [&](std::size_t k, __m256i x) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(words + k * stride), x);
        };
        store(0, _mm256_unpacklo_epi64(low01_u32x8, low23_u32x8));
        store(1, _mm256_unpackhi_epi64(low01_u32x8, low23_u32x8));
        store(2, _mm256_unpacklo_epi64(high01_u32x8, high23_u32x8));
        store(3, _mm256_unpackhi_epi64(high01_u32x8, high23_u32x8));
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
