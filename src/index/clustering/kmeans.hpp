// k-means for the lists of a partitioned index: the same centroids, bit for bit, on every CPU and for
// every thread count.
//
//   - Sample: at most max_points_per_centroid * nlist training rows (faiss's default of 256 per
//     centroid), chosen by selection sampling (each row in turn, with the exact probability that
//     leaves a uniform sample) from a stream of SipHash values keyed by the seed; kept in row order.
//   - Start: nlist distinct sample rows, chosen the same way from another stream.
//   - Each iteration assigns every sample row to its nearest centroid exactly (centroid_search.hpp,
//     ties to the lower list; from the second iteration on, starting from the row's previous list,
//     whose neighbouring centroids often settle it with a few exact sums), then moves each centroid to the
//     mean of its rows: sums in double, rows in increasing order (no overflow, and a float centroid that is
//     the correctly rounded mean of doubles), divided by the count and rounded to float once.
//   - An empty cluster takes half of the largest one (the lowest such list): it becomes a copy of that
//     centroid moved by +-2^-10 of its scale in a direction drawn from a third stream, and the large
//     centroid moves the opposite way, so the next assignment splits its rows. Never a NaN centroid.
//   - A fixed number of iterations (10 by default, as faiss trains its coarse quantizers), ending early
//     only when an iteration assigns every row as the one before it did and nothing was repaired: the
//     remaining iterations would then repeat it exactly, so the result is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/clustering/assignment.hpp"

namespace vorn::index {

struct KMeansOptions {
    std::size_t iterations = 10;
    std::size_t max_points_per_centroid = 256;
};

// nlist (>= 1) centroids, row-major, from `count` row-major training rows of `dimension` floats (the
// caller has checked vectors.size() == count * dimension). Errors: fewer rows than nlist; a non-finite
// value (a NaN or infinity would poison a mean). Assigns on up to `threads` threads; asks `interrupt`
// between pieces of about ten milliseconds (Interrupted then leaves nothing behind) and reports
// progress as (rows assigned, iterations * sample rows). `kernels` scores centroids (any level gives
// the same centroids).
Result<std::vector<float>>
train_kmeans(std::span<const float> vectors, std::size_t count, std::size_t dimension, std::size_t nlist,
             std::uint64_t seed, const KMeansOptions& options, std::size_t threads,
             const InterruptCheck& interrupt = InterruptCheck(), const Progress& progress = {},
             const CentroidScoreKernels& kernels = centroid_score_kernels.active());

// `chosen` (<= n) distinct numbers of [0, n), increasing, by selection sampling from the stream `key`.
std::vector<std::size_t> sample_without_replacement(std::size_t n, std::size_t chosen, std::uint64_t key);

} // namespace vorn::index
