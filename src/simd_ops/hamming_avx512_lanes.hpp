// The 64-byte popcount lane type of the two AVX-512 Hamming files: nibble lookup with AVX-512 BW here,
// the hardware count in hamming_avx512_vpopcntdq.cpp, which derives from it.
//
// `Local` is a type from the including file's anonymous namespace: it gives every member function
// internal linkage, so the two files' copies (compiled with different target flags) stay apart.
#pragma once

// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

namespace vorn::simd_ops::lanes {

template <class Local>
struct U8x64Nibbles {
    using reg = __m512i;
    static constexpr std::size_t bytes = 64;
    static constexpr bool harley_seal = true;
    static reg load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    static reg zero() { return _mm512_setzero_si512(); }
    static reg xor_(reg a, reg b) { return _mm512_xor_si512(a, b); }
    static reg and_(reg a, reg b) { return _mm512_and_si512(a, b); }
    static reg or_(reg a, reg b) { return _mm512_or_si512(a, b); }
    static reg add_u64(reg a, reg b) { return _mm512_add_epi64(a, b); }
    template <int Bits>
    static reg shift_u64(reg a) {
        return _mm512_slli_epi64(a, Bits);
    }
    // Each byte's count is the sum of its two nibbles' counts, looked up in a 16-entry table; the
    // sum of absolute differences with zero adds the eight bytes of each 64-bit lane.
    static reg popcount_u64(reg x) {
        const reg table_u8x64 =
            _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
        const reg low_nibbles_u8x64 = _mm512_set1_epi8(0x0f);
        const reg low_u8x64 = _mm512_and_si512(x, low_nibbles_u8x64);
        const reg high_u8x64 = _mm512_and_si512(_mm512_srli_epi16(x, 4), low_nibbles_u8x64);
        const reg per_byte_u8x64 = _mm512_add_epi8(_mm512_shuffle_epi8(table_u8x64, low_u8x64),
                                                   _mm512_shuffle_epi8(table_u8x64, high_u8x64));
        return _mm512_sad_epu8(per_byte_u8x64, _mm512_setzero_si512());
    }
    static std::uint64_t sum_u64(reg x) { return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(x)); }
    static reg broadcast16(const std::uint8_t* p) {
        return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // counts{k} holds the per-half counts of codes 4k .. 4k + 3. Pairing two registers per 64-bit lane and
    // adding the halves leaves code 4k + l at 32-bit element 4l + k; the permutation restores the order.
    static reg code_counts16(reg counts0_u64x8, reg counts1_u64x8, reg counts2_u64x8, reg counts3_u64x8) {
        const reg pairs_a_u32x16 = _mm512_or_si512(counts0_u64x8, _mm512_slli_epi64(counts1_u64x8, 32));
        const reg pairs_b_u32x16 = _mm512_or_si512(counts2_u64x8, _mm512_slli_epi64(counts3_u64x8, 32));
        const reg halves_u32x16 = _mm512_add_epi32(_mm512_unpacklo_epi64(pairs_a_u32x16, pairs_b_u32x16),
                                                   _mm512_unpackhi_epi64(pairs_a_u32x16, pairs_b_u32x16));
        return _mm512_permutexvar_epi32(
            _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), halves_u32x16);
    }
    static void store_u32(std::uint32_t* out, reg x) { _mm512_storeu_si512(out, x); }
};

} // namespace vorn::simd_ops::lanes
