// A reader-writer lock: many searches of one index at once, an add alone.
//
// Writers go first: once an add waits, searches that arrive after it wait behind it, so a steady
// stream of searches from other threads cannot keep an add waiting for ever. Not recursive: a thread
// that holds the lock never takes it again (shared_index.hpp runs no Python code while it is held).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vorn::py {

class ReadWriteLock {
public:
    void lock_shared() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [this] { return !writing_ && waiting_writers_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::lock_guard guard(mutex_);
        if (--readers_ == 0) {
            changed_.notify_all();
        }
    }

    void lock() {
        std::unique_lock guard(mutex_);
        ++waiting_writers_;
        changed_.wait(guard, [this] { return !writing_ && readers_ == 0; });
        --waiting_writers_;
        writing_ = true;
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        writing_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t readers_ = 0;
    std::size_t waiting_writers_ = 0;
    bool writing_ = false;
};

} // namespace vorn::py
