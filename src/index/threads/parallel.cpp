#include "index/threads/parallel.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::index {

void parallel_for(std::size_t tasks, std::size_t threads, const std::function<void(std::size_t)>& task) {
    if (threads <= 1 || tasks <= 1) {
        for (std::size_t i = 0; i < tasks; ++i) {
            task(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < tasks && !failed.load(); i = next.fetch_add(1)) {
            try {
                task(i);
            } catch (...) {
                const std::lock_guard lock(error_mutex);
                if (!first_error) {
                    first_error = std::current_exception();
                }
                failed.store(true);
            }
        }
    };
    // The caller only waits. Working on it as well was measured slower: the new thread then often
    // started on the caller's processor and waited there for the scheduler to move it.
    std::vector<std::thread> workers;
    const std::size_t wanted = threads < tasks ? threads : tasks;
    workers.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // no more threads: the ones running share the rest
        }
    }
    if (workers.empty()) {
        work();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

} // namespace vorn::index
