// AVX2 stages of the rescale search (rescale_lanes.hpp): eight floats or counts per vector in the 32-bit
// stages, four doubles in the others. What AVX2 does its own way: masks are vectors with all ones in
// the lanes they select, the listed keys are packed by a permutation looked up per mask (there is no
// compress), and 64-bit comparisons are signed.
#include "common/f32x8_lanes.hpp"
#include "common/f64x4_lanes.hpp"
#include "rabitq/rescale_lanes.hpp"

namespace vorn::rabitq::rescale {

namespace {

// 32-bit lanes: the floats of magnitudes and the bucket counts of bucket_ends.
struct Lanes32x8 : vorn::lanes::F32x8<Lanes32x8> {
    using counts = __m256i;
    static counts load_u32(const std::uint32_t* p, whole) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static counts load_u32(const std::uint32_t* p, tail m) {
        return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), m);
    }
    static void store_u32(std::uint32_t* p, whole, counts v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    static void store_u32(std::uint32_t* p, tail m, counts v) {
        _mm256_maskstore_epi32(reinterpret_cast<int*>(p), m, v);
    }
    static counts zero_u32() { return _mm256_setzero_si256(); }
    static counts add_u32(counts a, counts b) { return _mm256_add_epi32(a, b); }
    static counts max_u32(counts a, counts b) { return _mm256_max_epu32(a, b); }
    static std::uint32_t largest_u32(counts x) {
        __m128i m = _mm_max_epu32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
        m = _mm_max_epu32(m, _mm_unpackhi_epi64(m, m));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_max_epu32(m, _mm_srli_epi64(m, 32))));
    }
    // Running sums within each 128-bit half, then the low half's total added to the high half.
    static counts prefix_sums_u32(counts x) {
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
        const counts low_total = _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(7, 7, 7, 7, 3, 3, 3, 3));
        return _mm256_add_epi32(x, _mm256_blend_epi32(_mm256_setzero_si256(), low_total, 0xf0));
    }
    static counts broadcast_last_u32(counts x) {
        return _mm256_permutevar8x32_epi32(x, _mm256_set1_epi32(7));
    }
};

// For each 4-bit mask, the 32-bit elements that move the selected 64-bit lanes to the front.
struct CompressOrder {
    int elements[16][8];
};
constexpr CompressOrder kCompressOrder = [] {
    CompressOrder order{};
    for (int mask = 0; mask < 16; ++mask) {
        int out = 0;
        for (int lane = 0; lane < 4; ++lane) {
            if (mask & (1 << lane)) {
                order.elements[mask][2 * out] = 2 * lane;
                order.elements[mask][2 * out + 1] = 2 * lane + 1;
                ++out;
            }
        }
    }
    return order;
}();

// 64-bit lanes: the doubles, keys and levels of the other stages.
struct Lanes64x4 : vorn::lanes::F64x4<Lanes64x4> {
    // x ^ y in the lanes where r < 0 (-0.0 is not negative), x elsewhere: compared as floats, which
    // gives the mask in 32-bit elements like x and y.
    static narrow xor_where_negative(const float* r, whole, narrow x, narrow y) {
        return xor_where_negative(_mm_loadu_ps(r), x, y);
    }
    static narrow xor_where_negative(const float* r, const tail& m, narrow x, narrow y) {
        return xor_where_negative(_mm_maskload_ps(r, m.dwords), x, y);
    }
    static narrow xor_where_negative(__m128 r, narrow x, narrow y) {
        const __m128i negative = _mm_castps_si128(_mm_cmplt_ps(r, _mm_setzero_ps()));
        return _mm_xor_si128(x, _mm_and_si128(negative, y));
    }

    // The keys of the listed lanes to keys[0 ..) in lane order, and their number; writes four keys.
    static std::size_t store_listed(std::uint64_t* keys, mask listed, wide key) {
        const unsigned bits = lane_bits(listed);
        const __m256i order =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompressOrder.elements[bits]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys), _mm256_permutevar8x32_epi32(key, order));
        return static_cast<std::size_t>(__builtin_popcount(bits));
    }

    // AVX2 compares signed 64-bit integers; with the top bit flipped, unsigned keys order the same way.
    using ordered_key = __m256i;
    static ordered_key load_ordered_key(const std::uint64_t* p) {
        return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1} << 63)));
    }
    static mask key_less(ordered_key a, ordered_key b) {
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(b, a));
    }

    // Inclusive prefix sums of the four lanes, and the last lane in all four.
    static reg prefix_sums(reg x) {
        const reg zero = _mm256_setzero_pd();
        x = _mm256_add_pd(x,
                          _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 0)), zero, 0b0001));
        return _mm256_add_pd(x, _mm256_permute2f128_pd(x, x, 0x08)); // lanes 2, 3 gain lanes 0, 1
    }
    static reg broadcast_last(reg x) { return _mm256_permute4x64_pd(x, _MM_SHUFFLE(3, 3, 3, 3)); }
};

} // namespace

const RescaleKernels avx2_rescale_kernels = {
    lanes::magnitudes<Lanes32x8>,  lanes::start_levels<Lanes64x4>,   lanes::list_candidates<Lanes64x4>,
    lanes::bucket_ends<Lanes32x8>, lanes::extended_codes<Lanes64x4>, lanes::best_key<Lanes64x4>};

} // namespace vorn::rabitq::rescale
