// The rescale-search stages of the vector levels (rescale_kernels.hpp says what each computes), written
// once over two lane types that each ISA file defines:
//   - V, 32-bit lanes: magnitudes with one float component per lane, bucket_ends with one bucket count;
//   - D, 64-bit lanes: extended_codes with one dimension per lane. It computes in doubles; a
//     dimension's 32-bit level and 16-bit code sit in the same lane of a narrower register.
// Products round one by one as in the scalar stages.
//
// Tails: each stage runs whole vectors, then at most one partial vector, through the same body: its
// loads and stores take the lane type's `whole` tag or the tail from first_lanes(count), which reads
// zeros in the lanes past the end and writes nothing there. Each stage says what its zero lanes add.
//
// Register variables carry their lane shape: _f32xn holds V::lanes floats, _u32xn as many counts,
// _f64xn D::lanes doubles, and _i32xn the 32-bit levels of those lanes.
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

} // namespace vorn::rabitq::rescale::lanes
