#include "common/interrupt.hpp"

#include <time.h>

namespace vorn {

namespace {

// The coarse monotonic clock: a few nanoseconds to read (no system call), ticking every few milliseconds,
// which is all a pace of 10 ms needs.
std::int64_t coarse_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

bool InterruptCheck::requested() const {
    return poll_ != nullptr && poll_(context_);
}

void InterruptCheck::stop_if_requested() const {
    if (requested()) {
        throw Interrupted{};
    }
}

PacedInterrupt::PacedInterrupt(InterruptCheck caller, std::chrono::nanoseconds interval)
    : caller_(caller), caller_thread_(std::this_thread::get_id()), interval_ns_(interval.count()),
      next_ask_ns_(coarse_now_ns() + interval.count()) {}

bool PacedInterrupt::requested() {
    if (stopped_.load(std::memory_order_relaxed)) {
        return true;
    }
    if (std::this_thread::get_id() != caller_thread_) {
        return false;
    }
    const std::int64_t now = coarse_now_ns();
    if (now < next_ask_ns_) {
        return false;
    }
    next_ask_ns_ = now + interval_ns_;
    if (!caller_.requested()) {
        return false;
    }
    stopped_.store(true, std::memory_order_relaxed);
    return true;
}

} // namespace vorn
