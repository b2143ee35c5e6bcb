// The rescale-search stages of the vector levels (rescale_kernels.hpp says what each computes), written
// once over two lane types that each ISA file defines:
//   - V, 32-bit lanes: magnitudes with one float component per lane, bucket_ends with one bucket count;
//   - D, 64-bit lanes: start_levels, list_candidates and extended_codes with one dimension per lane,
//     best_key with one candidate place per lane. The search computes in doubles; a dimension's 32-bit
//     level, its 16-bit code and its 64-bit key or integer sum sit in the same lane of a narrower or an
//     integer register.
// Products and quotients round one by one as in the scalar stages. The only sums formed out of
// sequence (lane by lane and then across the lanes, or as prefix sums) are the integer-valued ones (the
// level products, den), the ones that only bound (magnitude_sum, magnitude_sq_sum) and, where the
// caller has checked that no partial sum rounds, num and the grid product.
//
// Tails: each stage runs whole vectors, then at most one partial vector, through the same body: its
// loads and stores take the lane type's `whole` tag or the tail from first_lanes(count), which reads
// zeros in the lanes past the end and writes nothing there. Each stage says what its zero lanes add.
//
// Register variables carry their lane shape: _f32xn holds V::lanes floats, _u32xn as many counts,
// _f64xn D::lanes doubles, and _u64xn and _i32xn the 64-bit integers and 32-bit levels of those lanes.
//
// Included only by the ISA files. Everything here is a template over lane types that each file defines
// in an anonymous namespace, so every instantiation stays local to its file and no code compiled with
// wider target flags can be picked by the linker for the baseline build. For the same reason nothing
// here calls into the standard library (builtins only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rabitq/rescale_kernels.hpp"

