// Scalar centroid scores: one panel of sixteen centroids at a time, its sixteen inner products side by
// side (a loop the compiler may vectorise at the baseline).
#include <cmath>

#include "index/centroid_scores/kernels.hpp"

namespace vorn::index {

namespace {

// Panels hold kCentroidPanel shifted centroids interleaved, element i of lane l at panel[i *
// kCentroidPanel + l], so a panel spans dimension * kCentroidPanel floats. Each score is norms[j]
// - 2 <x, c_j>; adding the point's own squared norm gives the approximate squared distance.
void scores_scalar(const float* points, std::size_t count, std::size_t dimension, const float* panels,
                   const float* norms, std::size_t padded, float* scores, std::size_t score_stride) {
    for (std::size_t p = 0; p < count; ++p) {
        const float* x = points + p * dimension;
        for (std::size_t first = 0; first < padded; first += kCentroidPanel) {
            const float* panel = panels + first * dimension;
            // Fresh lane sums for each panel, each summed in index order.
            float dot[kCentroidPanel] = {};
            for (std::size_t i = 0; i < dimension; ++i) {
                for (std::size_t l = 0; l < kCentroidPanel; ++l) {
                    dot[l] = dot[l] + x[i] * panel[i * kCentroidPanel + l];
                }
            }
            for (std::size_t l = 0; l < kCentroidPanel; ++l) {
                // With norms[j] = 5 and dot[l] = 2, the score is 5 - 4 = 1; lanes whose norm is
                // +inf score +inf.
                scores[p * score_stride + first + l] = norms[first + l] - (dot[l] + dot[l]);
            }
        }
    }
}

// Returns INFINITY when padded is 0.
float least_upper_scalar(const float* scores, const float* widths, std::size_t padded) {
    float least = INFINITY;
    for (std::size_t j = 0; j < padded; ++j) {
        const float upper = scores[j] + widths[j];
        least = upper < least ? upper : least;
    }
    return least;
}

void run_least_uppers_scalar(const float* scores, const float* widths, std::size_t padded, float* least) {
    // Padded must be a whole number of panels: each step reads a full panel and writes one entry,
    // so least holds padded / kCentroidPanel values.
    for (std::size_t first = 0; first < padded; first += kCentroidPanel) {
        least[first / kCentroidPanel] = least_upper_scalar(scores + first, widths + first, kCentroidPanel);
    }
}

// Indices come out ascending, and out needs room for padded of them; a NaN score or width fails
// the comparison and is never listed.
std::size_t within_scalar(const float* scores, const float* widths, std::size_t padded, float limit,
                          std::uint32_t* out) {
    std::size_t found = 0;
    for (std::size_t j = 0; j < padded; ++j) {
        if (scores[j] - widths[j] <= limit) {
            out[found++] = static_cast<std::uint32_t>(j);
        }
    }
    return found;
}

} // namespace

// Aggregate initialisation, so the functions follow CentroidScoreKernels' member order.
const CentroidScoreKernels scalar_centroid_score_kernels = {scores_scalar, least_upper_scalar,
                                                            run_least_uppers_scalar, within_scalar};

} // namespace vorn::index
