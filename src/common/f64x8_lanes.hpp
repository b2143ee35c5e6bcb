// The double operations an AVX-512 kernel builds its 64-bit lane type from: eight doubles per
// register, beside them the same eight lanes as 64-bit integers (`wide`) and, in a half-width
// register, one 32-bit integer per lane (`narrow`), the form conversions to and from doubles take.
// Separate multiply and add instructions (no fused multiply-add): each product is rounded before it
// is used, as the scalar kernels round it.
//
// min and max return their second operand when either is NaN or both are zero, as the x86
// instructions do; comparisons are ordered and quiet (false for NaN), and give a mask register with
// one bit per lane.
//
// Included only by *_avx512.cpp files. `Local` is a type from the including file's anonymous
// namespace (usually the derived lane type itself): it gives every member function internal linkage,
// so no copy compiled with wider target flags can be picked by the linker for another file.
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

namespace vorn::lanes {

template <class Local>
struct F64x8 {
    using reg = __m512d;
    using mask = __mmask8;
    using wide = __m512i;
    using narrow = __m256i;
    static constexpr std::size_t lanes = 8;

    static reg load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
    static reg set1(double x) { return _mm512_set1_pd(x); }
    static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
    static reg div(reg a, reg b) { return _mm512_div_pd(a, b); }
    static reg sqrt(reg a) { return _mm512_sqrt_pd(a); }
    static reg min(reg a, reg b) { return _mm512_min_pd(a, b); }
    static reg max(reg a, reg b) { return _mm512_max_pd(a, b); }
    static reg round_nearest(reg a) {
        return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }

    // Across the lanes, in a tree of halves. The largest and least lane are for lanes that hold no NaN.
    static double sum_lanes(reg a) { return _mm512_reduce_add_pd(a); }
    static double largest_lane(reg a) { return _mm512_reduce_max_pd(a); }
    static double least_lane(reg a) { return _mm512_reduce_min_pd(a); }

    static mask lt(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static mask gt(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static mask ge(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static mask eq(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static mask both(mask a, mask b) { return a & b; }
    static mask either(mask a, mask b) { return a | b; }
    static unsigned lane_bits(mask m) { return m; }
    // acc + x, acc - x and min(x, acc) in the lanes of m; acc elsewhere.
    static reg add_where(mask m, reg acc, reg x) { return _mm512_mask_add_pd(acc, m, acc, x); }
    static reg sub_where(mask m, reg acc, reg x) { return _mm512_mask_sub_pd(acc, m, acc, x); }
    static reg min_where(mask m, reg acc, reg x) { return _mm512_mask_min_pd(acc, m, x, acc); }

    static wide set1_u64(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
    static wide lane_indices() { return _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7); }
    static std::uint64_t sum_u64_lanes(wide a) {
        return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(a));
    }
    static wide add_u64(wide a, wide b) { return _mm512_add_epi64(a, b); }
    static wide sub_u64(wide a, wide b) { return _mm512_sub_epi64(a, b); }
    static wide or_u64(wide a, wide b) { return _mm512_or_si512(a, b); }
    static wide shift_left_u64(wide a, unsigned bits) {
        return _mm512_sll_epi64(a, _mm_cvtsi32_si128(static_cast<int>(bits)));
    }
    static wide shift_right_u64(wide a, unsigned bits) {
        return _mm512_srl_epi64(a, _mm_cvtsi32_si128(static_cast<int>(bits)));
    }
    static wide bits_of(reg a) { return _mm512_castpd_si512(a); }
    static reg from_bits(wide a) { return _mm512_castsi512_pd(a); }
    // The signed product of the low 32 bits of each lane, in 64 bits.
    static wide mul_i32(wide a, wide b) { return _mm512_mul_epi32(a, b); }

    // Truncation toward zero (0x80000000 for NaN and out of range), and exact conversions.
    static narrow truncate_i32(reg a) { return _mm512_cvttpd_epi32(a); }
    static reg convert_i32(narrow a) { return _mm512_cvtepi32_pd(a); }
    static wide widen_i32(narrow a) { return _mm512_cvtepi32_epi64(a); }
    static narrow set1_i32(std::int32_t x) { return _mm256_set1_epi32(x); }

    // Loads and stores of a whole vector, or of the first `count` lanes of the last partial vector of an
    // array (the tail from first_lanes): there the lanes past the end read zeros and are not written.
    // Floats widen to the double lanes, 32-bit integers fill the narrow ones, and 16-bit stores take the
    // narrow lanes' values, which must lie in 0 .. 65535.
    struct whole {};
    using tail = __mmask8;
    static tail first_lanes(std::size_t count) { return static_cast<__mmask8>((1u << count) - 1); }
    static reg load_f32(const float* p, whole) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
    static reg load_f32(const float* p, tail m) { return _mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, p)); }
    static narrow load_i32(const std::int32_t* p, whole) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static narrow load_i32(const std::int32_t* p, tail m) { return _mm256_maskz_loadu_epi32(m, p); }
    static void store_i32(std::int32_t* p, whole, narrow v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    static void store_i32(std::int32_t* p, tail m, narrow v) { _mm256_mask_storeu_epi32(p, m, v); }
    static wide load_u64(const std::uint64_t* p, whole) { return _mm512_loadu_si512(p); }
    static wide load_u64(const std::uint64_t* p, tail m) { return _mm512_maskz_loadu_epi64(m, p); }
    static void store_u16(std::uint16_t* p, whole, narrow v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi16(v));
    }
    static void store_u16(std::uint16_t* p, tail m, narrow v) {
        _mm_mask_storeu_epi16(p, m, _mm256_cvtepi32_epi16(v));
    }
    // a, with zeros in the lanes past the end.
    static reg zero_outside(whole, reg a) { return a; }
    static reg zero_outside(tail m, reg a) { return _mm512_maskz_mov_pd(m, a); }
};

} // namespace vorn::lanes
