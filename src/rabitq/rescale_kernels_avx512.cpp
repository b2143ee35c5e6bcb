// AVX-512 stages of the rescale search. The stages magnitudes, bucket_ends and extended_codes are written
// once in rescale_lanes.hpp over the lane types below: sixteen floats or counts per vector in the 32-bit
// stages, eight doubles in the others. The stages still written out here take eight magnitudes or eight
// candidates per vector (the last partial vector through masked loads); products and quotients round one by
// one as in the scalar stages, and the only sums formed out of sequence are the integer-valued den and, where
// the caller has checked that no partial sum rounds, num (see rescale_kernels.hpp).
//
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <limits>

#include "common/f32x16_lanes.hpp"
#include "common/f64x8_lanes.hpp"
#include "rabitq/rescale_lanes.hpp"

namespace vorn::rabitq::rescale {

namespace {

constexpr std::size_t kLanes = 8;

// Zeros the kSentinels places on either side of `count` values.
void clear_padding(double* values, std::size_t count) {
    static_assert(kSentinels == 2 * kLanes);
    double* const blocks[] = {values - kSentinels, values - kLanes, values + count, values + count + kLanes};
    for (double* at : blocks) {
        _mm512_storeu_pd(at, _mm512_setzero_pd());
    }
}

__mmask8 lanes_below(std::size_t remaining) {
    return remaining >= kLanes ? __mmask8{0xff} : static_cast<__mmask8>((1u << remaining) - 1);
}

// Lane j gets x[j - Shift], zeros below.
template <int Shift>
__m512d shift_lanes_up(__m512d x) {
    return _mm512_castsi512_pd(
        _mm512_alignr_epi64(_mm512_castpd_si512(x), _mm512_setzero_si512(), 8 - Shift));
}

// Inclusive prefix sums of the eight lanes.
__m512d prefix_sums_f64x8(__m512d x) {
    x = _mm512_add_pd(x, shift_lanes_up<1>(x));
    x = _mm512_add_pd(x, shift_lanes_up<2>(x));
    return _mm512_add_pd(x, shift_lanes_up<4>(x));
}

__m512d broadcast_last_f64x8(__m512d x) {
    return _mm512_permutexvar_pd(_mm512_set1_epi64(7), x);
}

// 32-bit lanes: the floats of magnitudes and the bucket counts of bucket_ends.
struct Lanes32x16 : vorn::lanes::F32x16<Lanes32x16> {
    using counts = __m512i;
    static counts load_u32(const std::uint32_t* p, whole) { return _mm512_loadu_si512(p); }
    static counts load_u32(const std::uint32_t* p, tail m) { return _mm512_maskz_loadu_epi32(m, p); }
    static void store_u32(std::uint32_t* p, whole, counts v) { _mm512_storeu_si512(p, v); }
    static void store_u32(std::uint32_t* p, tail m, counts v) { _mm512_mask_storeu_epi32(p, m, v); }
    static counts zero_u32() { return _mm512_setzero_si512(); }
    static counts add_u32(counts a, counts b) { return _mm512_add_epi32(a, b); }
    static counts max_u32(counts a, counts b) { return _mm512_max_epu32(a, b); }
    static std::uint32_t largest_u32(counts x) { return _mm512_reduce_max_epu32(x); }
    // Each lane gains the lanes 1, 2, 4 and 8 below it, in turn.
    static counts prefix_sums_u32(counts x) {
        const counts zero = _mm512_setzero_si512();
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
        return _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
    }
    static counts broadcast_last_u32(counts x) { return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), x); }
};

