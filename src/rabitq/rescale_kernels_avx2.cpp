// AVX2 stages of the rescale search. Every stage but best_key is written once in rescale_lanes.hpp over
// the lane types below: eight floats or counts per vector in the 32-bit stages, four doubles in the
// others. best_key, still written out here, takes four candidates per vector (the last partial vector through
// masked loads); the only sums it forms out of sequence are the integer-valued den and, where the caller has
// checked that no partial sum rounds, num (see rescale_kernels.hpp).
#include <immintrin.h>

#include <array>

#include "common/f32x8_lanes.hpp"
#include "common/f64x4_lanes.hpp"
#include "rabitq/rescale_lanes.hpp"

namespace vorn::rabitq::rescale {

namespace {

constexpr std::size_t kLanes = 4;

// Zeros the kSentinels places on either side of `count` values.
void clear_padding(double* values, std::size_t count) {
    static_assert(kSentinels % kLanes == 0);
    for (std::size_t k = 0; k < kSentinels; k += kLanes) {
        _mm256_storeu_pd(values - kSentinels + k, _mm256_setzero_pd());
        _mm256_storeu_pd(values + count + k, _mm256_setzero_pd());
    }
}

// All-ones in each 32-bit element of the lanes below `remaining` (two elements per 64-bit lane).
__m256i lanes_below_i64x4(std::size_t remaining) {
    const long long r = remaining >= kLanes ? kLanes : static_cast<long long>(remaining);
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(r), _mm256_setr_epi64x(0, 1, 2, 3));
}

__m128i lanes_below_i32x4(std::size_t remaining) {
    const int r = remaining >= kLanes ? static_cast<int>(kLanes) : static_cast<int>(remaining);
    return _mm_cmpgt_epi32(_mm_set1_epi32(r), _mm_setr_epi32(0, 1, 2, 3));
}

// Inclusive prefix sums of the four lanes.
__m256d prefix_sums_f64x4(__m256d x) {
    const __m256d zero = _mm256_setzero_pd();
    x = _mm256_add_pd(x, _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 0)), zero, 0b0001));
    return _mm256_add_pd(x, _mm256_permute2f128_pd(x, x, 0x08)); // lanes 2, 3 gain lanes 0, 1
}

__m256d broadcast_last_f64x4(__m256d x) {
    return _mm256_permute4x64_pd(x, _MM_SHUFFLE(3, 3, 3, 3));
}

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
};

