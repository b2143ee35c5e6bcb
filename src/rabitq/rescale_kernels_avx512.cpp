// AVX-512 stages of the rescale search (rescale_lanes.hpp): sixteen floats or counts per vector in the
// 32-bit stages, eight doubles in the others. What AVX-512 does its own way: masks are mask registers
// with one bit per lane, which arithmetic takes directly, compress packs the listed keys, and 64-bit
// comparisons can be unsigned.
#include "common/f32x16_lanes.hpp"
#include "common/f64x8_lanes.hpp"
#include "rabitq/rescale_lanes.hpp"

namespace vorn::rabitq::rescale {

namespace {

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

// Lane j gets x[j - Shift], zeros below.
template <int Shift>
__m512d shift_lanes_up(__m512d x) {
    return _mm512_castsi512_pd(
        _mm512_alignr_epi64(_mm512_castpd_si512(x), _mm512_setzero_si512(), 8 - Shift));
}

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

    using ordered_key = __m512i;
    static ordered_key load_ordered_key(const std::uint64_t* p) { return _mm512_loadu_si512(p); }
    static mask key_less(ordered_key a, ordered_key b) { return _mm512_cmplt_epu64_mask(a, b); }

    // Inclusive prefix sums of the eight lanes, and the last lane in all eight.
    static reg prefix_sums(reg x) {
        x = _mm512_add_pd(x, shift_lanes_up<1>(x));
        x = _mm512_add_pd(x, shift_lanes_up<2>(x));
        return _mm512_add_pd(x, shift_lanes_up<4>(x));
    }
    static reg broadcast_last(reg x) { return _mm512_permutexvar_pd(_mm512_set1_epi64(7), x); }
};

} // namespace

const RescaleKernels avx512_rescale_kernels = {
    lanes::magnitudes<Lanes32x16>,  lanes::start_levels<Lanes64x8>,   lanes::list_candidates<Lanes64x8>,
    lanes::bucket_ends<Lanes32x16>, lanes::extended_codes<Lanes64x8>, lanes::best_key<Lanes64x8>};

} // namespace vorn::rabitq::rescale
