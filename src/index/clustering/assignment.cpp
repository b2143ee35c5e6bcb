#include "index/clustering/assignment.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "index/threads/parallel.hpp"

namespace vorn::index {

namespace {

constexpr std::size_t kTaskRows = 288;                   // rows a thread takes at a time
constexpr std::size_t kPieceWork = std::size_t{1} << 30; // multiply-adds between checks: ~10 ms

// Runs task(from, to, scratch) over [0, count) in tasks of kTaskRows rows on up to `threads` threads, in
// pieces of about ten milliseconds with the interrupt check and the report between them.
template <class Task>
void in_pieces(const CentroidSearch& search, std::size_t count, std::size_t threads,
               const InterruptCheck& interrupt, const std::function<void(std::size_t)>& piece_done,
               const Task& task) {
    threads = std::max<std::size_t>(1, threads);
    const std::size_t per_row = std::max<std::size_t>(1, search.nlist() * search.dimension());
    const std::size_t tasks_per_piece = std::max(threads, kPieceWork / per_row / kTaskRows + 1);
    const std::size_t piece = tasks_per_piece * kTaskRows;
    for (std::size_t first = 0; first < count; first += piece) {
        interrupt.stop_if_requested();
        const std::size_t end = std::min(count, first + piece);
        const std::size_t tasks = (end - first + kTaskRows - 1) / kTaskRows;
        parallel_for(tasks, threads, [&](std::size_t t) {
            CentroidSearch::Scratch scratch;
            const std::size_t from = first + t * kTaskRows;
            task(from, std::min(end, from + kTaskRows), scratch);
        });
        if (piece_done) {
            piece_done(end);
        }
    }
    interrupt.stop_if_requested();
}

// Bounds moved by at most `by`, still bounds: the upper one rounded up, the lower one down.
float moved_up(float value, double by) {
    const double moved = static_cast<double>(value) + by;
    const float rounded = static_cast<float>(moved);
    return static_cast<double>(rounded) < moved ? std::nextafter(rounded, INFINITY) : rounded;
}

float moved_down(float value, double by) {
    const double moved = static_cast<double>(value) - by;
    if (!(moved > 0.0)) {
        return 0.0f;
    }
    const float rounded = static_cast<float>(moved);
    return static_cast<double>(rounded) > moved ? std::nextafter(rounded, 0.0f) : rounded;
}

} // namespace

CentroidMoves CentroidMoves::between(std::span<const float> before, std::span<const float> after,
                                     std::size_t dimension) {
    CentroidMoves out;
    const std::size_t nlist = after.size() / dimension;
    out.moves.resize(nlist);
    for (std::size_t j = 0; j < nlist; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < dimension; ++i) {
            const double step = static_cast<double>(after[j * dimension + i]) -
                                static_cast<double>(before[j * dimension + i]);
            sum += step * step;
        }
        // The double sum is off by far less than one part in 2^40: that much more, rounded up.
        const double move = std::sqrt(sum) * (1.0 + 0x1p-40) + 0x1p-1000;
        out.moves[j] = move;
        if (move > out.largest) {
            out.second = out.largest;
            out.largest = move;
            out.largest_list = j;
        } else if (move > out.second) {
            out.second = move;
        }
    }
    return out;
}

void assign_rows(const CentroidSearch& search, Rows rows, std::size_t count, std::uint32_t* lists,
                 std::size_t threads, const InterruptCheck& interrupt,
                 const std::function<void(std::size_t)>& piece_done) {
    in_pieces(search, count, threads, interrupt, piece_done,
              [&](std::size_t from, std::size_t to, CentroidSearch::Scratch& scratch) {
                  std::vector<const float*> pointers(to - from);
                  for (std::size_t r = from; r < to; ++r) {
                      pointers[r - from] = rows.row(r);
                  }
                  search.nearest(pointers.data(), to - from, 1, lists + from, scratch);
              });
}

void assign_rows_with_bounds(const CentroidSearch& search, Rows rows, std::size_t count, std::uint32_t* lists,
                             CentroidSearch::DistanceBounds* bounds, const CentroidMoves* moves,
                             std::size_t threads, const InterruptCheck& interrupt,
                             const std::function<void(std::size_t)>& piece_done) {
    in_pieces(search, count, threads, interrupt, piece_done,
              [&](std::size_t from, std::size_t to, CentroidSearch::Scratch& scratch) {
                  std::vector<std::size_t> open;
                  for (std::size_t r = from; r < to; ++r) {
                      if (moves != nullptr) {
                          CentroidSearch::DistanceBounds& b = bounds[r];
                          const std::uint32_t list = lists[r];
                          b.upper = moved_up(b.upper, moves->moves[list]);
                          b.lower = moved_down(b.lower,
                                               list == moves->largest_list ? moves->second : moves->largest);
                          if (search.certainly_nearest(b)) {
                              continue;
                          }
                          b.upper = search.upper_distance(rows.row(r), list);
                          if (search.certainly_nearest(b)) {
                              continue;
                          }
                      }
                      open.push_back(r);
                  }
                  std::vector<const float*> pointers(open.size());
                  std::vector<std::uint32_t> found(open.size());
                  std::vector<CentroidSearch::DistanceBounds> found_bounds(open.size());
                  for (std::size_t o = 0; o < open.size(); ++o) {
                      pointers[o] = rows.row(open[o]);
                  }
                  search.nearest_with_bounds(pointers.data(), open.size(), found.data(), found_bounds.data(),
                                             scratch);
                  for (std::size_t o = 0; o < open.size(); ++o) {
                      lists[open[o]] = found[o];
                      bounds[open[o]] = found_bounds[o];
                  }
              });
}

} // namespace vorn::index