std::uint64_t best_key_avx2(const std::uint64_t* keys, const float* magnitudes, std::size_t count,
                            unsigned window, ScaleKeyFormat format, double grid_dot, double den_start,
                            double* workspace) {
    const std::size_t padded = count + 2 * kSentinels;
    double* a_f64 = workspace + kSentinels; // a and 2c of each place, zero where the window reaches past
    double* c2_f64 = a_f64 + padded;        // either end
    clear_padding(a_f64, count);
    clear_padding(c2_f64, count);
    const __m256i base = _mm256_set1_epi64x(static_cast<long long>(format.base_bits));
    const __m128i index_shift = _mm_cvtsi32_si128(static_cast<int>(format.index_bits));
    for (std::size_t p = 0; p < count; p += kLanes) {
        // Places past the end load zeros and store zeros.
        const __m256i key =
            _mm256_maskload_epi64(reinterpret_cast<const long long*>(keys + p), lanes_below_i64x4(count - p));
        const __m256d t = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_srl_epi64(key, index_shift), base));
        const __m256d a = _mm256_cvtps_pd(_mm_maskload_ps(magnitudes + p, lanes_below_i32x4(count - p)));
        // t * a is the level within far less than 0.5.
        const __m256d level =
            _mm256_round_pd(_mm256_mul_pd(t, a), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm256_storeu_pd(a_f64 + p, a);
        _mm256_storeu_pd(c2_f64 + p, _mm256_add_pd(level, level));
    }

    // AVX2 compares signed 64-bit integers; flipping the top bit orders unsigned keys the same way.
    const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1} << 63));
    auto load_key = [&](const std::uint64_t* at) {
        return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), flip);
    };
    // Every place's ip first, with only the running maximum carried from vector to vector; the smallest
    // key holding that maximum in a second pass. (Tracking the best key alongside chains several blends
    // from each vector to the next.)
    double* ip_f64 = c2_f64 + padded;
    __m256d num_f64x4 = _mm256_set1_pd(grid_dot); // prefix sums in place order, last lane carried over
    __m256d den_f64x4 = _mm256_set1_pd(den_start);
    __m256d largest_f64x4 = _mm256_setzero_pd();
    for (std::size_t p = 0; p < count; p += kLanes) {
        const __m256d lanes = _mm256_castsi256_pd(lanes_below_i64x4(count - p));
        const __m256i key = load_key(keys + p);
        num_f64x4 =
            _mm256_add_pd(broadcast_last_f64x4(num_f64x4), prefix_sums_f64x4(_mm256_loadu_pd(a_f64 + p)));
        den_f64x4 =
            _mm256_add_pd(broadcast_last_f64x4(den_f64x4), prefix_sums_f64x4(_mm256_loadu_pd(c2_f64 + p)));
        // The neighbours that sort the other way round: smaller keys after, larger keys before. Keys of
        // one bucket are adjacent, so pairs two or more places apart need a bucket of three or more
        // keys; such a distance is skipped when no lane has one.
        __m256d num_fix = _mm256_setzero_pd();
        __m256d den_fix = _mm256_setzero_pd();
        for (std::size_t s = 1; s <= window; ++s) {
            const __m256d after = _mm256_castsi256_pd(_mm256_cmpgt_epi64(key, load_key(keys + p + s)));
            const __m256d before = _mm256_castsi256_pd(_mm256_cmpgt_epi64(load_key(keys + p - s), key));
            if (s > 1 && _mm256_testz_pd(_mm256_or_pd(after, before), _mm256_or_pd(after, before))) {
                continue;
            }
            num_fix = _mm256_add_pd(num_fix, _mm256_and_pd(after, _mm256_loadu_pd(a_f64 + p + s)));
            den_fix = _mm256_add_pd(den_fix, _mm256_and_pd(after, _mm256_loadu_pd(c2_f64 + p + s)));
            num_fix = _mm256_sub_pd(num_fix, _mm256_and_pd(before, _mm256_loadu_pd(a_f64 + p - s)));
            den_fix = _mm256_sub_pd(den_fix, _mm256_and_pd(before, _mm256_loadu_pd(c2_f64 + p - s)));
        }
        // Places past the end get ip 0, which never wins.
        const __m256d ip =
            _mm256_and_pd(lanes, _mm256_div_pd(_mm256_add_pd(num_f64x4, num_fix),
                                               _mm256_sqrt_pd(_mm256_add_pd(den_f64x4, den_fix))));
        _mm256_storeu_pd(ip_f64 + p, ip);
        largest_f64x4 = _mm256_max_pd(ip, largest_f64x4); // the second operand for a NaN ip
    }
    alignas(32) std::array<double, kLanes> largest{};
    _mm256_store_pd(largest.data(), largest_f64x4);
    double best = 0.0;
    for (const double lane : largest) {
        best = lane > best ? lane : best;
    }
    if (!(best > 0.0)) {
        return kNoKey;
    }
    // The first place holding the maximum.
    const __m256d best_f64x4 = _mm256_set1_pd(best);
    std::size_t first = 0;
    for (;; first += kLanes) {
        const int holders =
            _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(ip_f64 + first), best_f64x4, _CMP_EQ_OQ));
        if (holders != 0) {
            first += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(holders)));
            break;
        }
    }
    return smallest_key_holding(keys, ip_f64, first, count, window, best);
}

} // namespace

const RescaleKernels avx2_rescale_kernels = {
    lanes::magnitudes<Lanes32x8>,  lanes::start_levels<Lanes64x4>,   lanes::list_candidates<Lanes64x4>,
    lanes::bucket_ends<Lanes32x8>, lanes::extended_codes<Lanes64x4>, best_key_avx2};

} // namespace vorn::rabitq::rescale
