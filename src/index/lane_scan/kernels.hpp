// The lane scan family: distances from one query to a range of codes in lanes (lane_codes.hpp), one
// table per instruction-set level.
//
// Every code's inner product is one sum in index order from +0.0,
//
//     ip = ((+0.0 + t_0[v_0]) + t_1[v_1]) + ... ,    t_i[v] = q_i * weight[v],
//
// where v_i is the code's value in dimension i (`bits` bits) and weight[v] the value a code stands for
// (RaBitQ: float(v) - c with c = float(2^ex_bits) + -0.5; ternary: 0, +1, -1, 0). The terms t_i[v] are
// the very products the per-call kernels round, computed once per query. A level puts one code in each
// SIMD lane and several vectors of lanes side by side, never splitting or reordering a lane's sum, so
// every level gives the scalar level's bits. The distance then follows from ip (`Finish`):
//
//     l2_estimate             max((norm + f_add) + (ip * f_rescale), 0)   (a NaN estimate gives 0;
//                             norm = |q - centroid|^2, factors f_add, f_rescale)
//     cosine                  1 - ip / (norm * vn), or 1 when norm < 1e-10 or vn < 1e-10
//                             (norm = |q|, factor vn = sqrt(nonzero count))
//     negated_inner_product   -ip  (an inner product ranked descending, kept as an ascending key)
//
// How a level looks terms up:
//   - `lookup_bits` >= bits: the query table holds, per dimension, 2^index_bits floats, one entry per
//     value of an index_bits-wide piece of the code stream. Several dimensions may share one index
//     (`fields` of them: the largest power of two not above index_bits / bits, at least 1): the entry
//     for dimension i, the s-th of its index (s = i % fields), is t_i[(index >> (s * bits)) &
//     (2^bits - 1)]. The scalar level has index_bits = bits, one plain table of 2^bits terms per
//     dimension.
//   - otherwise the lane computes the term: weight = float(v) - centre, term = weight * q_i, with the
//     query table holding q_i alone (one float per dimension). Used only where weight[v] is exactly
//     float(v) - centre (RaBitQ).
// Interfaces take plain pointers and sizes, never vector registers, so each ISA's file is compiled with
// its own target flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dispatch.hpp"

namespace vorn::index {

// The cosine's "norm is zero" threshold: the float nearest to 1e-10, as the ternary kernels use it.
inline constexpr float kCosineNormEpsilon = 1e-10f;

enum class Finish {
    l2_estimate,
    cosine,
    negated_inner_product,
};

// What every query of a search shares.
struct LaneScan {
    std::size_t dimension;
    std::size_t bits;             // 1 .. 8
    std::size_t words_per_code;   // stream_words(dimension, bits)
    std::size_t factors_per_code; // as stored (the finish reads the first ones it needs)
    Finish finish;
    const float* weights; // 2^bits values
    float centre;         // weights[v] == float(v) - centre when the lanes compute terms; a multiple of
                          // 0.5 in [0, 2^21), as every RaBitQ code centre is
};

// One query: its table (see above) and its norm.
struct LaneQuery {
    const float* table;
    float norm;
};

// Codes [0, count) of a run of whole blocks: words and factors point at the run's first block.
// `stored_blocks` counts the blocks stored from there on (the run's own and those after it, at least
// ceil(count / 16)): the scan reads only the run, but asks for the blocks ahead of it to be fetched into
// the cache, so that a search cut into runs streams from memory without stalling at each run's start.
struct LaneRange {
    const std::uint32_t* words;
    const float* factors;
    std::size_t count;
    std::size_t stored_blocks;
};

// A code that passed the bound: its distance and its index within the range.
struct Candidate {
    float distance;
    std::uint32_t index;
};

// Which codes a scan reports: all of them, or those whose distance ranks before `worst` (is smaller,
// or is a number while `worst` is NaN).
struct ScanBound {
    bool everything;
    float worst;
};

struct LaneScanKernels {
    // log2 of the entries per dimension of a lookup table (0: the scalar level's 2^bits).
    std::size_t index_bits;
    // The widest codes this level looks up; wider ones are computed in the lanes.
    std::size_t lookup_bits;
    // The distances of the range's codes to the query; writes those within the bound to `out` (room
    // for range.count) in index order and returns how many.
    std::size_t (*scan)(const LaneScan& scan, const LaneQuery& query, LaneRange range, ScanBound bound,
                        Candidate* out);
};

extern const LaneScanKernels scalar_lane_scan_kernels;
extern const LaneScanKernels avx2_lane_scan_kernels;
extern const LaneScanKernels avx512_lane_scan_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<LaneScanKernels> lane_scan_kernels;

// Floats of one query's table for this level, and the table itself from the query values q (the
// rotated query for RaBitQ, the query for ternary codes).
std::size_t lane_table_floats(const LaneScanKernels& kernels, const LaneScan& scan);
void build_lane_table(const LaneScanKernels& kernels, const LaneScan& scan, const float* q, float* table);

} // namespace vorn::index
