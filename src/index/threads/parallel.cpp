#include "index/threads/parallel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::index {

namespace {

// How often a waiting caller wakes to ask the interrupt (which paces its own questions).
constexpr std::chrono::milliseconds kWaitSlice{5};

// What the threads of one call share: the next task, the first error, and how many threads still run.
class Tasks {
public:
    Tasks(std::size_t count, const std::function<void(std::size_t)>& task, const InterruptCheck& interrupt)
        : count_(count), task_(task), interrupt_(interrupt) {}

    // Takes tasks until none is left or one failed.
    void work() {
        for (std::size_t i = next_.fetch_add(1); i < count_ && !failed_.load(); i = next_.fetch_add(1)) {
            try {
                interrupt_.stop_if_requested();
                task_(i);
            } catch (...) {
                fail(std::current_exception());
            }
        }
    }

    // One more thread runs work(); it calls finished() when it is done.
    void started() {
        const std::lock_guard lock(mutex_);
        ++running_;
    }
    void finished() {
        const std::lock_guard lock(mutex_);
        if (--running_ == 0) {
            all_finished_.notify_all();
        }
    }

    // Waits until every started thread finished, asking the interrupt between slices of waiting.
    void wait() {
        std::unique_lock lock(mutex_);
        while (running_ > 0) {
            all_finished_.wait_for(lock, kWaitSlice);
            if (running_ == 0 || !interrupt_.can_stop()) {
                continue;
            }
            lock.unlock(); // the question may take a while (the interpreter's lock); finishers must not wait
            if (interrupt_.requested()) {
                fail(std::make_exception_ptr(Interrupted{}));
            }
            lock.lock();
        }
    }

    void rethrow() const {
        if (first_error_) {
            std::rethrow_exception(first_error_);
        }
    }

private:
    void fail(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        if (!first_error_) {
            first_error_ = std::move(error);
        }
        failed_.store(true);
    }

    std::size_t count_;
    const std::function<void(std::size_t)>& task_;
    const InterruptCheck& interrupt_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable all_finished_;
    std::size_t running_ = 0;
    std::exception_ptr first_error_;
};

} // namespace

void parallel_for(std::size_t tasks, std::size_t threads, const std::function<void(std::size_t)>& task,
                  const InterruptCheck& interrupt) {
    if (threads <= 1 || tasks <= 1) {
        for (std::size_t i = 0; i < tasks; ++i) {
            if (interrupt.requested()) [[unlikely]] {
                throw Interrupted{};
            }
            task(i);
        }
        return;
    }
    Tasks shared(tasks, task, interrupt);
    // The caller only waits. Working on it as well was measured slower: the new thread then often
    // started on the caller's processor and waited there for the scheduler to move it.
    std::vector<std::thread> workers;
    const std::size_t wanted = threads < tasks ? threads : tasks;
    workers.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
        shared.started();
        try {
            workers.emplace_back([&shared] {
                shared.work();
                shared.finished();
            });
        } catch (const std::system_error&) {
            shared.finished();
            break; // no more threads: the ones running share the rest
        }
    }
    if (workers.empty()) {
        shared.work();
    } else {
        shared.wait();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    shared.rethrow();
}

} // namespace vorn::index