// 64-bit lanes: the doubles, keys and levels of the other stages.
struct Lanes64x8 : vorn::lanes::F64x8<Lanes64x8> {
    // x ^ y in the lanes where r < 0 (-0.0 is not negative), x elsewhere.
    static narrow xor_where_negative(const float* r, whole, narrow x, narrow y) {
        return xor_where_negative(_mm256_loadu_ps(r), x, y);
    }
    static narrow xor_where_negative(const float* r, tail m, narrow x, narrow y) {
        return xor_where_negative(_mm256_maskz_loadu_ps(m, r), x, y);
    }
    static narrow xor_where_negative(__m256 r, narrow x, narrow y) {
        return _mm256_mask_xor_epi32(x, _mm256_cmp_ps_mask(r, _mm256_setzero_ps(), _CMP_LT_OQ), x, y);
    }
};

StartLevels start_levels_avx512(const float* a, std::size_t n, const SearchRange& range,
                                std::int32_t* levels) {
    const __m512d start = _mm512_set1_pd(range.t_start);
    const __m512d end = _mm512_set1_pd(range.t_end);
    const __m512d top = _mm512_set1_pd(static_cast<double>(range.max_code));
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d bias = _mm512_set1_pd(1e-5);
    const __m512d half = _mm512_set1_pd(0.5);
    const __m256 zero_f32x8 = _mm256_setzero_ps();
    const __m256 inf_f32x8 = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m512i products_i64x8 = _mm512_setzero_si512();
    __m512d grid_f64x8 = _mm512_setzero_pd();
    __m512d sum_f64x8 = _mm512_setzero_pd();
    __m512d sq_sum_f64x8 = _mm512_setzero_pd();
    __m512d longest_f64x8 = _mm512_setzero_pd();
    __m256 min_f32x8 = inf_f32x8;
    __mmask8 plain = 0xff;
    for (std::size_t i = 0; i < n; i += kLanes) {
        const __mmask8 lanes = lanes_below(n - i);
        const __m256 a_f32x8 = _mm256_maskz_loadu_ps(lanes, a + i); // zeros past the end change no sum
        plain &= _mm256_cmp_ps_mask(a_f32x8, zero_f32x8, _CMP_GE_OQ) &
                 _mm256_cmp_ps_mask(a_f32x8, inf_f32x8, _CMP_LT_OQ);
        const __m512d a_f64x8 = _mm512_cvtps_pd(a_f32x8);
        const __m256i level_i32x8 = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(a_f64x8, start), bias));
        _mm256_mask_storeu_epi32(levels + i, lanes, level_i32x8);
        const __m512i level_i64x8 = _mm512_cvtepi32_epi64(level_i32x8);
        const __m512d level_f64x8 = _mm512_cvtepi32_pd(level_i32x8);
        products_i64x8 = _mm512_add_epi64(
            products_i64x8,
            _mm512_mul_epi32(level_i64x8, _mm512_add_epi64(level_i64x8, _mm512_set1_epi64(1))));
        grid_f64x8 = _mm512_add_pd(grid_f64x8, _mm512_mul_pd(_mm512_add_pd(level_f64x8, half), a_f64x8));
        sum_f64x8 = _mm512_add_pd(sum_f64x8, a_f64x8);
        sq_sum_f64x8 = _mm512_add_pd(sq_sum_f64x8, _mm512_mul_pd(a_f64x8, a_f64x8));
        min_f32x8 = _mm256_mask_min_ps(min_f32x8, _mm256_cmp_ps_mask(a_f32x8, zero_f32x8, _CMP_GT_OQ),
                                       min_f32x8, a_f32x8);
        // See StartLevels::longest_run (lanes past the end give 1).
        const __m512d by_code = _mm512_max_pd(_mm512_sub_pd(top, level_f64x8), one);
        const __m512d by_end = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(a_f64x8, end), level_f64x8), one);
        longest_f64x8 = _mm512_max_pd(_mm512_min_pd(by_end, by_code), longest_f64x8);
    }
    StartLevels out{};
    out.level_products = _mm512_reduce_add_epi64(products_i64x8);
    out.grid_dot = _mm512_reduce_add_pd(grid_f64x8);
    out.magnitude_sum = _mm512_reduce_add_pd(sum_f64x8);
    out.magnitude_sq_sum = _mm512_reduce_add_pd(sq_sum_f64x8);
    out.min_positive = static_cast<float>(_mm512_reduce_min_pd(_mm512_cvtps_pd(min_f32x8)));
    out.plain = plain == 0xff;
    const double longest = _mm512_reduce_max_pd(longest_f64x8);
    out.longest_run = static_cast<std::size_t>(longest < 1e9 ? longest : 1e9);
    return out;
}

