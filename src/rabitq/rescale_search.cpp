#include "rabitq/rescale_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <span>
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

// The queue's release order as a "less" for sorting.
bool scale_then_index_less(const detail::RescaleCandidate& x, const detail::RescaleCandidate& y) {
    return detail::pops_after(y, x);
}

// Buffers of the search, kept per thread so that quantizing many vectors allocates only while the
// largest input seen so far grows.
struct SearchScratch {
    std::vector<std::int32_t> levels;
    std::vector<detail::RescaleCandidate> listed;
    std::vector<detail::RescaleCandidate> sorted;
    std::vector<std::size_t> bucket_start;
};

thread_local SearchScratch scratch;

// Sorts a short run in place. No two candidates compare equal: an index never offers the same scale
// twice.
void insertion_sort(detail::RescaleCandidate* first, detail::RescaleCandidate* last) {
    for (detail::RescaleCandidate* i = first + 1; i < last; ++i) {
        const detail::RescaleCandidate moving = *i;
        detail::RescaleCandidate* j = i;
        for (; j > first && scale_then_index_less(moving, *(j - 1)); --j) {
            *j = *(j - 1);
        }
        *j = moving;
    }
}

// Sorts candidates whose scales lie in [t_low, t_high] by (t, index) into `out`. The scales spread
// fairly evenly over that range, so a comparison sort spends most of its time on mispredicted
// branches; instead the candidates are scattered into about one bucket per candidate by a monotone map
// of t (equal scales always share a bucket, and a larger scale never lands in an earlier bucket), and
// each bucket is then sorted on its own. The result is the order a full comparison sort gives.
void sort_by_scale_then_index(std::span<const detail::RescaleCandidate> candidates, double t_low,
                              double t_high, std::vector<detail::RescaleCandidate>& out,
                              std::vector<std::size_t>& bucket_start) {
    const std::size_t count = candidates.size();
    const double width = t_high - t_low;
    if (count < 32 || !(width > 0.0)) {
        out.assign(candidates.begin(), candidates.end());
        std::sort(out.begin(), out.end(), scale_then_index_less);
        return;
    }
    out.resize(count);
    const std::size_t buckets = count;
    const double per_unit = static_cast<double>(buckets) / width;
    auto bucket_of = [&](double t) {
        // t - t_low and the product are monotone in t, and truncation keeps that.
        const auto b = static_cast<std::size_t>((t - t_low) * per_unit);
        return std::min(b, buckets - 1);
    };

    bucket_start.assign(buckets + 1, 0);
    for (const detail::RescaleCandidate& c : candidates) {
        ++bucket_start[bucket_of(c.t) + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) {
        bucket_start[b + 1] += bucket_start[b];
    }
    // Scatter, advancing each bucket's start: afterwards bucket_start[b] is where bucket b ends.
    for (const detail::RescaleCandidate& c : candidates) {
        out[bucket_start[bucket_of(c.t)]++] = c;
    }
    std::size_t first = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t last = bucket_start[b];
        if (last - first > 16) {
            std::sort(out.begin() + first, out.begin() + last, scale_then_index_less);
        } else if (last - first > 1) {
            insertion_sort(out.data() + first, out.data() + last);
        }
        first = last;
    }
}

// Every scale at which some magnitude's level steps up below t_end, in index order and, within an
// index, level order. From its starting level an index always offers its next step; further steps
// follow only while the level stays below max_code. The scales of one index increase strictly, so
// those at or past t_end form a tail: every level up to a bound that surely passes t_end is divided
// out, and a scale is kept by advancing the write position only when it is below t_end, which keeps
// the divisions free of branches that depend on them.
std::span<const detail::RescaleCandidate> list_candidates(std::span<const float> a,
                                                          std::span<const std::int32_t> levels, double t_end,
                                                          std::int32_t max_code) {
    const std::size_t n = a.size();
    auto last_level = [&](std::size_t i) {
        // (level + 1) / a >= t_end once level + 1 > a * t_end + 1, far beyond any rounding. Written so
        // that a NaN product (an infinite magnitude) falls back to max_code - 1 instead of converting.
        const double past_end = static_cast<double>(a[i]) * t_end + 1.0;
        const std::int64_t bound =
            past_end < static_cast<double>(max_code) ? static_cast<std::int64_t>(past_end) : max_code - 1;
        return std::max<std::int64_t>(levels[i], bound);
    };
    std::size_t capacity = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] > 0.0f) {
            capacity += static_cast<std::size_t>(last_level(i) - levels[i] + 1);
        }
    }
    std::vector<detail::RescaleCandidate>& listed = scratch.listed;
    if (listed.size() < capacity) {
        listed.resize(capacity);
    }
    detail::RescaleCandidate* out = listed.data();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a[i] > 0.0f)) {
            continue;
        }
        const double magnitude = static_cast<double>(a[i]);
        const std::int64_t last = last_level(i);
        for (std::int64_t level = levels[i]; level <= last; ++level) {
            const double t = static_cast<double>(level + 1) / magnitude;
            out[count] = {t, i};
            count += t < t_end ? 1 : 0;
        }
    }
    return {out, count};
}

} // namespace

double best_rescale_factor(std::span<const float> a, std::size_t ex_bits) {
    const std::size_t n = a.size();
    if (n == 0) {
        return 1.0;
    }
    float max_a = 0.0f;
    for (const float x : a) {
        max_a = x > max_a ? x : max_a; // ignores NaN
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
    std::vector<std::int32_t>& cur = scratch.levels;
    cur.resize(n);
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

    // The queue of candidate scales holds one candidate per index at a time, and each index's scales
    // increase strictly with its level, so the queue's pop order is exactly the list of all candidates
    // sorted by (t, index); sorting once is cheaper than a heap operation per step.
    const std::span<const detail::RescaleCandidate> candidates = list_candidates(a, cur, t_end, max_code);
    double t_low = t_end;
    double t_high = 0.0;
    for (const detail::RescaleCandidate& c : candidates) {
        t_low = c.t < t_low ? c.t : t_low;
        t_high = c.t > t_high ? c.t : t_high;
    }
    sort_by_scale_then_index(candidates, t_low, t_high, scratch.sorted, scratch.bucket_start);

    double best_ip = 0.0;
    double best_t = t_start;
    for (const detail::RescaleCandidate& candidate : scratch.sorted) {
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
