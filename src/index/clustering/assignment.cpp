/*
 * Assigns each row its nearest list on many threads. The rows are cut into pieces of about 2^30
 * multiply-adds, and each piece into tasks of kTaskRows rows run by parallel_for. Before each
 * piece and after the last, the interrupt is asked, and piece_done is called after each piece.
 * Each row writes only its own lists entry.
 */
#include "index/clustering/assignment.hpp"

#include <algorithm>
#include <vector>

#include "index/threads/parallel.hpp"

namespace vorn::index {

namespace {

// 288 is three blocks of 96 rows.
constexpr std::size_t kTaskRows = 288;                   // rows a thread takes at a time
constexpr std::size_t kPieceWork = std::size_t{1} << 30; // multiply-adds between checks: ~10 ms

// Runs task(from, to, scratch) over [0, count) in tasks of kTaskRows rows on up to `threads` threads, in
// pieces of about ten milliseconds with the interrupt check and the report between them.
template <class Task>
void in_pieces(const CentroidSearch& search, std::size_t count, std::size_t threads,
               const InterruptCheck& interrupt, const std::function<void(std::size_t)>& piece_done,
               const Task& task) {
    // Zero threads runs as one.
    threads = std::max<std::size_t>(1, threads);
    // A full search of one row costs about nlist * dimension multiply-adds; at least 1 keeps the
    // division below defined.
    const std::size_t per_row = std::max<std::size_t>(1, search.nlist() * search.dimension());
    // With nlist 1024 and dimension 128: 2^30 / 131072 = 8192, / 288 = 28, + 1 = 29 tasks, piece
    // 8352 rows. The max keeps every thread busy.
    const std::size_t tasks_per_piece = std::max(threads, kPieceWork / per_row / kTaskRows + 1);
    const std::size_t piece = tasks_per_piece * kTaskRows;
    for (std::size_t first = 0; first < count; first += piece) {
        interrupt.stop_if_requested();
        const std::size_t end = std::min(count, first + piece);
        // Rounded up: the last task may be short.
        const std::size_t tasks = (end - first + kTaskRows - 1) / kTaskRows;
        parallel_for(tasks, threads, [&](std::size_t t) {
            // Each task has its own scratch, so threads share no buffers.
            CentroidSearch::Scratch scratch;
            const std::size_t from = first + t * kTaskRows;
            task(from, std::min(end, from + kTaskRows), scratch);
        });
        if (piece_done) {
            piece_done(end);
        }
    }
    // This check also runs when count is 0.
    interrupt.stop_if_requested();
}

} // namespace

void assign_rows(const CentroidSearch& search, Rows rows, std::size_t count, std::uint32_t* lists,
                 std::size_t threads, const InterruptCheck& interrupt,
                 const std::function<void(std::size_t)>& piece_done) {
    in_pieces(search, count, threads, interrupt, piece_done,
              [&](std::size_t from, std::size_t to, CentroidSearch::Scratch& scratch) {
                  std::vector<const float*> pointers(to - from);
                  for (std::size_t r = from; r < to; ++r) {
                      pointers[r - from] = rows.row(r);
                  }
                  // Each row gets its single nearest list, in lists[from, to).
                  search.nearest(pointers.data(), to - from, 1, lists + from, scratch);
              });
}

void assign_rows_near(const CentroidSearch& search, const CentroidSearch::Neighbours& neighbours, Rows rows,
                      std::size_t count, std::uint32_t* lists, std::size_t threads,
                      const InterruptCheck& interrupt, const std::function<void(std::size_t)>& piece_done) {
    in_pieces(search, count, threads, interrupt, piece_done,
              [&](std::size_t from, std::size_t to, CentroidSearch::Scratch& scratch) {
                  std::vector<std::size_t> open;
                  for (std::size_t r = from; r < to; ++r) {
                      // lists[r] is read as the starting list and overwritten only when
                      // nearest_from settles it; rows it cannot settle keep their old value until
                      // the batch search below.
                      if (!search.nearest_from(rows.row(r), lists[r], neighbours, lists + r, scratch)) {
                          open.push_back(r);
                      }
                  }
                  std::vector<const float*> pointers(open.size());
                  std::vector<std::uint32_t> found(open.size());
                  for (std::size_t o = 0; o < open.size(); ++o) {
                      pointers[o] = rows.row(open[o]);
                  }
                  // The unsettled rows are searched together in one call.
                  search.nearest(pointers.data(), open.size(), 1, found.data(), scratch);
                  for (std::size_t o = 0; o < open.size(); ++o) {
                      lists[open[o]] = found[o];
                  }
              });
}

} // namespace vorn::index
