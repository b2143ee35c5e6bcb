// The rescale-search stages of the vector levels (rescale_kernels.hpp says what each computes), written
// once over lane types that each ISA file defines:
//   - V, 32-bit lanes: magnitudes with one float component per lane, bucket_ends with one bucket count.
//
// Tails: each stage runs whole vectors, then at most one partial vector, through the same body: its
// loads and stores take the lane type's `whole` tag or the tail from first_lanes(count), which reads
// zeros in the lanes past the end and writes nothing there. Each stage says what its zero lanes add.
//
// Register variables carry their lane shape: _f32xn holds V::lanes floats, _u32xn as many counts.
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

} // namespace vorn::rabitq::rescale::lanes
