// AVX-512 stages of the rescale search: eight magnitudes or eight candidates per vector, the last
// partial vector through masked loads. Products and quotients round one by one as in the scalar stages;
// the only sums formed out of sequence are the integer-valued den and, where the caller has checked that
// no partial sum rounds, num and the start sums (see rescale_kernels.hpp).
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <limits>

#include "rabitq/rescale_kernels.hpp"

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

float magnitudes_avx512(const float* r, std::size_t n, float norm, float* a) {
    const __m512 divisor = _mm512_set1_ps(norm);
    __m512 largest_f32x16 = _mm512_setzero_ps();
    for (std::size_t i = 0; i < n; i += 16) {
        const __mmask16 lanes = n - i >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << (n - i)) - 1);
        // Lanes past the end divide zero and give 0, which changes no maximum.
        const __m512 x = _mm512_div_ps(_mm512_abs_ps(_mm512_maskz_loadu_ps(lanes, r + i)), divisor);
        _mm512_mask_storeu_ps(a + i, lanes, x);
        largest_f32x16 = _mm512_max_ps(x, largest_f32x16); // the second operand for a NaN x
    }
    return _mm512_reduce_max_ps(largest_f32x16);
}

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

std::uint32_t bucket_ends_avx512(std::uint32_t* counts, std::size_t buckets) {
    constexpr std::size_t kWords = 16;
    __m512i carry_u32x16 = _mm512_setzero_si512(); // the running sum so far, in every lane
    __m512i fullest_u32x16 = _mm512_setzero_si512();
    const __m512i zero = _mm512_setzero_si512();
    for (std::size_t b = 0; b < buckets; b += kWords) {
        const __mmask16 lanes =
            buckets - b >= kWords ? __mmask16{0xffff} : static_cast<__mmask16>((1u << (buckets - b)) - 1);
        __m512i x = _mm512_maskz_loadu_epi32(lanes, counts + b);
        fullest_u32x16 = _mm512_max_epu32(fullest_u32x16, x);
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
        x = _mm512_add_epi32(x, carry_u32x16);
        _mm512_mask_storeu_epi32(counts + b, lanes, x);
        carry_u32x16 = _mm512_permutexvar_epi32(_mm512_set1_epi32(15), x);
    }
    return _mm512_reduce_max_epu32(fullest_u32x16);
}

void extended_codes_avx512(const float* a, const float* r, std::size_t n, double t, std::int32_t max_code,
                           std::uint16_t* codes) {
    const __m512d scale = _mm512_set1_pd(t);
    const __m512d bias = _mm512_set1_pd(1e-5);
    const __m512d top = _mm512_set1_pd(static_cast<double>(max_code));
    const __m256i mirror = _mm256_set1_epi32(max_code);
    for (std::size_t i = 0; i < n; i += kLanes) {
        const __mmask8 lanes = lanes_below(n - i);
        __m512d x =
            _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(_mm256_maskz_loadu_ps(lanes, a + i)), scale), bias);
        // max gives its second operand for a NaN: NaN and negatives become level 0.
        x = _mm512_min_pd(_mm512_max_pd(x, _mm512_setzero_pd()), top);
        const __mmask8 negative =
            _mm256_cmp_ps_mask(_mm256_maskz_loadu_ps(lanes, r + i), _mm256_setzero_ps(), _CMP_LT_OQ);
        const __m256i level = _mm512_cvttpd_epi32(x);
        const __m256i code = _mm256_mask_xor_epi32(level, negative, level, mirror);
        _mm_mask_storeu_epi16(codes + i, lanes, _mm256_cvtepi32_epi16(code));
    }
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

const RescaleKernels avx512_rescale_kernels = {magnitudes_avx512,      start_levels_avx512,
                                               list_candidates_avx512, bucket_ends_avx512,
                                               extended_codes_avx512,  best_key_avx512};

} // namespace vorn::rabitq::rescale
