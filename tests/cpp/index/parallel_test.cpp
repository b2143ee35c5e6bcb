// parallel_for runs every task exactly once on any number of threads, and a task's exception reaches
// the caller after every thread has stopped.
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "index/search/shared_search.hpp"
#include "index/threads/parallel.hpp"

namespace vorn::index {
namespace {

TEST(ParallelFor, RunsEveryTaskOnceWhateverTheThreadCount) {
    // Thread counts include 0 and more threads than tasks, and task counts include 0; each pair
    // must run every task exactly once.
    for (std::size_t threads : {0, 1, 2, 3, 7, 100}) {
        for (std::size_t tasks : {0, 1, 5, 64}) {
            // Atomic counters, since tasks may run on several threads at once.
            std::vector<std::atomic<int>> runs(tasks);
            parallel_for(tasks, threads, [&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t i = 0; i < tasks; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << "threads=" << threads << " tasks=" << tasks << " task " << i;
            }
        }
    }
}

TEST(ParallelFor, RethrowsATasksException) {
    for (std::size_t threads : {1, 4}) {
        // Task 5 throws; on one thread and on four the same exception type must reach the caller.
        EXPECT_THROW(parallel_for(16, threads,
                                  [](std::size_t i) {
                                      if (i == 5) {
                                          throw std::runtime_error("task 5");
                                      }
                                  }),
                     std::runtime_error);
    }
}

TEST(Piece, CutsIntoContiguousPiecesOfNearlyEqualSize) {
    // Ten items in three pieces as half-open ranges: the first piece takes the remainder, giving
    // sizes 4, 3 and 3.
    const std::pair<std::size_t, std::size_t> pieces[] = {piece(10, 3, 0), piece(10, 3, 1), piece(10, 3, 2)};
    EXPECT_EQ(pieces[0], (std::pair<std::size_t, std::size_t>{0, 4}));
    EXPECT_EQ(pieces[1], (std::pair<std::size_t, std::size_t>{4, 7}));
    EXPECT_EQ(pieces[2], (std::pair<std::size_t, std::size_t>{7, 10}));
}

} // namespace
} // namespace vorn::index
