/*
 * Trains nlist k-means centroids that depend only on the seed and the rows. It samples rows by
 * selection sampling, picks distinct start rows, then repeatedly assigns every sample row to a
 * centroid and moves each centroid to the mean of its rows. Three keys derived from the seed drive
 * the sample, the start and the splits of empty clusters, so each draws from its own stream.
 * train_kmeans owns the loop state (lists, previous, counts, centroids), which move_to_means and
 * then split_for_empty update in place each iteration. The loop stops early once an iteration with
 * nothing repaired repeats the assignment before it.
 */
#include "index/clustering/kmeans.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "rotation/siphash.hpp"

namespace vorn::index {

namespace {

// The streams drawn from the seed, one per purpose.
enum class Stream : std::uint64_t { sample = 1, start = 2, split = 3 };

// Hashes the seed, mixes in the stream's number and hashes again, so one seed yields a separate
// key per purpose.
std::uint64_t stream_key(std::uint64_t seed, Stream stream) {
    return rotation::siphash13(rotation::siphash13(seed) ^ static_cast<std::uint64_t>(stream));
}

constexpr std::size_t kRowsPerCheck = std::size_t{1} << 16; // rows summed between interrupt checks
constexpr std::size_t kNeighbours = 64;                     // kept per centroid for assign_rows_near

// Moves every centroid to the mean of its rows (the caller's assignment); counts[j] gets the rows of j.
void move_to_means(Rows rows, std::size_t count, const std::uint32_t* lists, std::size_t nlist,
                   std::vector<float>& centroids, std::vector<std::size_t>& counts,
                   const InterruptCheck& interrupt) {
    const std::size_t d = rows.dimension;
    std::vector<double> sums(nlist * d, 0.0);
    // counts is reused from iteration to iteration, so it is zeroed here; sums start fresh at
    // every call.
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t r = 0; r < count; ++r) {
        // r = 0 passes this test, so the interrupt is asked before the first row and then every
        // 65536 rows.
        if (r % kRowsPerCheck == 0) {
            interrupt.stop_if_requested();
        }
        const float* x = rows.row(r);
        // lists[r] must be below nlist, since it indexes both sums and counts.
        double* sum = sums.data() + std::size_t{lists[r]} * d;
        for (std::size_t i = 0; i < d; ++i) {
            sum[i] += static_cast<double>(x[i]);
        }
        ++counts[lists[r]];
    }
    for (std::size_t j = 0; j < nlist; ++j) {
        // An empty cluster keeps its old centroid here; split_for_empty overwrites it next.
        if (counts[j] == 0) {
            continue; // repaired below
        }
        const double n = static_cast<double>(counts[j]);
        for (std::size_t i = 0; i < d; ++i) {
            // Each coordinate is rounded to float once, after the division in double.
            centroids[j * d + i] = static_cast<float>(sums[j * d + i] / n);
        }
    }
}

// Gives every empty cluster half of the largest one (see kmeans.hpp); true when any was empty.
bool split_for_empty(std::vector<float>& centroids, std::vector<std::size_t>& counts, std::size_t d,
                     std::uint64_t key, std::size_t iteration) {
    const std::size_t nlist = counts.size();
    // With no empty cluster it returns false, which lets the caller's convergence test stop the
    // loop.
    if (std::find(counts.begin(), counts.end(), std::size_t{0}) == counts.end()) {
        return false;
    }
    // The largest cluster, the lowest list among equals, from a heap that follows every split.
    const auto smaller = [&](std::size_t a, std::size_t b) {
        // Orders by count, and on equal counts treats the higher list as smaller, so the top is
        // the lowest list among the largest: with count 5 at lists 3 and 7, smaller(7, 3) is true
        // and list 3 comes out first.
        return counts[a] != counts[b] ? counts[a] < counts[b] : a > b;
    };
    std::vector<std::size_t> heap;
    // Only non-empty clusters can be split.
    for (std::size_t j = 0; j < nlist; ++j) {
        if (counts[j] != 0) {
            heap.push_back(j);
        }
    }
    std::make_heap(heap.begin(), heap.end(), smaller);
    // Empty lists are filled in increasing order, each taking the current largest cluster.
    for (std::size_t j = 0; j < nlist; ++j) {
        if (counts[j] != 0) {
            continue;
        }
        std::pop_heap(heap.begin(), heap.end(), smaller);
        const std::size_t big = heap.back();
        heap.pop_back();
        float* large = centroids.data() + big * d;
        float* empty = centroids.data() + j * d;
        double scale = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            scale += std::fabs(static_cast<double>(large[i]));
        }
        // The mean absolute coordinate of the large centroid, so the step scales with the centroid
        // as a whole as well as with each coordinate.
        const float mean_magnitude = static_cast<float>(scale / static_cast<double>(d));
        // The direction depends on the iteration and on the empty list, so each split in each
        // iteration draws its own signs.
        const std::uint64_t direction = rotation::siphash13(key + iteration * nlist + j);
        for (std::size_t i = 0; i < d; ++i) {
            // One hash covers 64 coordinates: coordinate 70 takes bit 6 of the hash of direction +
            // 1.
            const bool up = ((rotation::siphash13(direction + i / 64) >> (i % 64)) & 1) != 0;
            const float c = large[i];
            // Each part scaled on its own (no overflow); FLT_MIN keeps an all-zero centroid apart.
            const float step = 0x1p-10f * std::fabs(c) + 0x1p-10f * mean_magnitude + FLT_MIN;
            // The two centroids move apart by the same step; the clamp keeps a centroid near
            // FLT_MAX from stepping to infinity.
            empty[i] = std::clamp(up ? c + step : c - step, -FLT_MAX, FLT_MAX);
            large[i] = std::clamp(up ? c - step : c + step, -FLT_MAX, FLT_MAX);
        }
        // These counts only guide later splits in this call: a cluster of 7 gives 3 to the empty
        // list and keeps 4.
        counts[j] = counts[big] / 2;
        counts[big] -= counts[j];
        // Both halves go back on the heap, so a later empty list may split either of them again.
        for (const std::size_t split : {big, j}) {
            heap.push_back(split);
            std::push_heap(heap.begin(), heap.end(), smaller);
        }
    }
    return true;
}

} // namespace

