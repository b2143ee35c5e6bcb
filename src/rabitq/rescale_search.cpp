#include "rabitq/rescale_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "rabitq/float_convert.hpp"
#include "rabitq/rescale_kernels.hpp"
#include "rabitq/scratch_buffer.hpp"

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

// Levels stay below 2^17, so den stays below n * 2^35; up to this many magnitudes it is below 2^51 and
// every partial sum of it (a multiple of 0.25) is exact.
constexpr std::size_t kMaxKeyedMagnitudes = std::size_t{1} << 16;

// Buffers of the search, kept per thread so that quantizing many vectors allocates only while the
// largest input seen so far grows. A search looks its thread's buffers up once and hands them down: in
// a shared library every access to a thread_local can be a call into the dynamic loader.
struct SearchScratch {
    std::vector<std::int32_t> levels;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> bucketed_keys;
    std::vector<float> bucketed_magnitudes;
    std::vector<std::uint32_t> bucket_start;
    std::vector<double> workspace;
    std::vector<detail::RescaleCandidate> listed;
    std::vector<detail::RescaleCandidate> sorted;
};

// Not inlined, so that the compiler keeps the returned address instead of recomputing the
// thread_local's address (a dynamic loader call) at every use.
[[gnu::noinline]] SearchScratch& thread_search_scratch() {
    thread_local SearchScratch scratch;
    return scratch;
}

using rescale::SearchRange;

// The largest element, NaN ignored, from 0.0. Four running maxima shorten the chain of dependent
// comparisons; the maximum does not depend on the order (a zero result returns early, whatever its sign).
float largest_magnitude(std::span<const float> a) {
    std::array<float, 4> lane_max{};
    std::size_t i = 0;
    for (; i + 4 <= a.size(); i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            lane_max[lane] = a[i + lane] > lane_max[lane] ? a[i + lane] : lane_max[lane];
        }
    }
    for (; i < a.size(); ++i) {
        lane_max[0] = a[i] > lane_max[0] ? a[i] : lane_max[0];
    }
    const float low = lane_max[1] > lane_max[0] ? lane_max[1] : lane_max[0];
    const float high = lane_max[3] > lane_max[2] ? lane_max[3] : lane_max[2];
    return high > low ? high : low;
}

// The search's answer: the best scale, or a positive stand-in when none was positive.
double chosen_scale(double best_t, const SearchRange& range) {
    return best_t > 0.0 ? best_t : std::fmax(range.t_start, 0x1p-52);
}

// ---- Keyed search: every candidate one 64-bit key, sorted once.

// The candidates in order but for neighbours at most `window` places apart, each with its magnitude,
// between sentinel keys (see RescaleKernels::best_key).
struct BucketedKeys {
    const std::uint64_t* keys;
    const float* magnitudes;
    unsigned window;
};

// Puts `count` distinct keys below `limit` nearly in order. The keys spread over [0, limit) with a
// density that changes at most fourfold, so they are scattered into about one bucket per key by their
// top bits, which keeps the order between buckets; keys that share a bucket stay within the fullest
// bucket's size of each other. Inputs with many equal scales can fill one bucket with many keys; they
// are sorted by comparisons instead.
BucketedKeys bucket_keys(SearchScratch& scratch, const rescale::RescaleKernels& kernels, std::uint64_t* keys,
                         std::size_t count, std::uint64_t limit, std::span<const float> a,
                         rescale::ScaleKeyFormat format) {
    const std::size_t padded = count + 2 * rescale::kSentinels;
    std::uint64_t* out = detail::at_least(scratch.bucketed_keys, padded) + rescale::kSentinels;
    float* magnitudes = detail::at_least(scratch.bucketed_magnitudes, padded) + rescale::kSentinels;
    std::fill(out - rescale::kSentinels, out, 0);
    std::fill(out + count, out + count + rescale::kSentinels, rescale::kNoKey);
    auto place = [&](std::size_t at, std::uint64_t key) {
        out[at] = key;
        magnitudes[at] = a[rescale::key_index(key, format)];
    };

    // Between count and 2 * count buckets.
    const int shift = std::max(static_cast<int>(std::bit_width(limit > 0 ? limit - 1 : 0)) -
                                   static_cast<int>(std::bit_width(count)),
                               0);
    const std::size_t buckets = count < 2 ? 0 : static_cast<std::size_t>((limit - 1) >> shift) + 1;
    std::uint32_t* start = detail::at_least(scratch.bucket_start, buckets + 1);
    std::fill(start, start + buckets + 1, 0u);
    for (std::size_t k = 0; k < count && buckets > 0; ++k) {
        ++start[(keys[k] >> shift) + 1];
    }
    const std::uint32_t fullest = buckets > 0 ? kernels.bucket_ends(start + 1, buckets) : 0;
    if (count < 2 || fullest > rescale::kMaxBucketWindow + 1) {
        std::sort(keys, keys + count);
        for (std::size_t k = 0; k < count; ++k) {
            place(k, keys[k]);
        }
        return {out, magnitudes, 0};
    }
    // Afterwards start[b] is where bucket b ends.
    for (std::size_t k = 0; k < count; ++k) {
        place(start[keys[k] >> shift]++, keys[k]);
    }
    return {out, magnitudes, fullest - 1};
}

