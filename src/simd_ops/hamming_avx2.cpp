// AVX2 Hamming kernels: 32 bytes per register, nibble-lookup popcount.
#include <immintrin.h>

#include "simd_ops/hamming_lanes.hpp"

namespace vorn::simd_ops {

namespace {

struct U8x32Nibbles {
    using reg = __m256i;
    static constexpr std::size_t bytes = 32;
    static constexpr bool harley_seal = true;
    static reg load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static reg zero() { return _mm256_setzero_si256(); }
    static reg xor_(reg a, reg b) { return _mm256_xor_si256(a, b); }
    static reg and_(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg or_(reg a, reg b) { return _mm256_or_si256(a, b); }
    static reg add_u64(reg a, reg b) { return _mm256_add_epi64(a, b); }
    template <int Bits>
    static reg shift_u64(reg a) {
        return _mm256_slli_epi64(a, Bits);
    }
    // Each byte's count is the sum of its two nibbles' counts, looked up in a 16-entry table; the
    // sum of absolute differences with zero adds the eight bytes of each 64-bit lane.
    static reg popcount_u64(reg x) {
        const reg table_u8x32 = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                                 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
        const reg low_nibbles_u8x32 = _mm256_set1_epi8(0x0f);
        const reg low_u8x32 = _mm256_and_si256(x, low_nibbles_u8x32);
        const reg high_u8x32 = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibbles_u8x32);
        const reg per_byte_u8x32 = _mm256_add_epi8(_mm256_shuffle_epi8(table_u8x32, low_u8x32),
                                                   _mm256_shuffle_epi8(table_u8x32, high_u8x32));
        return _mm256_sad_epu8(per_byte_u8x32, _mm256_setzero_si256());
    }
    static std::uint64_t sum_u64(reg x) {
        const __m128i pair_u64x2 = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(pair_u64x2)) +
               static_cast<std::uint64_t>(_mm_extract_epi64(pair_u64x2, 1));
    }
    static reg broadcast16(const std::uint8_t* p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // counts{k} holds the per-half counts of codes 2k and 2k + 1. Pairing two registers per 64-bit lane and
    // adding the halves leaves code 2k + l at 32-bit element 4l + k; the permutation restores the order.
    static reg code_counts16(reg counts0_u64x4, reg counts1_u64x4, reg counts2_u64x4, reg counts3_u64x4) {
        const reg pairs_a_u32x8 = _mm256_or_si256(counts0_u64x4, _mm256_slli_epi64(counts1_u64x4, 32));
        const reg pairs_b_u32x8 = _mm256_or_si256(counts2_u64x4, _mm256_slli_epi64(counts3_u64x4, 32));
        const reg halves_u32x8 = _mm256_add_epi32(_mm256_unpacklo_epi64(pairs_a_u32x8, pairs_b_u32x8),
                                                  _mm256_unpackhi_epi64(pairs_a_u32x8, pairs_b_u32x8));
        return _mm256_permutevar8x32_epi32(halves_u32x8, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
    static void store_u32(std::uint32_t* out, reg x) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), x);
    }
};

} // namespace

const HammingKernels avx2_hamming_kernels = {lanes::hamming<U8x32Nibbles>, lanes::batch_hamming<U8x32Nibbles>,
                                             lanes::gathered_hamming<U8x32Nibbles>};

} // namespace vorn::simd_ops
