#include "index/clustering/assignment.hpp"

#include <algorithm>
#include <vector>

#include "index/threads/parallel.hpp"

namespace vorn::index {

namespace {

constexpr std::size_t kTaskRows = 288;                   // rows a thread takes at a time
constexpr std::size_t kPieceWork = std::size_t{1} << 30; // multiply-adds between checks: ~10 ms

} // namespace

void assign_rows(const CentroidSearch& search, Rows rows, std::size_t count, std::uint32_t* lists,
                 std::size_t threads, const InterruptCheck& interrupt,
                 const std::function<void(std::size_t)>& piece_done) {
    threads = std::max<std::size_t>(1, threads);
    const std::size_t per_row = std::max<std::size_t>(1, search.nlist() * search.dimension());
    const std::size_t tasks_per_piece = std::max(threads, kPieceWork / per_row / kTaskRows + 1);
    const std::size_t piece = tasks_per_piece * kTaskRows;
    for (std::size_t first = 0; first < count; first += piece) {
        interrupt.stop_if_requested();
        const std::size_t end = std::min(count, first + piece);
        const std::size_t tasks = (end - first + kTaskRows - 1) / kTaskRows;
        parallel_for(tasks, threads, [&](std::size_t task) {
            CentroidSearch::Scratch scratch;
            const std::size_t from = first + task * kTaskRows;
            const std::size_t to = std::min(end, from + kTaskRows);
            std::vector<const float*> pointers(to - from);
            for (std::size_t r = from; r < to; ++r) {
                pointers[r - from] = rows.row(r);
            }
            search.nearest(pointers.data(), to - from, 1, lists + from, scratch);
        });
        if (piece_done) {
            piece_done(end);
        }
    }
    interrupt.stop_if_requested();
}

} // namespace vorn::index
