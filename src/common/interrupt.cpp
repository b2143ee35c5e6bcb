#include "common/interrupt.hpp"

#include <time.h>

#include <algorithm>

namespace vorn {

namespace {

// The coarse monotonic clock: a few nanoseconds to read (no system call), ticking every few milliseconds,
// which is all a pace of 10 ms needs.
std::int64_t coarse_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A question may take at most this share of the time: the next one waits kWaitPerAsk times as long.
constexpr std::int64_t kWaitPerAsk = 9;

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
    : caller_(caller), caller_thread_(std::this_thread::get_id()), interval_ns_(interval.count()) {}

bool PacedInterrupt::requested() {
    if (stopped_.load(std::memory_order_relaxed)) {
        return true;
    }
    if (std::this_thread::get_id() != caller_thread_) {
        return false;
    }
    const std::int64_t asked = coarse_now_ns();
    if (next_ask_ns_ == kNotYet) {
        next_ask_ns_ = asked + interval_ns_; // a call shorter than the interval never asks
    }
    if (asked < next_ask_ns_) {
        return false;
    }
    const bool stop = caller_.requested();
    // Read on the coarse clock, a question takes no time unless it waited for a tick or more.
    const std::int64_t answered = coarse_now_ns();
    next_ask_ns_ = answered + std::max(interval_ns_, kWaitPerAsk * (answered - asked));
    if (!stop) {
        return false;
    }
    stopped_.store(true, std::memory_order_relaxed);
    return true;
}

} // namespace vorn