namespace vorn::rabitq::rescale::lanes {

// body(i, lanes) for the vectors of L::lanes elements that start at i = 0, L::lanes, ... below n; lanes
// is L::whole for whole vectors and the tail of the last partial one.
template <class L, class Body>
void for_each_vector(std::size_t n, Body&& body) {
    std::size_t i = 0;
    for (; i + L::lanes <= n; i += L::lanes) {
        body(i, typename L::whole{});
    }
    if (i < n) {
        body(i, L::first_lanes(n - i));
    }
}

template <class V>
float magnitudes(const float* r, std::size_t n, float norm, float* a) {
    using reg = typename V::reg;
    const reg divisor_f32xn = V::set1(norm);
    reg largest_f32xn = V::set1(0.0f);
    for_each_vector<V>(n, [&](std::size_t i, auto lanes) {
        // Lanes past the end divide zero: 0 or NaN, neither of which changes the maximum.
        const reg a_f32xn = V::div(V::abs(V::load(r + i, lanes)), divisor_f32xn);
        V::store(a + i, lanes, a_f32xn);
        largest_f32xn = V::max(a_f32xn, largest_f32xn); // the second operand for a NaN a
    });
    return V::largest_lane(largest_f32xn); // lanes start at 0.0 and never take a NaN
}

template <class D>
StartLevels start_levels(const float* a, std::size_t n, const SearchRange& range, std::int32_t* levels) {
    using reg = typename D::reg;
    using wide = typename D::wide;
    using narrow = typename D::narrow;
    const reg start_f64xn = D::set1(range.t_start);
    const reg end_f64xn = D::set1(range.t_end);
    const reg top_f64xn = D::set1(static_cast<double>(range.max_code));
    const reg one_f64xn = D::set1(1.0);
    const reg bias_f64xn = D::set1(1e-5);
    const reg half_f64xn = D::set1(0.5);
    const reg zero_f64xn = D::set1(0.0);
    const reg inf_f64xn = D::set1(__builtin_inf());
    const wide one_u64xn = D::set1_u64(1);
    constexpr unsigned all_lanes = (1u << D::lanes) - 1;
    wide products_u64xn = D::set1_u64(0);
    reg grid_f64xn = zero_f64xn;
    reg sum_f64xn = zero_f64xn;
    reg sq_sum_f64xn = zero_f64xn;
    reg least_f64xn = inf_f64xn;
    reg longest_f64xn = zero_f64xn;
    unsigned plain = all_lanes;
    // Lanes past the end hold a = 0: level 0, nothing added to any sum, a run bound of 1.
    for_each_vector<D>(n, [&](std::size_t i, auto lanes) {
        const reg a_f64xn = D::load_f32(a + i, lanes);
        plain &= D::lane_bits(D::both(D::ge(a_f64xn, zero_f64xn), D::lt(a_f64xn, inf_f64xn)));
        const narrow level_i32xn = D::truncate_i32(D::add(D::mul(a_f64xn, start_f64xn), bias_f64xn));
        D::store_i32(levels + i, lanes, level_i32xn);
        const wide level_u64xn = D::widen_i32(level_i32xn);
        products_u64xn =
            D::add_u64(products_u64xn, D::mul_i32(level_u64xn, D::add_u64(level_u64xn, one_u64xn)));
        const reg level_f64xn = D::convert_i32(level_i32xn);
        grid_f64xn = D::add(grid_f64xn, D::mul(D::add(level_f64xn, half_f64xn), a_f64xn));
        sum_f64xn = D::add(sum_f64xn, a_f64xn);
        sq_sum_f64xn = D::add(sq_sum_f64xn, D::mul(a_f64xn, a_f64xn));
        least_f64xn = D::min_where(D::gt(a_f64xn, zero_f64xn), least_f64xn, a_f64xn);
        // See StartLevels::longest_run.
        const reg by_code_f64xn = D::max(D::sub(top_f64xn, level_f64xn), one_f64xn);
        const reg by_end_f64xn = D::add(D::sub(D::mul(a_f64xn, end_f64xn), level_f64xn), one_f64xn);
        longest_f64xn = D::max(D::min(by_end_f64xn, by_code_f64xn), longest_f64xn);
    });
    // No lane of least or longest takes a NaN: min_where only takes positive magnitudes, and a NaN bound
    // by the end (a NaN magnitude) gives way to the bound by the code range.
    StartLevels out{};
    out.level_products = static_cast<std::int64_t>(D::sum_u64_lanes(products_u64xn));
    out.grid_dot = D::sum_lanes(grid_f64xn);
    out.magnitude_sum = D::sum_lanes(sum_f64xn);
    out.magnitude_sq_sum = D::sum_lanes(sq_sum_f64xn);
    out.min_positive = static_cast<float>(D::least_lane(least_f64xn));
    out.plain = plain == all_lanes;
    const double run = D::largest_lane(longest_f64xn);
    out.longest_run = static_cast<std::size_t>(run < 1e9 ? run : 1e9);
    return out;
}

template <class D>
std::size_t list_candidates(const float* a, const std::int32_t* levels, std::size_t n,
                            const SearchRange& range, std::size_t longest_run, ScaleKeyFormat format,
                            std::uint64_t* keys) {
    using reg = typename D::reg;
    using mask = typename D::mask;
    using wide = typename D::wide;
    const reg end_f64xn = D::set1(range.t_end);
    const reg top_f64xn = D::set1(static_cast<double>(range.max_code));
    const reg one_f64xn = D::set1(1.0);
    const reg zero_f64xn = D::set1(0.0);
    const wide base_u64xn = D::set1_u64(format.base_bits);
    std::size_t count = 0;
    for_each_vector<D>(n, [&](std::size_t i, auto lanes) {
        const reg a_f64xn = D::load_f32(a + i, lanes);
        const wide index_u64xn = D::add_u64(D::set1_u64(i), D::lane_indices());
        reg level_f64xn = D::add(D::convert_i32(D::load_i32(levels + i, lanes)), one_f64xn);
        // Lanes past the end hold a = 0 and never list anything.
        const mask positive = D::gt(a_f64xn, zero_f64xn);
        // Every vector makes the same number of steps, the longest run any index can have, so that the
        // end of the loop is predictable. Each step's lanes follow from its own level, so that no mask
        // waits for the previous step's: a level k past the first is offered while k - 1 < max_code,
        // and since the scales of one index increase with k, t < t_end at this step means it held at
        // every earlier one.
        mask offered = positive;
        for (std::size_t step = 0; step < longest_run; ++step) {
            const reg t_f64xn = D::div(level_f64xn, a_f64xn);
            const mask listed = D::both(offered, D::lt(t_f64xn, end_f64xn));
            const wide key_u64xn =
                D::or_u64(D::shift_left_u64(D::sub_u64(D::bits_of(t_f64xn), base_u64xn), format.index_bits),
                          index_u64xn);
            count += D::store_listed(keys + count, listed, key_u64xn);
            offered = D::both(positive, D::lt(level_f64xn, top_f64xn));
            level_f64xn = D::add(level_f64xn, one_f64xn);
        }
    });
    return count;
}

template <class V>
std::uint32_t bucket_ends(std::uint32_t* counts, std::size_t buckets) {
    using reg = typename V::counts;
    reg carry_u32xn = V::zero_u32(); // the running sum so far, in every lane
    reg fullest_u32xn = V::zero_u32();
    // Lanes past the end add zeros to the running sums, which are not stored there.
    for_each_vector<V>(buckets, [&](std::size_t b, auto lanes) {
        const reg counts_u32xn = V::load_u32(counts + b, lanes);
        fullest_u32xn = V::max_u32(fullest_u32xn, counts_u32xn);
        const reg ends_u32xn = V::add_u32(V::prefix_sums_u32(counts_u32xn), carry_u32xn);
        V::store_u32(counts + b, lanes, ends_u32xn);
        carry_u32xn = V::broadcast_last_u32(ends_u32xn);
    });
    return V::largest_u32(fullest_u32xn);
}

template <class D>
void extended_codes(const float* a, const float* r, std::size_t n, double t, std::int32_t max_code,
                    std::uint16_t* codes) {
    using reg = typename D::reg;
    using narrow = typename D::narrow;
    const reg scale_f64xn = D::set1(t);
    const reg bias_f64xn = D::set1(1e-5);
    const reg top_f64xn = D::set1(static_cast<double>(max_code));
    const reg zero_f64xn = D::set1(0.0);
    const narrow mirror_i32xn = D::set1_i32(max_code);
    for_each_vector<D>(n, [&](std::size_t i, auto lanes) {
        reg x_f64xn = D::add(D::mul(D::load_f32(a + i, lanes), scale_f64xn), bias_f64xn);
        // max gives its second operand for a NaN: NaN and negatives become level 0.
        x_f64xn = D::min(D::max(x_f64xn, zero_f64xn), top_f64xn);
        const narrow level_i32xn = D::truncate_i32(x_f64xn);
        // level <= max_code, an all-ones mask, so max_code - level is an exclusive or.
        D::store_u16(codes + i, lanes, D::xor_where_negative(r + i, lanes, level_i32xn, mirror_i32xn));
    });
}

// Zeros the kSentinels places on either side of `count` values.
template <class D>
void clear_padding(double* values, std::size_t count) {
    static_assert(kSentinels % D::lanes == 0);
    for (std::size_t k = 0; k < kSentinels; k += D::lanes) {
        D::store(values - kSentinels + k, D::set1(0.0));
        D::store(values + count + k, D::set1(0.0));
    }
}

template <class D>
std::uint64_t best_key(const std::uint64_t* keys, const float* magnitudes, std::size_t count, unsigned window,
                       ScaleKeyFormat format, double grid_dot, double den_start, double* workspace) {
    using reg = typename D::reg;
    using mask = typename D::mask;
    using wide = typename D::wide;
    using ordered = typename D::ordered_key;
    const std::size_t padded = count + 2 * kSentinels;
    double* a_f64 = workspace + kSentinels; // a and 2c of each place, zero where the window reaches past
    double* c2_f64 = a_f64 + padded;        // either end
    clear_padding<D>(a_f64, count);
    clear_padding<D>(c2_f64, count);
    const wide base_u64xn = D::set1_u64(format.base_bits);
    // Places past the end load zeros and store zeros (into the padding).
    for_each_vector<D>(count, [&](std::size_t p, auto lanes) {
        const wide key_u64xn = D::load_u64(keys + p, lanes);
        const reg t_f64xn =
            D::from_bits(D::add_u64(D::shift_right_u64(key_u64xn, format.index_bits), base_u64xn));
        const reg a_f64xn = D::load_f32(magnitudes + p, lanes);
        // t * a is the level within far less than 0.5.
        const reg level_f64xn = D::round_nearest(D::mul(t_f64xn, a_f64xn));
        D::store(a_f64 + p, a_f64xn);
        D::store(c2_f64 + p, D::add(level_f64xn, level_f64xn));
    });

    // Every place's ip first, with only the running maximum carried from vector to vector; the smallest
    // key holding that maximum in a second pass. (Tracking the best key alongside chains several mask
    // operations from each vector to the next.)
    double* ip_f64 = c2_f64 + padded;
    reg num_f64xn = D::set1(grid_dot); // prefix sums in place order, last lane carried over
    reg den_f64xn = D::set1(den_start);
    reg largest_f64xn = D::set1(0.0);
    for_each_vector<D>(count, [&](std::size_t p, auto lanes) {
        const ordered key = D::load_ordered_key(keys + p);
        num_f64xn = D::add(D::broadcast_last(num_f64xn), D::prefix_sums(D::load(a_f64 + p)));
        den_f64xn = D::add(D::broadcast_last(den_f64xn), D::prefix_sums(D::load(c2_f64 + p)));
        // The neighbours that sort the other way round: smaller keys after, larger keys before. Keys of
        // one bucket are adjacent, so pairs two or more places apart need a bucket of three or more
        // keys; such a distance is skipped when no lane has one.
        reg num_fix_f64xn = D::set1(0.0);
        reg den_fix_f64xn = D::set1(0.0);
        for (std::size_t s = 1; s <= window; ++s) {
            const mask after = D::key_less(D::load_ordered_key(keys + p + s), key);
            const mask before = D::key_less(key, D::load_ordered_key(keys + p - s));
            if (s > 1 && D::lane_bits(D::either(after, before)) == 0) {
                continue;
            }
            num_fix_f64xn = D::add_where(after, num_fix_f64xn, D::load(a_f64 + p + s));
            den_fix_f64xn = D::add_where(after, den_fix_f64xn, D::load(c2_f64 + p + s));
            num_fix_f64xn = D::sub_where(before, num_fix_f64xn, D::load(a_f64 + p - s));
            den_fix_f64xn = D::sub_where(before, den_fix_f64xn, D::load(c2_f64 + p - s));
        }
        // Places past the end get ip 0, which never wins.
        const reg ip_f64xn = D::zero_outside(
            lanes, D::div(D::add(num_f64xn, num_fix_f64xn), D::sqrt(D::add(den_f64xn, den_fix_f64xn))));
        D::store(ip_f64 + p, ip_f64xn);
        largest_f64xn = D::max(ip_f64xn, largest_f64xn); // the second operand for a NaN ip
    });
    const double best = D::largest_lane(largest_f64xn); // lanes start at 0.0 and never take a NaN
    if (!(best > 0.0)) {
        return kNoKey;
    }
    // The first place holding the maximum.
    const reg best_f64xn = D::set1(best);
    std::size_t first = 0;
    for (;; first += D::lanes) {
        const unsigned holders = D::lane_bits(D::eq(D::load(ip_f64 + first), best_f64xn));
        if (holders != 0) {
            first += static_cast<std::size_t>(__builtin_ctz(holders));
            break;
        }
    }
    return smallest_key_holding(keys, ip_f64, first, count, window, best);
}

} // namespace vorn::rabitq::rescale::lanes
