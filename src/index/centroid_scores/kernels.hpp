// The centroid score family: approximate squared distances from a few points to every centroid, the
// screening step of the exact nearest-centroid search (clustering/centroid_search.hpp).
//
// For points x and centroids c (both already shifted by one common vector, see centroid_search.hpp) a
// kernel writes the score
//
//     score[p][j] = |c_j|^2 - 2 <x_p, c_j>,
//
// the squared distance less |x_p|^2. Unlike every other family, a score is NOT bit-exact: each level
// sums the inner product in whatever order suits its registers, and the vector levels may use fused
// multiply-adds. Scores only choose which centroids get an exact distance; the search bounds their
// error rigorously for any summation order (the inner product of n terms is off by at most
// n * 2^-24 * |x| |c| plus underflow), so the answer never depends on the level. This is what makes
// the step as fast as a matrix product: register blocks of points times centroids, every centroid
// value loaded once for several points.
//
// Centroids are stored in panels of 16: centroid j, dimension i at
//
//     panels[(j / 16) * dimension * 16 + i * 16 + j % 16]
//
// so that one dimension of sixteen consecutive centroids is one 64-byte row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dispatch.hpp"

namespace vorn::index {

inline constexpr std::size_t kCentroidPanel = 16;

struct CentroidScoreKernels {
    // score[p * score_stride + j] for p < count and j < padded (a multiple of 16: whole panels; the
    // padding centroids are whatever the panels hold there), from `count` row-major points of
    // `dimension` floats and norms[j] = |c_j|^2.
    void (*scores)(const float* points, std::size_t count, std::size_t dimension, const float* panels,
                   const float* norms, std::size_t padded, float* scores, std::size_t score_stride);
    // The screening of one point's scores against the centroids' error widths, over `padded` (a
    // multiple of 16) entries that hold no NaN. Both are exact (comparisons and one rounded addition or
    // subtraction per entry), so every level gives the same answer.
    //   least_upper: the smallest scores[j] + widths[j];
    //   run_least_uppers: least_upper of each run of 16 entries, into least[0 .. padded / 16);
    //   within: the j with scores[j] - widths[j] <= limit, increasing, into `out`; returns how many.
    float (*least_upper)(const float* scores, const float* widths, std::size_t padded);
    void (*run_least_uppers)(const float* scores, const float* widths, std::size_t padded, float* least);
    std::size_t (*within)(const float* scores, const float* widths, std::size_t padded, float limit,
                          std::uint32_t* out);
};

extern const CentroidScoreKernels scalar_centroid_score_kernels;
extern const CentroidScoreKernels avx2_centroid_score_kernels;
extern const CentroidScoreKernels avx512_centroid_score_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<CentroidScoreKernels> centroid_score_kernels;

} // namespace vorn::index
