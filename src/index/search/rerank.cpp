/*
 * Re-scores each query's approximate candidates by exact squared Euclidean distance against the
 * float rows supplied for them, and keeps the k best by (distance, id). All sizes are checked
 * first with saturating products. The answer is then pre-filled with id -1 and +inf, and the
 * queries are cut into contiguous pieces, one per thread. Each query is scored and sorted on its
 * own, so its answer does not depend on how many threads shared the work.
 */
#include "index/search/rerank.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "index/search/shared_search.hpp"

namespace vorn::index {

namespace {

// Product that saturates at SIZE_MAX instead of wrapping, so an overflowing expected count cannot
// wrap around to match a real span size.
std::size_t elements(std::size_t a, std::size_t b) {
    std::size_t n = 0;
    return __builtin_mul_overflow(a, b, &n) ? SIZE_MAX : n;
}

// sum of (q[i] - x[i])^2 from +0.0 in index order, each difference and square rounded on its own.
float squared_distance(const float* q, const float* x, std::size_t d) {
    // Starts from +0.0, so a zero dimension gives distance +0.0 for every candidate.
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        const float diff = q[i] - x[i];
        sum = sum + diff * diff;
    }
    return sum;
}

} // namespace

Result<Neighbors<float>> rerank_exact(std::span<const float> queries, std::size_t dimension,
                                      const Neighbors<float>& candidates, std::span<const float> rows,
                                      std::size_t k, std::size_t threads, const InterruptCheck& interrupt) {
    // k is rejected before any size check; the size checks below never look at k.
    if (k == 0) {
        return fail(VQuantError::invalid_config("k", "must be >= 1"));
    }
    const std::size_t count = candidates.queries;
    const std::size_t c = candidates.k;
    const std::size_t expected_queries = elements(count, dimension);
    if (queries.size() != expected_queries) {
        return fail(VQuantError::dimension_mismatch(expected_queries, queries.size()));
    }
    if (candidates.ids.size() != elements(count, c)) {
        return fail(VQuantError::dimension_mismatch(elements(count, c), candidates.ids.size()));
    }
    // Nested saturation: if count * c already saturated, the outer product stays SIZE_MAX.
    const std::size_t expected_rows = elements(elements(count, c), dimension);
    if (rows.size() != expected_rows) {
        return fail(VQuantError::dimension_mismatch(expected_rows, rows.size()));
    }
    Neighbors<float> out =
        padded_neighbors<float>(count, k, std::numeric_limits<float>::infinity(), interrupt);
    const auto rerank_query = [&](std::size_t q) {
        std::vector<Scored<float>> scored;
        scored.reserve(c);
        for (std::size_t j = 0; j < c; ++j) {
            const std::int64_t id = candidates.ids[q * c + j];
            // Slots of id -1 are skipped and their rows never read, so `scored` can hold fewer
            // than k pairs.
            if (id < 0) {
                continue;
            }
            const float* row = rows.data() + (q * c + j) * dimension;
            scored.push_back({squared_distance(queries.data() + q * dimension, row, dimension), id});
        }
        // For example c = 10 with 3 real ids and k = 5 gives keep = 3, and slots 3 and 4 keep the
        // padding.
        const std::size_t keep = std::min(k, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                          [](const Scored<float>& a, const Scored<float>& b) { return ranks_before(a, b); });
        for (std::size_t j = 0; j < keep; ++j) {
            out.distances[q * k + j] = scored[j].distance;
            out.ids[q * k + j] = scored[j].id;
        }
    };
    // Never more shares than queries, and at least one, so threads = 0 or count = 0 still runs one
    // (possibly empty) piece.
    const std::size_t shares = std::max<std::size_t>(1, std::min(threads, count));
    parallel_for(
        shares, shares,
        [&](std::size_t t) {
            const auto [first, end] = piece(count, shares, t);
            for (std::size_t q = first; q < end; ++q) {
                // Asked once before each query, so the stop comes at most one query's scoring
                // late.
                interrupt.stop_if_requested();
                rerank_query(q);
            }
        },
        interrupt);
    return out;
}

} // namespace vorn::index