std::size_t list_candidates_avx512(const float* a, const std::int32_t* levels, std::size_t n,
                                   const SearchRange& range, std::size_t longest_run, ScaleKeyFormat format,
                                   std::uint64_t* keys) {
    const __m512d end = _mm512_set1_pd(range.t_end);
    const __m512d top = _mm512_set1_pd(static_cast<double>(range.max_code));
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512i base = _mm512_set1_epi64(static_cast<long long>(format.base_bits));
    const __m128i index_shift = _mm_cvtsi32_si128(static_cast<int>(format.index_bits));
    const __m512i lane_index = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    // Every vector makes the same number of steps, the longest run any index can have, so that the end
    // of the loop is predictable.
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; i += kLanes) {
        const __mmask8 lanes = lanes_below(n - i);
        const __m512d a_f64x8 = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(lanes, a + i));
        const __m512i index_i64x8 =
            _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(i)), lane_index);
        __m512d level_f64x8 =
            _mm512_add_pd(_mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(lanes, levels + i)), one);
        const __mmask8 positive = _mm512_mask_cmp_pd_mask(lanes, a_f64x8, _mm512_setzero_pd(), _CMP_GT_OQ);
        // Each step's lanes follow from its own level, so that no mask waits for the previous step's: a
        // level k > first is offered while k - 1 < max_code, and since the scales of one index increase
        // with k, t < t_end at this step means it held at every earlier one.
        __mmask8 offered = positive;
        for (std::size_t step = 0; step < longest_run; ++step) {
            const __m512d t = _mm512_div_pd(level_f64x8, a_f64x8);
            const __mmask8 listed = _mm512_mask_cmp_pd_mask(offered, t, end, _CMP_LT_OQ);
            const __m512i key = _mm512_or_si512(
                _mm512_sll_epi64(_mm512_sub_epi64(_mm512_castpd_si512(t), base), index_shift), index_i64x8);
            _mm512_storeu_si512(keys + count, _mm512_maskz_compress_epi64(listed, key));
            count += static_cast<std::size_t>(__builtin_popcount(listed));
            offered = _mm512_mask_cmp_pd_mask(positive, level_f64x8, top, _CMP_LT_OQ);
            level_f64x8 = _mm512_add_pd(level_f64x8, one);
        }
    }
    return count;
}

