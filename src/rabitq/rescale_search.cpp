#include "rabitq/rescale_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <vector>

#include "rabitq/float_convert.hpp"

namespace vorn::rabitq {

namespace detail {

bool pops_after(const RescaleCandidate& lhs, const RescaleCandidate& rhs) {
    const std::strong_ordering by_t = std::strong_order(lhs.t, rhs.t);
    if (by_t != 0) {
        return by_t > 0;
    }
    return lhs.index > rhs.index;
}

} // namespace detail

namespace {

// Start of the search range as a fraction of its end, by min(ex_bits, 8).
constexpr std::array<double, 9> kStartFraction = {0.0, 0.15, 0.20, 0.52, 0.59, 0.71, 0.75, 0.77, 0.81};

} // namespace

double best_rescale_factor(std::span<const float> a, std::size_t ex_bits) {
    const std::size_t n = a.size();
    if (n == 0) {
        return 1.0;
    }
    float max_a = 0.0f;
    for (const float x : a) {
        max_a = std::fmax(max_a, x); // ignores NaN
    }
    if (max_a <= 0x1p-52f) {
        return 1.0;
    }

    const std::int32_t max_code = detail::max_code_for(ex_bits);
    // (2^ex_bits + 9) as an unsigned 32-bit integer, converted exactly.
    const std::uint32_t range_top = static_cast<std::uint32_t>(max_code) + 10u;
    const double t_end = static_cast<double>(range_top) / static_cast<double>(max_a);
    const double t_start = t_end * kStartFraction[std::min<std::size_t>(ex_bits, 8)];

    // Levels start at floor(a * t_start) and are not clamped to max_code during the search. They stay
    // far inside the int32 range (at most about 2^16 + 10); products of two levels are formed in 64
    // bits, which equals the 32-bit product wherever that does not overflow.
    std::vector<std::int32_t> cur(n);
    for (std::size_t i = 0; i < n; ++i) {
        cur[i] = detail::truncate_to_i32(static_cast<double>(a[i]) * t_start + 1e-5);
    }
    // den = |levels + 0.5|^2 and num = <levels + 0.5, a>, kept up to date as levels step.
    double den = static_cast<double>(n) * 0.25;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = cur[i];
        den = den + static_cast<double>(c * (c + 1));
    }
    double num = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        num = num + (static_cast<double>(cur[i]) + 0.5) * static_cast<double>(a[i]);
    }

    // Every scale at which some level steps up, in the order a priority queue of (t, index) would
    // release them. Each index's scales increase strictly with its level, and the queue holds one
    // candidate per index at a time, so the queue's pop order is exactly this list sorted by
    // (t, index); sorting it once is cheaper than a heap operation per step. Only scales below t_end
    // are listed: the queue would drop the others unused.
    std::vector<detail::RescaleCandidate> candidates;
    candidates.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a[i] > 0.0f)) {
            continue;
        }
        const double magnitude = static_cast<double>(a[i]);
        for (std::int64_t level = cur[i];; ++level) {
            const double t = static_cast<double>(level + 1) / magnitude;
            if (t >= t_end) {
                break;
            }
            candidates.push_back({t, i});
            if (level + 1 >= max_code) { // the level this step reaches is the top one
                break;
            }
        }
    }
    // The scales are positive and finite, where IEEE total order is the order of the bit patterns.
    std::sort(candidates.begin(), candidates.end(),
              [](const detail::RescaleCandidate& x, const detail::RescaleCandidate& y) {
                  const auto tx = std::bit_cast<std::uint64_t>(x.t);
                  const auto ty = std::bit_cast<std::uint64_t>(y.t);
                  return tx != ty ? tx < ty : x.index < y.index;
              });

    double best_ip = 0.0;
    double best_t = t_start;
    for (const detail::RescaleCandidate& candidate : candidates) {
        const std::size_t i = candidate.index;
        cur[i] += 1;
        const std::int64_t c = cur[i];
        den = den + static_cast<double>(c + c);
        num = num + static_cast<double>(a[i]);
        const double ip = num / std::sqrt(den);
        if (ip > best_ip) { // on a tie the earlier scale stays
            best_ip = ip;
            best_t = candidate.t;
        }
    }
    return best_t > 0.0 ? best_t : std::fmax(t_start, 0x1p-52);
}

} // namespace vorn::rabitq
