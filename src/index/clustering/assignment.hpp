// Assigning many rows to their nearest lists, the step k-means repeats and every add runs: the rows
// cut into pieces of about ten milliseconds of work, each piece shared among threads (every row's
// answer is its own, so the thread count changes nothing), and between pieces, on the caller's
// thread, the caller's interrupt check and progress report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// assign_rows for rows that each come with a list near them (`lists` holds it on entry: k-means passes
// each row's list of the iteration before): a row whose nearest the neighbours of that list settle
// (CentroidSearch::nearest_from) costs a few exact sums; only the others are searched in full. The
// lists are the same either way.
void assign_rows_near(const CentroidSearch& search, const CentroidSearch::Neighbours& neighbours, Rows rows,
                      std::size_t count, std::uint32_t* lists, std::size_t threads,
                      const InterruptCheck& interrupt,
                      const std::function<void(std::size_t)>& piece_done = {});

} // namespace vorn::index