std::uint64_t best_key_avx512(const std::uint64_t* keys, const float* magnitudes, std::size_t count,
                              unsigned window, ScaleKeyFormat format, double grid_dot, double den_start,
                              double* workspace) {
    const std::size_t padded = count + 2 * kSentinels;
    double* a_f64 = workspace + kSentinels; // a and 2c of each place, zero where the window reaches past
    double* c2_f64 = a_f64 + padded;        // either end
    clear_padding(a_f64, count);
    clear_padding(c2_f64, count);
    const __m512i base = _mm512_set1_epi64(static_cast<long long>(format.base_bits));
    const __m128i index_shift = _mm_cvtsi32_si128(static_cast<int>(format.index_bits));
    for (std::size_t p = 0; p < count; p += kLanes) {
        const __mmask8 lanes = lanes_below(count - p);
        const __m512i key = _mm512_maskz_loadu_epi64(lanes, keys + p);
        const __m512d t = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_srl_epi64(key, index_shift), base));
        const __m512d a = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(lanes, magnitudes + p));
        // t * a is the level within far less than 0.5.
        const __m512d level =
            _mm512_roundscale_pd(_mm512_mul_pd(t, a), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm512_storeu_pd(a_f64 + p, a);
        _mm512_storeu_pd(c2_f64 + p, _mm512_add_pd(level, level));
    }

    // Every place's ip first, with only the running maximum carried from vector to vector; the smallest
    // key holding that maximum in a second pass. (Tracking the best key alongside chains several mask
    // operations from each vector to the next.)
    double* ip_f64 = c2_f64 + padded;
    __m512d num_f64x8 = _mm512_set1_pd(grid_dot); // prefix sums in place order, last lane carried over
    __m512d den_f64x8 = _mm512_set1_pd(den_start);
    __m512d largest_f64x8 = _mm512_setzero_pd();
    for (std::size_t p = 0; p < count; p += kLanes) {
        const __mmask8 lanes = lanes_below(count - p);
        const __m512i key = _mm512_loadu_si512(keys + p);
        num_f64x8 =
            _mm512_add_pd(broadcast_last_f64x8(num_f64x8), prefix_sums_f64x8(_mm512_loadu_pd(a_f64 + p)));
        den_f64x8 =
            _mm512_add_pd(broadcast_last_f64x8(den_f64x8), prefix_sums_f64x8(_mm512_loadu_pd(c2_f64 + p)));
        // The neighbours that sort the other way round: smaller keys after, larger keys before. Keys of
        // one bucket are adjacent, so pairs two or more places apart need a bucket of three or more
        // keys; such a distance is skipped when no lane has one.
        __m512d num_fix = _mm512_setzero_pd();
        __m512d den_fix = _mm512_setzero_pd();
        for (std::size_t s = 1; s <= window; ++s) {
            const __mmask8 after = _mm512_cmplt_epu64_mask(_mm512_loadu_si512(keys + p + s), key);
            const __mmask8 before = _mm512_cmpgt_epu64_mask(_mm512_loadu_si512(keys + p - s), key);
            if (s > 1 && (after | before) == 0) {
                continue;
            }
            num_fix = _mm512_mask_add_pd(num_fix, after, num_fix, _mm512_loadu_pd(a_f64 + p + s));
            den_fix = _mm512_mask_add_pd(den_fix, after, den_fix, _mm512_loadu_pd(c2_f64 + p + s));
            num_fix = _mm512_mask_sub_pd(num_fix, before, num_fix, _mm512_loadu_pd(a_f64 + p - s));
            den_fix = _mm512_mask_sub_pd(den_fix, before, den_fix, _mm512_loadu_pd(c2_f64 + p - s));
        }
        // Places past the end get ip 0, which never wins.
        const __m512d ip = _mm512_maskz_div_pd(lanes, _mm512_add_pd(num_f64x8, num_fix),
                                               _mm512_sqrt_pd(_mm512_add_pd(den_f64x8, den_fix)));
        _mm512_storeu_pd(ip_f64 + p, ip);
        largest_f64x8 = _mm512_max_pd(ip, largest_f64x8); // the second operand for a NaN ip
    }
    const double best = _mm512_reduce_max_pd(largest_f64x8);
    if (!(best > 0.0)) {
        return kNoKey;
    }
    // The first place holding the maximum.
    const __m512d best_f64x8 = _mm512_set1_pd(best);
    std::size_t first = 0;
    for (;; first += kLanes) {
        const __mmask8 holders = _mm512_cmp_pd_mask(_mm512_loadu_pd(ip_f64 + first), best_f64x8, _CMP_EQ_OQ);
        if (holders != 0) {
            first += static_cast<std::size_t>(__builtin_ctz(holders));
            break;
        }
    }
    return smallest_key_holding(keys, ip_f64, first, count, window, best);
}

} // namespace

const RescaleKernels avx512_rescale_kernels = {
    lanes::magnitudes<Lanes32x16>,    start_levels_avx512,
    list_candidates_avx512,           lanes::bucket_ends<Lanes32x16>,
    lanes::extended_codes<Lanes64x8>, best_key_avx512};

} // namespace vorn::rabitq::rescale
