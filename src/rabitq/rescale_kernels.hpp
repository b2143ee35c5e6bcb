// Per-ISA stages of the rescale search (see rescale_search.hpp for the search itself).
//
// The search visits candidate scales in the order of a priority queue keyed by (t, index). Here every
// candidate is listed once, packed into one 64-bit key that sorts exactly in that order, the keys are
// sorted, and the running cosine is evaluated over the sorted sequence:
//
//   key = (bits(t) - base_bits) << index_bits | index
//
// A candidate scale t is a positive finite double, so its bit pattern orders like t; base_bits is the
// pattern of a double at or below every candidate, and the caller only takes this path when every
// difference fits above the index. Equal scales then order by index, as the queue releases them.
//
// The evaluation keeps two running sums: den (integers and a multiple of 0.25, exact in any order) and
// num, a double sum of magnitudes. The scalar stage adds num strictly in sequence. The vector stages
// form num with prefix sums, which is only the same when no partial sum rounds; the caller checks that
// (every addend is a multiple of a common power of two and the total stays below 2^53 of them) before it
// hands a vector stage the evaluation, and otherwise evaluates with the scalar stage.
//
// The scalar stages (rescale_kernels_scalar.cpp) are the reference; the vector levels' stages are
// written once in rescale_lanes.hpp and instantiated by each ISA's file over its own lane types.
// Interfaces take plain pointers and sizes so that each ISA's file is compiled with its own flags.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/dispatch.hpp"

namespace vorn::rabitq::rescale {

struct ScaleKeyFormat {
    std::uint64_t base_bits; // bit pattern of a positive double at or below every candidate scale
    unsigned index_bits;     // bits of the dimension index, bit_width(n - 1)
};

inline std::uint64_t scale_key(double t, std::uint64_t index, const ScaleKeyFormat& format) {
    return ((std::bit_cast<std::uint64_t>(t) - format.base_bits) << format.index_bits) | index;
}

inline double key_scale(std::uint64_t key, const ScaleKeyFormat& format) {
    return std::bit_cast<double>((key >> format.index_bits) + format.base_bits);
}

inline std::size_t key_index(std::uint64_t key, const ScaleKeyFormat& format) {
    return static_cast<std::size_t>(key & ((std::uint64_t{1} << format.index_bits) - 1));
}

// The search runs over scales t_start <= t < t_end; levels above max_code are not offered.
struct SearchRange {
    double t_start;
    double t_end;
    std::int32_t max_code;
};

// What the search needs to know about the magnitudes and their start levels.
struct StartLevels {
    std::int64_t level_products; // sum of level * (level + 1), exact
    double grid_dot;             // sum of (level + 0.5) * a: in index order at the scalar level, in any
                                 // order at the vector levels (only used where that is exact)
    double magnitude_sum;        // sum of a, any order (bounds only)
    double magnitude_sq_sum;     // sum of a * a, any order (bounds only)
    float min_positive;          // smallest a > 0, +inf when there is none
    bool plain;                  // every a is finite and >= 0
    // No index offers more candidates than this: the largest over i of min(max(1, max_code - level),
    // a * t_end - level + 1), the candidates allowed by the code range and by the end of the search range
    // (its + 1 covers rounding), truncated. Every level computes it alike.
    std::size_t longest_run;
};

inline constexpr unsigned kMaxBucketWindow = 7;
inline constexpr std::size_t kSentinels = 16;

struct RescaleKernels {
    // The normalised magnitudes a[i] = |r[i]| / norm (each a correctly rounded division), and the largest
    // of them from 0.0, NaN ignored.
    float (*magnitudes)(const float* r, std::size_t n, float norm, float* a);

    // levels[i] = truncation of (a[i] * t_start + 1e-5). Only meaningful where `plain` comes back true,
    // which the caller checks first; the levels are then between 0 and 2^17.
    StartLevels (*start_levels)(const float* a, std::size_t n, const SearchRange& range,
                                std::int32_t* levels);

    // Writes the key of every candidate scale below t_end, in no particular order, and returns their
    // number. Index i (with a[i] > 0) offers the levels k = levels[i] + 1, levels[i] + 2, ... with scale
    // t = k / a[i]: the first always, later ones while k <= max_code; `longest_run` is start_levels'.
    // `keys` has room for the count plus 8 (vector stages store whole registers).
    std::size_t (*list_candidates)(const float* a, const std::int32_t* levels, std::size_t n,
                                   const SearchRange& range, std::size_t longest_run, ScaleKeyFormat format,
                                   std::uint64_t* keys);

    // Replaces the bucket sizes counts[0 .. buckets) by their running sums (so counts[b] becomes where
    // bucket b ends) and returns the largest size.
    std::uint32_t (*bucket_ends)(std::uint32_t* counts, std::size_t buckets);

    // The extended code of each component from its normalised magnitude a[i] and value r[i] at scale t:
    // the level, truncation of (a[i] * t + 1e-5) clamped to 0 .. max_code (clamping first, NaN to 0,
    // gives the same integer), mirrored to max_code - level where r[i] < 0 (-0.0 is not negative).
    void (*extended_codes)(const float* a, const float* r, std::size_t n, double t, std::int32_t max_code,
                           std::uint16_t* codes);

    // The evaluation. `keys` are the candidates in order except among neighbours at most `window`
    // (<= kMaxBucketWindow) places apart, readable kSentinels places before (zeros) and after (all ones)
    // the `count` keys; magnitudes[k] is a[i] of keys[k]'s index i. Over the candidates in sorted order:
    // num = grid_dot, den = den_start; for each candidate (t, i) in turn the level c = t * a[i] rounded
    // to an integer (exactly the k that gave t), den += 2c, num += a[i], ip = num / sqrt(den). Returns
    // the key of the first candidate whose ip is the largest and above 0, or kNoKey when none is.
    //
    // The scalar level puts the candidates in order (each moves by the number of smaller keys among the
    // next `window` minus the number of larger ones among the previous `window`) and sums in sequence.
    // The vector levels leave them where they are: a candidate's sums are the prefix sums up to its place
    // plus the smaller keys among the next `window` less the larger ones among the previous `window`,
    // which is only the sequence's value under the exactness condition above. `workspace` holds
    // 3 * (count + 2 * kSentinels) doubles.
    std::uint64_t (*best_key)(const std::uint64_t* keys, const float* magnitudes, std::size_t count,
                              unsigned window, ScaleKeyFormat format, double grid_dot, double den_start,
                              double* workspace);
};

inline constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

// The end of a vector level's best_key: `first` is the first place whose ip equals the largest, best. A
// smaller key holding best can only be among the next `window` places (keys further on are all larger).
// Compiled at the baseline, for every level.
std::uint64_t smallest_key_holding(const std::uint64_t* keys, const double* ip, std::size_t first,
                                   std::size_t count, unsigned window, double best);

extern const RescaleKernels scalar_rescale_kernels;
extern const RescaleKernels avx2_rescale_kernels;
extern const RescaleKernels avx512_rescale_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<RescaleKernels> rescale_kernels;

} // namespace vorn::rabitq::rescale