double sequential_grid_dot(std::span<const float> a, std::span<const std::int32_t> levels) {
    double num = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        num = num + (static_cast<double>(levels[i]) + 0.5) * static_cast<double>(a[i]);
    }
    return num;
}

// True when no partial sum of num can round, so that prefix sums in any grouping give the sequential
// values. Every addend, (level + 0.5) * a[i] (exact: at most 19 + 24 significant bits) or a[i], is a
// multiple of q = half the float ulp of the smallest positive magnitude; so is every partial sum. All
// addends are >= 0, so every partial sum is at most the final num, and a level never passes
// a[i] * t_end + 1, which bounds it by t_end * sum(a^2) + 1.5 * sum(a). Below 2^53 q all are exact.
bool num_prefixes_exact(const rescale::StartLevels& start, double t_end) {
    if (!(start.min_positive < std::numeric_limits<float>::infinity())) {
        return true; // no positive magnitude, no candidates
    }
    const int exponent_field =
        std::max(static_cast<int>(std::bit_cast<std::uint32_t>(start.min_positive) >> 23), 1);
    // 2^53 q = 2^(exponent_field - 151 + 53), built directly from its exponent.
    const double limit = std::bit_cast<double>(static_cast<std::uint64_t>(exponent_field - 98 + 1023) << 52);
    const double bound = (t_end * start.magnitude_sq_sum + 1.5 * start.magnitude_sum) * (1.0 + 0x1p-20);
    return bound < limit;
}

// The scale of the best candidate, or t_start when none improves on 0. Nothing when the keys of this
// input do not fit or a magnitude is negative or not finite: the caller then runs the general search.
std::optional<double> keyed_search(SearchScratch& scratch, const rescale::RescaleKernels& kernels,
                                   std::span<const float> a, const SearchRange& range) {
    const std::size_t n = a.size();
    if (n > kMaxKeyedMagnitudes) {
        return std::nullopt;
    }
    // Every candidate scale is above t_start * (1 - 2^-52) (a level starts below a * t_start + 1), so
    // this base lies at or below all of them, and every one lies below t_end.
    const rescale::ScaleKeyFormat format{std::bit_cast<std::uint64_t>(range.t_start * (1.0 - 0x1p-50)),
                                         static_cast<unsigned>(std::bit_width(n - 1))};
    const std::uint64_t spread = std::bit_cast<std::uint64_t>(range.t_end) - format.base_bits;
    if (format.index_bits > 0 && (spread >> (64 - format.index_bits)) != 0) {
        return std::nullopt;
    }

    std::int32_t* levels = detail::at_least(scratch.levels, n);
    const rescale::StartLevels start = kernels.start_levels(a.data(), n, range, levels);
    if (!start.plain) {
        return std::nullopt;
    }

    // Index i offers at most a[i] * (t_end - t_start) + 1 candidates.
    const double listed_bound =
        (range.t_end - range.t_start) * start.magnitude_sum * (1.0 + 0x1p-20) + static_cast<double>(n) + 1.0;
    const std::size_t capacity = static_cast<std::size_t>(listed_bound) + 8;
    std::uint64_t* keys = detail::at_least(scratch.keys, capacity);
    const std::size_t count =
        kernels.list_candidates(a.data(), levels, n, range, start.longest_run, format, keys);
    const BucketedKeys bucketed =
        bucket_keys(scratch, kernels, keys, count, spread << format.index_bits, a, format);

    // den = n / 4 + sum of level * (level + 1): a multiple of 0.25 far below 2^51, exact in any order.
    const double den_start = static_cast<double>(n) * 0.25 + static_cast<double>(start.level_products);
    const bool exact = num_prefixes_exact(start, range.t_end);
    const rescale::RescaleKernels& evaluation = exact ? kernels : rescale::scalar_rescale_kernels;
    const double grid_dot = exact ? start.grid_dot : sequential_grid_dot(a, {levels, n});
    double* workspace = detail::at_least(scratch.workspace, 3 * (count + 2 * rescale::kSentinels));
    const std::uint64_t best = evaluation.best_key(bucketed.keys, bucketed.magnitudes, count, bucketed.window,
                                                   format, grid_dot, den_start, workspace);
    return best != rescale::kNoKey ? rescale::key_scale(best, format) : range.t_start;
}

