// The centroid score kernel of the vector levels, written once over a lane type V (see
// centroid_scores/kernels.hpp for what a score is and why its order is free).
//
// A register block holds Rows points times Regs vectors of V::lanes centroids: for each dimension the
// block loads one row of each centroid vector once and broadcasts each point's value once, then
// updates Rows * Regs accumulators, so every load feeds several multiply-adds (the shape of a matrix
// product's inner kernel). Blocks sweep the points of the call for one group of centroids before the
// next group, so a group's panels stay in the first-level cache while all points pass over them.
//
// Register variables carry their lane shape: _f32xn holds V::lanes floats.
//
// Included only by the ISA files, whose lane types live in anonymous namespaces: every instantiation
// stays local to its file, and nothing here calls into the standard library.
#pragma once

#include <cstddef>

#include "index/centroid_scores/kernels.hpp"

namespace vorn::index::lanes {

// Scores of points [0, Rows) (rows `dimension` floats apart) against centroids [first, first + Regs *
// V::lanes).
template <class V, int Rows, int Regs>
void score_block(const float* points, std::size_t dimension, const float* panels, const float* norms,
                 std::size_t first, float* scores, std::size_t score_stride) {
    using reg = typename V::reg;
    constexpr std::size_t L = V::lanes;
    const float* columns[Regs];
    for (int c = 0; c < Regs; ++c) {
        const std::size_t j = first + static_cast<std::size_t>(c) * L;
        columns[c] = panels + j / kCentroidPanel * dimension * kCentroidPanel + j % kCentroidPanel;
    }
    reg dot_f32xn[Rows][Regs];
    for (int r = 0; r < Rows; ++r) {
        for (int c = 0; c < Regs; ++c) {
            dot_f32xn[r][c] = V::set1(0.0f);
        }
    }
    for (std::size_t i = 0; i < dimension; ++i) {
        reg centroid_f32xn[Regs];
        for (int c = 0; c < Regs; ++c) {
            centroid_f32xn[c] = V::load(columns[c] + i * kCentroidPanel);
        }
        for (int r = 0; r < Rows; ++r) {
            const reg point_f32xn = V::set1(points[static_cast<std::size_t>(r) * dimension + i]);
            for (int c = 0; c < Regs; ++c) {
                dot_f32xn[r][c] = V::multiply_add(point_f32xn, centroid_f32xn[c], dot_f32xn[r][c]);
            }
        }
    }
    for (int c = 0; c < Regs; ++c) {
        const std::size_t j = first + static_cast<std::size_t>(c) * L;
        const reg norm_f32xn = V::load(norms + j);
        for (int r = 0; r < Rows; ++r) {
            V::store(scores + static_cast<std::size_t>(r) * score_stride + j,
                     V::sub(norm_f32xn, V::add(dot_f32xn[r][c], dot_f32xn[r][c])));
        }
    }
}

// score_block for register counts known only at run time (rows 1 .. Rows, regs 1 .. Regs).
template <class V, int Rows, int Regs>
void score_some(std::size_t rows, std::size_t regs, const float* points, std::size_t dimension,
                const float* panels, const float* norms, std::size_t first, float* scores,
                std::size_t score_stride) {
    if constexpr (Rows > 1) {
        if (rows < static_cast<std::size_t>(Rows)) {
            score_some<V, Rows - 1, Regs>(rows, regs, points, dimension, panels, norms, first, scores,
                                          score_stride);
            return;
        }
    }
    if constexpr (Regs > 1) {
        if (regs < static_cast<std::size_t>(Regs)) {
            score_some<V, Rows, Regs - 1>(rows, regs, points, dimension, panels, norms, first, scores,
                                          score_stride);
            return;
        }
    }
    score_block<V, Rows, Regs>(points, dimension, panels, norms, first, scores, score_stride);
}

// The kernel behind CentroidScoreKernels::scores.
template <class V>
void scores(const float* points, std::size_t count, std::size_t dimension, const float* panels,
            const float* norms, std::size_t padded, float* scores, std::size_t score_stride) {
    constexpr std::size_t L = V::lanes;
    constexpr std::size_t group = L * V::regs;
    for (std::size_t first = 0; first < padded; first += group) {
        const std::size_t regs = (padded - first < group ? padded - first : group) / L;
        std::size_t p = 0;
        for (; p + V::rows <= count; p += V::rows) {
            if (regs == static_cast<std::size_t>(V::regs)) {
                score_block<V, V::rows, V::regs>(points + p * dimension, dimension, panels, norms, first,
                                                 scores + p * score_stride, score_stride);
            } else {
                score_some<V, V::rows, V::regs>(V::rows, regs, points + p * dimension, dimension, panels,
                                                norms, first, scores + p * score_stride, score_stride);
            }
        }
        if (p < count) {
            score_some<V, V::rows, V::regs>(count - p, regs, points + p * dimension, dimension, panels, norms,
                                            first, scores + p * score_stride, score_stride);
        }
    }
}

// The kernel behind CentroidScoreKernels::least_upper: four running minima side by side, then across them
// (a minimum is exact in any order).
template <class V>
float least_upper(const float* scores, const float* widths, std::size_t padded) {
    using reg = typename V::reg;
    constexpr std::size_t L = V::lanes;
    const auto end = [&](std::size_t j) { return V::add(V::load(scores + j), V::load(widths + j)); };
    reg least_f32xn[4] = {V::set1(__builtin_inff()), V::set1(__builtin_inff()), V::set1(__builtin_inff()),
                          V::set1(__builtin_inff())};
    std::size_t j = 0;
    for (; j + 4 * L <= padded; j += 4 * L) {
        for (std::size_t c = 0; c < 4; ++c) {
            least_f32xn[c] = V::min(least_f32xn[c], end(j + c * L));
        }
    }
    for (; j < padded; j += L) {
        least_f32xn[0] = V::min(least_f32xn[0], end(j));
    }
    return V::least_lane(
        V::min(V::min(least_f32xn[0], least_f32xn[1]), V::min(least_f32xn[2], least_f32xn[3])));
}

// The kernel behind CentroidScoreKernels::run_least_uppers.
template <class V>
void run_least_uppers(const float* scores, const float* widths, std::size_t padded, float* least) {
    constexpr std::size_t L = V::lanes;
    for (std::size_t first = 0; first < padded; first += kCentroidPanel) {
        typename V::reg run_f32xn = V::add(V::load(scores + first), V::load(widths + first));
        for (std::size_t j = L; j < kCentroidPanel; j += L) {
            run_f32xn = V::min(run_f32xn, V::add(V::load(scores + first + j), V::load(widths + first + j)));
        }
        least[first / kCentroidPanel] = V::least_lane(run_f32xn);
    }
}

// The kernel behind CentroidScoreKernels::within.
template <class V>
std::size_t within(const float* scores, const float* widths, std::size_t padded, float limit,
                   std::uint32_t* out) {
    constexpr std::size_t L = V::lanes;
    const typename V::reg limit_f32xn = V::set1(limit);
    std::size_t found = 0;
    for (std::size_t j = 0; j < padded; j += L) {
        unsigned bits = V::at_most(V::sub(V::load(scores + j), V::load(widths + j)), limit_f32xn);
        for (; bits != 0; bits &= bits - 1) {
            out[found++] = static_cast<std::uint32_t>(j + static_cast<std::size_t>(__builtin_ctz(bits)));
        }
    }
    return found;
}

} // namespace vorn::index::lanes
