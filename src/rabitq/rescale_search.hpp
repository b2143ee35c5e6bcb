// Search for the grid scale of the extended codes.
//
// For normalised magnitudes a (all >= 0) and a scale t, the magnitude levels are floor(t * a[i]) and
// the grid vector is levels + 0.5. The search walks t upwards from t_start = t_end * fraction[ex_bits]
// to t_end = (2^ex_bits + 9) / max(a), visiting exactly the scales at which some level steps up, and
// keeps the first scale of the best cosine between a and the grid vector. Candidate scales wait in a
// min-priority queue ordered by (t under the IEEE total order, then index); each index has at most one
// candidate queued, so the visiting order is fully determined. Sums are in doubles, in index order.
//
// Since each index's scales increase with its level, the queue releases exactly the list of all
// candidates sorted by (t, index): the search lists them, sorts them once and evaluates the running
// cosine over the sorted list (rescale_kernels.hpp has the per-ISA stages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::rabitq {

namespace rescale {
struct RescaleKernels;
} // namespace rescale

// Returns the chosen scale t. Returns 1.0 for an empty input or when the largest magnitude (NaN
// ignored) is at most 2^-52. `ex_bits` is 1..7 in this library; since codes are 16-bit, values above
// 16 are treated as 16.
double best_rescale_factor(std::span<const float> a, std::size_t ex_bits);

// best_rescale_factor for magnitudes whose largest element (from 0.0, NaN ignored) is already known,
// as RescaleKernels::magnitudes returns it.
double best_rescale_factor(std::span<const float> a, std::size_t ex_bits, float largest);

namespace detail {

// best_rescale_factor with the stages of one instruction-set level (for tests and benchmarks).
double best_rescale_factor_with(const rescale::RescaleKernels& kernels, std::span<const float> a,
                                std::size_t ex_bits);
double best_rescale_factor_with(const rescale::RescaleKernels& kernels, std::span<const float> a,
                                std::size_t ex_bits, float largest);

// The widest extended code the search can grade: its codes are 16-bit. Records hold fewer bits
// (kMaxRecordExBits); this bound only keeps the shift below defined for any ex_bits a caller passes.
inline constexpr std::size_t kMaxSearchExBits = 16;

// 2^ex_bits - 1 with ex_bits clamped to kMaxSearchExBits.
inline std::int32_t max_code_for(std::size_t ex_bits) {
    const std::size_t bits = ex_bits < kMaxSearchExBits ? ex_bits : kMaxSearchExBits;
    return static_cast<std::int32_t>((std::int32_t{1} << bits) - 1);
}

struct RescaleCandidate {
    double t;
    std::size_t index;
};

// True when `lhs` leaves the queue after `rhs`: larger t under the IEEE total order, or equal t and
// larger index. This is the "less" of std::priority_queue, whose top is then the least candidate.
bool pops_after(const RescaleCandidate& lhs, const RescaleCandidate& rhs);

} // namespace detail

} // namespace vorn::rabitq