// ---- General search, for inputs with non-finite or negative magnitudes or too many dimensions for a
// key: candidates as (t, index) pairs sorted by the queue's own order.

std::span<const detail::RescaleCandidate> list_pairs(SearchScratch& scratch, std::span<const float> a,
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
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a[i] > 0.0f)) {
            continue;
        }
        const double magnitude = static_cast<double>(a[i]);
        const std::int64_t last = last_level(i);
        for (std::int64_t level = levels[i]; level <= last; ++level) {
            const double t = static_cast<double>(level + 1) / magnitude;
            listed[count] = {t, i};
            count += t < t_end ? 1 : 0;
        }
    }
    return {listed.data(), count};
}

double general_search(SearchScratch& scratch, std::span<const float> a, const SearchRange& range) {
    const std::size_t n = a.size();
    std::vector<std::int32_t>& cur = scratch.levels;
    if (cur.size() < n) {
        cur.resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        cur[i] = detail::truncate_to_i32(static_cast<double>(a[i]) * range.t_start + 1e-5);
    }
    // Levels stay far inside the int32 range; products of two levels are formed in 64 bits, which
    // equals the 32-bit product wherever that does not overflow.
    double den = static_cast<double>(n) * 0.25;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = cur[i];
        den = den + static_cast<double>(c * (c + 1));
    }
    double num = sequential_grid_dot(a, {cur.data(), n});

    const std::span<const detail::RescaleCandidate> listed =
        list_pairs(scratch, a, {cur.data(), n}, range.t_end, range.max_code);
    std::vector<detail::RescaleCandidate>& sorted = scratch.sorted;
    sorted.assign(listed.begin(), listed.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& x, const auto& y) { return detail::pops_after(y, x); });

    double best_ip = 0.0;
    double best_t = range.t_start;
    for (const detail::RescaleCandidate& candidate : sorted) {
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
    return best_t;
}

} // namespace

namespace detail {

double best_rescale_factor_with(const rescale::RescaleKernels& kernels, std::span<const float> a,
                                std::size_t ex_bits, float largest) {
    if (a.empty() || largest <= 0x1p-52f) {
        return 1.0;
    }
    SearchRange range{};
    range.max_code = max_code_for(ex_bits);
    // (2^ex_bits + 9) as an unsigned 32-bit integer, converted exactly.
    const std::uint32_t range_top = static_cast<std::uint32_t>(range.max_code) + 10u;
    range.t_end = static_cast<double>(range_top) / static_cast<double>(largest);
    range.t_start = range.t_end * kStartFraction[std::min<std::size_t>(ex_bits, 8)];

    SearchScratch& buffers = thread_search_scratch();
    const std::optional<double> keyed = keyed_search(buffers, kernels, a, range);
    return chosen_scale(keyed ? *keyed : general_search(buffers, a, range), range);
}

double best_rescale_factor_with(const rescale::RescaleKernels& kernels, std::span<const float> a,
                                std::size_t ex_bits) {
    return best_rescale_factor_with(kernels, a, ex_bits, largest_magnitude(a));
}

} // namespace detail

double best_rescale_factor(std::span<const float> a, std::size_t ex_bits) {
    return detail::best_rescale_factor_with(rescale::rescale_kernels.active(), a, ex_bits);
}

double best_rescale_factor(std::span<const float> a, std::size_t ex_bits, float largest) {
    return detail::best_rescale_factor_with(rescale::rescale_kernels.active(), a, ex_bits, largest);
}

} // namespace vorn::rabitq
