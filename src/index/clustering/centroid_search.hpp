// The nearest centroids of a point, exactly: by the float32 squared distance sum (x_i - c_i)^2 from
// +0.0 in index order (each difference and square rounded on its own), ties to the lower list, a NaN
// distance after every number. The answer is that of a plain scan over every centroid, on every CPU,
// but costs about what a matrix product of points by centroids costs.
//
// How: the centroid score kernels (centroid_scores/kernels.hpp) give, in any summation order, the
// approximate distance A_j = |x~|^2 + |c~_j|^2 - 2 <x~, c~_j>, where x~ = x - m and c~ = c - m are
// shifted by the centroids' mean m (in float32, so that data far from the origin keeps its precision:
// the error below scales with |x~| + |c~|, not |x| + |c|). With u = 2^-24 and d the dimension, the
// exact sum E_j differs from A_j by at most
//
//     (d + 3) u (|x~| + |c~|)^2    the approximation: inner product, norms, their combination
//   + 2 u (|x~| + |c~|)^2          the shift: x~ and c~ are rounded, which moves |x~ - c~| by u (|x~| + |c~|)
//   + (d + 2) u |x - c|^2          the exact sum itself: a rounded difference, square and sum per term
//   + 3 (d + 4) 2^-150             products that underflow, in all three
//
// which the search widens to e_j = 2 K (|x~|^2 + |c~_j|^2) + slack with K = (4d + 32) u, twice the
// sum of the relative terms (and (|x~| + |c~|)^2 <= 2 (|x~|^2 + |c~|^2)), so that the roundings of the
// bound's own arithmetic and any slip in its derivation are covered. Every centroid whose lower end
// A_j - e_j is at most the k-th smallest upper end A_m + e_m may be among the k nearest; the others
// cannot (k centroids are certainly nearer). Those few get their exact sum, and the k best of them by
// (E_j, j) are the answer.
//
// A point with a non-finite element or a norm above 2^100 (where the bound's arithmetic could
// overflow), or a set of centroids of that kind, takes the plain exact scan instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "index/centroid_scores/kernels.hpp"
#include "index/search/top_k.hpp"

namespace vorn::index {

// sum of (x[i] - c[i])^2 from +0.0 in index order, each difference, square and sum rounded on its own.
float exact_squared_distance(const float* x, const float* c, std::size_t dimension);

class CentroidSearch {
public:
    // Buffers of one thread's searches, reused from call to call.
    struct Scratch {
        std::vector<float> centred;
        std::vector<float> norms;
        std::vector<float> scores;
        std::vector<std::uint32_t> candidates;
        std::vector<float> distances;
        std::vector<float> bounds;
        std::vector<float> run_least;
        std::vector<Scored<float>> pairs;
    };

    // `centroids`: nlist >= 1 row-major rows of `dimension` floats. `kernels` computes the scores (the
    // CPU's widest level by default; the answers are the same with any).
    CentroidSearch(std::span<const float> centroids, std::size_t dimension,
                   const CentroidScoreKernels& kernels = centroid_score_kernels.active());

    std::size_t nlist() const { return nlist_; }
    std::size_t dimension() const { return dimension_; }
    std::span<const float> centroids() const { return centroids_; }
    // Bytes held: the centroids as given and in shifted panels, with their norms and widths.
    std::size_t nbytes() const {
        return (centroids_.size() + shift_.size() + panels_.size() + norms_.size() + widths_.size()) *
               sizeof(float);
    }
    std::span<const float> centroid(std::size_t list) const {
        return std::span<const float>(centroids_).subspan(list * dimension_, dimension_);
    }

    // The k (1 .. nlist) nearest lists of each of `count` points (rows[p]: dimension floats), nearest
    // first, into lists[p * k .. p * k + k).
    void nearest(const float* const* rows, std::size_t count, std::size_t k, std::uint32_t* lists,
                 Scratch& scratch) const;

    // The same answer from the plain scan over every centroid: the reference, and the path of
    // non-finite or huge inputs.
    void nearest_by_scan(const float* x, std::size_t k, std::uint32_t* lists, Scratch& scratch) const;

    // Each centroid's nearest other centroids, for searches that start from a list known to be near the
    // point (k-means starts each row from its list of the iteration before). Distances here are real
    // (unrounded) Euclidean distances, bounded from the exact sums.
    struct Neighbours {
        std::size_t per_list = 0;         // neighbours kept per centroid
        std::vector<std::uint32_t> lists; // nlist x per_list, nearest first
        std::vector<float> lower;         // nlist x per_list: at most the real distance, never decreasing
        std::vector<float> beyond; // per centroid: at most the real distance to any centroid not listed
    };

    // The `count` (< nlist) nearest other centroids of each centroid, on up to `threads` threads; asks
    // `interrupt` between pieces of the work (an nlist x nlist search).
    Neighbours neighbours(std::size_t count, std::size_t threads, const InterruptCheck& interrupt) const;

    // The nearest list of x when the neighbours of list `near` settle it, into *list; false when they
    // cannot (the point is too far from `near` for its listed neighbours to cover every centroid that
    // could be nearer), and the caller must search. By the triangle inequality a centroid j at least
    // L from `near` is at least L - u from x, u bounding the distance from x to `near`; once L - u
    // provably exceeds u beyond the rounding of the sums, j cannot beat `near`, so only the neighbours
    // before that point get exact sums, and the best of them by (sum, list) is the answer. Never settles
    // anything among centroids that take the plain scan (their distances could overflow).
    bool nearest_from(const float* x, std::uint32_t near, const Neighbours& neighbours, std::uint32_t* list,
                      Scratch& scratch) const;

private:
    // The screened search of one point whose norm and scores are given.
    void nearest_screened(const float* x, float norm, const float* scores, std::size_t k,
                          std::uint32_t* lists, Scratch& scratch) const;

    // Whether a centroid at real distance at most `upper` from a point certainly has a smaller exact sum
    // than any centroid at real distance at least `lower`: the rounding of the sums (relative (d + 3)
    // 2^-24 and the underflow slack, both doubled) cannot close the gap between upper^2 and lower^2.
    bool certainly_nearer(double upper, double lower) const;

    // The k-th smallest scores[j] + widths_[j] (k <= nlist).
    float kth_least_upper(const float* scores, std::size_t k, Scratch& scratch) const;

    std::size_t nlist_;
    std::size_t dimension_;
    std::size_t padded_; // nlist rounded up to whole panels
    const CentroidScoreKernels* kernels_;
    std::vector<float> centroids_; // row-major, as given
    std::vector<float> shift_;     // m
    std::vector<float> panels_;    // c~ in panels (centroid_scores/kernels.hpp), zero past nlist
    std::vector<float> norms_;     // |c~_j|^2, +inf past nlist (a score of +inf)
    std::vector<float> widths_;    // 2 K |c~_j|^2, zero past nlist
    float relative_;               // 2 K
    float slack_;                  // the underflow slack
    bool screened_;                // false: every search scans
};

} // namespace vorn::index
