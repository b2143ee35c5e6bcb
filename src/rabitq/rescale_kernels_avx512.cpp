// AVX-512 stages of the rescale search. Every stage but best_key is written once in rescale_lanes.hpp over
// the lane types below: sixteen floats or counts per vector in the 32-bit stages, eight doubles in the
// others. best_key, still written out here, takes eight candidates per vector (the last partial vector
// through masked loads); the only sums it forms out of sequence are the integer-valued den and, where the
// caller has checked that no partial sum rounds, num (see rescale_kernels.hpp).
//
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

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

    // The keys of the listed lanes to keys[0 ..) in lane order, and their number; writes eight keys.
    static std::size_t store_listed(std::uint64_t* keys, mask listed, wide key) {
        _mm512_storeu_si512(keys, _mm512_maskz_compress_epi64(listed, key));
        return static_cast<std::size_t>(__builtin_popcount(listed));
    }
};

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
    lanes::magnitudes<Lanes32x16>,  lanes::start_levels<Lanes64x8>,   lanes::list_candidates<Lanes64x8>,
    lanes::bucket_ends<Lanes32x16>, lanes::extended_codes<Lanes64x8>, best_key_avx512};

} // namespace vorn::rabitq::rescale
