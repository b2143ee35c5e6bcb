// Scalar stages of the rescale search: the reference the vector stages are compared with. The grid
// product and num are summed strictly in sequence, so this level is exact for any input the caller
// hands it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "rabitq/float_convert.hpp"
#include "rabitq/rescale_kernels.hpp"

namespace vorn::rabitq::rescale {

namespace {

// See StartLevels::longest_run. A NaN comes out for a NaN magnitude.
double longest_run_bound(float a, std::int32_t level, double t_end, double top) {
    const double level_f64 = static_cast<double>(level);
    const double by_code = top - level_f64 > 1.0 ? top - level_f64 : 1.0;
    const double by_end = static_cast<double>(a) * t_end - level_f64 + 1.0;
    return by_end < by_code ? by_end : by_code;
}

float magnitudes_scalar(const float* r, std::size_t n, float norm, float* a) {
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = std::fabs(r[i]) / norm;
        largest = a[i] > largest ? a[i] : largest;
    }
    return largest;
}

StartLevels start_levels_scalar(const float* a, std::size_t n, const SearchRange& range,
                                std::int32_t* levels) {
    StartLevels out{0, 0.0, 0.0, 0.0, std::numeric_limits<float>::infinity(), true, 0};
    const double top = static_cast<double>(range.max_code);
    double longest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = a[i];
        out.plain = out.plain && std::isfinite(x) && x >= 0.0f;
        levels[i] = detail::truncate_to_i32(static_cast<double>(x) * range.t_start + 1e-5);
        out.level_products += std::int64_t{levels[i]} * (std::int64_t{levels[i]} + 1);
        out.grid_dot = out.grid_dot + (static_cast<double>(levels[i]) + 0.5) * static_cast<double>(x);
        out.magnitude_sum += static_cast<double>(x);
        out.magnitude_sq_sum += static_cast<double>(x) * static_cast<double>(x);
        if (x > 0.0f && x < out.min_positive) {
            out.min_positive = x;
        }
        const double run = longest_run_bound(x, levels[i], range.t_end, top);
        longest = run > longest ? run : longest;
    }
    out.longest_run = static_cast<std::size_t>(std::min(longest, 1e9)); // NaN bounds are ignored above
    return out;
}

std::size_t list_candidates_scalar(const float* a, const std::int32_t* levels, std::size_t n,
                                   const SearchRange& range, std::size_t, ScaleKeyFormat format,
                                   std::uint64_t* keys) {
    const double t_end = range.t_end;
    const std::int32_t max_code = range.max_code;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a[i] > 0.0f)) {
            continue;
        }
        const double magnitude = static_cast<double>(a[i]);
        for (std::int32_t k = levels[i] + 1;; ++k) {
            const double t = static_cast<double>(k) / magnitude;
            if (!(t < t_end)) {
                break; // the scales of one index increase with k
            }
            keys[count++] = scale_key(t, i, format);
            if (k >= max_code) {
                break;
            }
        }
    }
    return count;
}

std::uint32_t bucket_ends_scalar(std::uint32_t* counts, std::size_t buckets) {
    std::uint32_t fullest = 0;
    std::uint32_t running = 0; // in a register: a sum through memory would wait on each store
    for (std::size_t b = 0; b < buckets; ++b) {
        fullest = counts[b] > fullest ? counts[b] : fullest;
        running += counts[b];
        counts[b] = running;
    }
    return fullest;
}

void extended_codes_scalar(const float* a, const float* r, std::size_t n, double t, std::int32_t max_code,
                           std::uint16_t* codes) {
    const double top = static_cast<double>(max_code);
    for (std::size_t i = 0; i < n; ++i) {
        double x = static_cast<double>(a[i]) * t + 1e-5;
        x = x > 0.0 ? x : 0.0; // NaN too
        x = x < top ? x : top;
        const auto level = static_cast<std::uint16_t>(static_cast<std::int32_t>(x));
        // level <= max_code, an all-ones mask, so max_code - level is an exclusive or.
        codes[i] = level ^ static_cast<std::uint16_t>(r[i] < 0.0f ? max_code : 0);
    }
}

std::uint64_t best_key_scalar(const std::uint64_t* keys, const float* magnitudes, std::size_t count,
                              unsigned window, ScaleKeyFormat format, double grid_dot, double den_start,
                              double* workspace) {
    // Each candidate's magnitude, doubled level and position go to its place in sorted order.
    double* sorted_a = workspace;
    double* sorted_c2 = sorted_a + count;
    double* sorted_from = sorted_c2 + count; // exact as a double
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint64_t key = keys[p];
        std::size_t place = p;
        for (std::size_t s = 1; s <= window; ++s) {
            place += keys[p + s] < key ? 1 : 0;
            place -= keys[p - s] > key ? 1 : 0;
        }
        const double magnitude = static_cast<double>(magnitudes[p]);
        // t * a is the level within far less than 0.5, so rounding recovers it exactly.
        const double level = std::nearbyint(key_scale(key, format) * magnitude);
        sorted_a[place] = magnitude;
        sorted_c2[place] = level + level;
        sorted_from[place] = static_cast<double>(p);
    }
    double num = grid_dot;
    double den = den_start;
    double best_ip = 0.0;
    std::size_t best = count;
    for (std::size_t k = 0; k < count; ++k) {
        den = den + sorted_c2[k];
        num = num + sorted_a[k];
        const double ip = num / std::sqrt(den);
        if (ip > best_ip) { // on a tie the earlier candidate stays
            best_ip = ip;
            best = k;
        }
    }
    return best < count ? keys[static_cast<std::size_t>(sorted_from[best])] : kNoKey;
}

} // namespace

std::uint64_t smallest_key_holding(const std::uint64_t* keys, const double* ip, std::size_t first,
                                   std::size_t count, unsigned window, double best) {
    std::uint64_t winner = keys[first];
    const std::size_t last = first + window < count ? first + window : count - 1;
    for (std::size_t p = first + 1; p <= last; ++p) {
        winner = ip[p] == best && keys[p] < winner ? keys[p] : winner;
    }
    return winner;
}

const RescaleKernels scalar_rescale_kernels = {magnitudes_scalar,      start_levels_scalar,
                                               list_candidates_scalar, bucket_ends_scalar,
                                               extended_codes_scalar,  best_key_scalar};

} // namespace vorn::rabitq::rescale
