// The double operations an AVX2 kernel builds its 64-bit lane type from: four doubles per register,
// beside them the same four lanes as 64-bit integers (`wide`) and, in a half-width register, one
// 32-bit integer per lane (`narrow`), the form conversions to and from doubles take. Separate
// multiply and add instructions (no fused multiply-add): each product is rounded before it is used,
// as the scalar kernels round it.
//
// min and max return their second operand when either is NaN or both are zero, as the x86
// instructions do; comparisons are ordered and quiet (false for NaN), and give a mask that holds
// all ones in the lanes where they hold.
//
// Included only by *_avx2.cpp files. `Local` is a type from the including file's anonymous namespace
// (usually the derived lane type itself): it gives every member function internal linkage, so no copy
// compiled with wider target flags can be picked by the linker for another file.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vorn::lanes {

template <class Local>
struct F64x4 {
    using reg = __m256d;
    using mask = __m256d;
    using wide = __m256i;
    using narrow = __m128i;
    static constexpr std::size_t lanes = 4;

    static reg load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
    static reg set1(double x) { return _mm256_set1_pd(x); }
    static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
    static reg div(reg a, reg b) { return _mm256_div_pd(a, b); }
    static reg sqrt(reg a) { return _mm256_sqrt_pd(a); }
    static reg min(reg a, reg b) { return _mm256_min_pd(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_pd(a, b); }
    static reg round_nearest(reg a) {
        return _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }

    // Across the lanes, in a tree: (0 + 2) + (1 + 3). The largest and least lane are for lanes that hold
    // no NaN.
    static double sum_lanes(reg a) {
        const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
    }
    static double largest_lane(reg a) {
        const __m128d pair = _mm_max_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_max_sd(pair, _mm_unpackhi_pd(pair, pair)));
    }
    static double least_lane(reg a) {
        const __m128d pair = _mm_min_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_min_sd(pair, _mm_unpackhi_pd(pair, pair)));
    }

    static mask lt(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static mask gt(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static mask ge(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static mask eq(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
    static mask either(mask a, mask b) { return _mm256_or_pd(a, b); }
    static unsigned lane_bits(mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    // acc + x, acc - x and min(x, acc) in the lanes of m; acc elsewhere.
    static reg add_where(mask m, reg acc, reg x) { return _mm256_add_pd(acc, _mm256_and_pd(m, x)); }
    static reg sub_where(mask m, reg acc, reg x) { return _mm256_sub_pd(acc, _mm256_and_pd(m, x)); }
    static reg min_where(mask m, reg acc, reg x) { return _mm256_blendv_pd(acc, _mm256_min_pd(x, acc), m); }

    static wide set1_u64(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
    static wide lane_indices() { return _mm256_setr_epi64x(0, 1, 2, 3); }
    static std::uint64_t sum_u64_lanes(wide a) {
        const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(pair)) +
               static_cast<std::uint64_t>(_mm_extract_epi64(pair, 1));
    }
    static wide add_u64(wide a, wide b) { return _mm256_add_epi64(a, b); }
    static wide sub_u64(wide a, wide b) { return _mm256_sub_epi64(a, b); }
    static wide or_u64(wide a, wide b) { return _mm256_or_si256(a, b); }
    static wide shift_left_u64(wide a, unsigned bits) {
        return _mm256_sll_epi64(a, _mm_cvtsi32_si128(static_cast<int>(bits)));
    }
    static wide shift_right_u64(wide a, unsigned bits) {
        return _mm256_srl_epi64(a, _mm_cvtsi32_si128(static_cast<int>(bits)));
    }
    static wide bits_of(reg a) { return _mm256_castpd_si256(a); }
    static reg from_bits(wide a) { return _mm256_castsi256_pd(a); }
    // The signed product of the low 32 bits of each lane, in 64 bits.
    static wide mul_i32(wide a, wide b) { return _mm256_mul_epi32(a, b); }

    // Truncation toward zero (0x80000000 for NaN and out of range), and exact conversions.
    static narrow truncate_i32(reg a) { return _mm256_cvttpd_epi32(a); }
    static reg convert_i32(narrow a) { return _mm256_cvtepi32_pd(a); }
    static wide widen_i32(narrow a) { return _mm256_cvtepi32_epi64(a); }
    static narrow set1_i32(std::int32_t x) { return _mm_set1_epi32(x); }

    // Loads and stores of a whole vector, or of the first `count` lanes of the last partial vector of an
    // array (the tail from first_lanes): there the lanes past the end read zeros and are not written.
    // Floats widen to the double lanes, 32-bit integers fill the narrow ones, and 16-bit stores take the
    // narrow lanes' values, which must lie in 0 .. 65535. AVX2 masks 32-bit and 64-bit elements only:
    // the tail's 16-bit values go out one by one.
    struct whole {};
    struct tail {
        __m128i dwords; // all ones in the 32-bit elements below count
        __m256i qwords; // all ones in the 64-bit elements below count
        std::size_t count;
    };
    static tail first_lanes(std::size_t count) {
        const auto below = static_cast<long long>(count);
        return {_mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(below)), _mm_setr_epi32(0, 1, 2, 3)),
                _mm256_cmpgt_epi64(_mm256_set1_epi64x(below), _mm256_setr_epi64x(0, 1, 2, 3)), count};
    }
    static reg load_f32(const float* p, whole) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static reg load_f32(const float* p, const tail& m) {
        return _mm256_cvtps_pd(_mm_maskload_ps(p, m.dwords));
    }
    static narrow load_i32(const std::int32_t* p, whole) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static narrow load_i32(const std::int32_t* p, const tail& m) { return _mm_maskload_epi32(p, m.dwords); }
    static void store_i32(std::int32_t* p, whole, narrow v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    static void store_i32(std::int32_t* p, const tail& m, narrow v) { _mm_maskstore_epi32(p, m.dwords, v); }
    static wide load_u64(const std::uint64_t* p, whole) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static wide load_u64(const std::uint64_t* p, const tail& m) {
        return _mm256_maskload_epi64(reinterpret_cast<const long long*>(p), m.qwords);
    }
    static void store_u16(std::uint16_t* p, whole, narrow v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(v, v));
    }
    static void store_u16(std::uint16_t* p, const tail& m, narrow v) {
        alignas(16) std::uint16_t values[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_packus_epi32(v, v));
        for (std::size_t k = 0; k < m.count; ++k) {
            p[k] = values[k];
        }
    }
    // a, with zeros in the lanes past the end.
    static reg zero_outside(whole, reg a) { return a; }
    static reg zero_outside(const tail& m, reg a) { return _mm256_and_pd(_mm256_castsi256_pd(m.qwords), a); }
};

} // namespace vorn::lanes