// Walks rows 0 to n - 1 once, one hash per row, and stops as soon as `chosen` rows are taken.
std::vector<std::size_t> sample_without_replacement(std::size_t n, std::size_t chosen, std::uint64_t key) {
    std::vector<std::size_t> picked;
    picked.reserve(chosen);
    for (std::size_t i = 0; i < n && picked.size() < chosen; ++i) {
        // Row i is taken with probability (still to choose) / (rows left): r (n - i) / 2^64 < wanted.
        const unsigned __int128 scaled =
            static_cast<unsigned __int128>(rotation::siphash13(key + i)) * (n - i);
        // floor(h * (n - i) / 2^64) is below the number still wanted with probability wanted / (n
        // - i): with n = 10 and 3 wanted, row 0 is taken when h lies in the lowest three tenths of
        // the range. Once the rows left equal the rows wanted, the test always passes, so exactly
        // `chosen` rows come back.
        if (static_cast<std::uint64_t>(scaled >> 64) < chosen - picked.size()) {
            picked.push_back(i);
        }
    }
    return picked;
}

Result<std::vector<float>> train_kmeans(std::span<const float> vectors, std::size_t count,
                                        std::size_t dimension, std::size_t nlist, std::uint64_t seed,
                                        const KMeansOptions& options, std::size_t threads,
                                        const InterruptCheck& interrupt, const Progress& progress,
                                        const CentroidScoreKernels& kernels) {
    const std::size_t d = dimension;
    // Every centroid needs its own start row, so fewer rows than lists fail before any work.
    if (count < nlist) {
        return fail(VQuantError::other("too few training vectors: nlist = " + std::to_string(nlist) +
                                       " needs at least " + std::to_string(nlist) + ", got " +
                                       std::to_string(count)));
    }
    // at / d names the row of the bad value in the error.
    for (std::size_t at = 0; at < count * d; ++at) {
        if (!std::isfinite(vectors[at])) {
            return fail(VQuantError::other("training vectors must be finite: row " + std::to_string(at / d) +
                                           " holds " + (std::isnan(vectors[at]) ? "NaN" : "an infinity")));
        }
    }
    // With 100000 rows, nlist 100 and 256 per centroid, 256 <= 1000 gives wanted = 25600 and a
    // sample is drawn; with 20000 rows, 256 > 200 keeps all 20000 rows and draws no sample.
    const std::size_t wanted =
        options.max_points_per_centroid > count / nlist ? count : options.max_points_per_centroid * nlist;
    std::vector<std::size_t> sample;
    if (wanted < count) {
        sample = sample_without_replacement(count, wanted, stream_key(seed, Stream::sample));
    }
    // The sample pointer stays null when every row is used.
    const Rows rows{vectors.data(), sample.empty() ? nullptr : sample.data(), d};
    const std::size_t m = wanted;

    std::vector<float> centroids(nlist * d);
    // Start indices are positions among the m rows, drawn from their own stream.
    const std::vector<std::size_t> start =
        sample_without_replacement(m, nlist, stream_key(seed, Stream::start));
    for (std::size_t j = 0; j < nlist; ++j) {
        const float* x = rows.row(start[j]);
        std::copy(x, x + d, centroids.begin() + static_cast<std::ptrdiff_t>(j * d));
    }

    const std::size_t total = options.iterations * m;
    std::vector<std::uint32_t> lists(m);
    std::vector<std::uint32_t> previous;
    std::vector<std::size_t> counts(nlist);
    // Starts true, so the first iteration can never end the loop.
    bool repaired = true;
    const std::uint64_t split_key = stream_key(seed, Stream::split);
    // From the second iteration on, each row starts from its list of the iteration before, which the
    // centroids' neighbours usually settle with a few exact sums (assign_rows_near).
    for (std::size_t iteration = 0; iteration < options.iterations; ++iteration) {
        // Rebuilt every iteration from the centroids the previous one moved.
        const CentroidSearch search(centroids, d, kernels);
        const auto report = [&](std::size_t done) {
            if (progress) {
                progress(iteration * m + done, total);
            }
        };
        if (iteration == 0) {
            assign_rows(search, rows, m, lists.data(), threads, interrupt, report);
        } else {
            interrupt.stop_if_requested();
            const CentroidSearch::Neighbours neighbours =
                search.neighbours(std::min(kNeighbours, nlist - 1), threads, interrupt);
            // Overwritten with the last iteration's assignment, the starting point that
            // assign_rows_near refines.
            lists = previous;
            assign_rows_near(search, neighbours, rows, m, lists.data(), threads, interrupt, report);
        }
        // Unchanged lists with no split in the iteration before mean move_to_means would produce
        // the same centroids again.
        if (!repaired && lists == previous) {
            break; // every further iteration would repeat this one
        }
        // Saved before the move, for the next iteration's start and comparison.
        previous = lists;
        move_to_means(rows, m, lists.data(), nlist, centroids, counts, interrupt);
        // The iteration number feeds the split direction, so repeated splits of the same cluster
        // differ.
        repaired = split_for_empty(centroids, counts, d, split_key, iteration);
    }
    if (progress) {
        // Reports the full total even when the loop ended early.
        progress(total, total);
    }
    return centroids;
}

} // namespace vorn::index
