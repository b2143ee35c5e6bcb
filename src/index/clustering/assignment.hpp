// Assigning many rows to their nearest lists, the step k-means repeats and every add runs: the rows
// cut into pieces of about ten milliseconds of work, each piece shared among threads (every row's
// answer is its own, so the thread count changes nothing), and between pieces, on the caller's
// thread, the caller's interrupt check and progress report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "index/clustering/centroid_search.hpp"

namespace vorn::index {

// Reports (done, total) units of a long call's work. Called on the caller's thread only, between pieces
// of work; it may throw (the call then stops and leaves its object as it was).
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// Rows of `dimension` floats: row r at base + (indices ? indices[r] : r) * dimension.
struct Rows {
    const float* base;
    const std::size_t* indices;
    std::size_t dimension;

    const float* row(std::size_t r) const { return base + (indices != nullptr ? indices[r] : r) * dimension; }
};

// lists[r] = the nearest list of row r, for r < count, on up to `threads` threads. Between pieces it
// asks `interrupt` (which may throw Interrupted) and calls piece_done(rows done so far) when given.
void assign_rows(const CentroidSearch& search, Rows rows, std::size_t count, std::uint32_t* lists,
                 std::size_t threads, const InterruptCheck& interrupt,
                 const std::function<void(std::size_t)>& piece_done = {});

// How far each centroid moved since the bounds were made (real distances, rounded up), with the two
// largest moves: a point's other centroids moved at most the largest move of a centroid not its own.
struct CentroidMoves {
    std::vector<double> moves;
    double largest = 0.0;
    std::size_t largest_list = 0;
    double second = 0.0;

    // The moves from `before` to `after` (nlist rows of `dimension` floats each).
    static CentroidMoves between(std::span<const float> before, std::span<const float> after,
                                 std::size_t dimension);
};

// assign_rows for k-means: `bounds` holds each row's distance bounds (centroid_search.hpp) and is kept
// up to date. Without `moves` every row is searched. With them (the centroids moved by `moves` since
// `lists` and `bounds` were made), a row keeps its list when its moved bounds, or failing that its exact
// distance to that list, prove that no other centroid can be nearer; only the others are searched. The
// lists are the same either way.
void assign_rows_with_bounds(const CentroidSearch& search, Rows rows, std::size_t count, std::uint32_t* lists,
                             CentroidSearch::DistanceBounds* bounds, const CentroidMoves* moves,
                             std::size_t threads, const InterruptCheck& interrupt,
                             const std::function<void(std::size_t)>& piece_done = {});

} // namespace vorn::index
