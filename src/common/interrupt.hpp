// Abandoning a long computation at its caller's request.
//
// Building a rotation costs O(d^3): hours for the largest dimensions a state may announce. Whoever asks
// for one passes an InterruptCheck, which the computation asks at short intervals (milliseconds apart at
// any size) whether to give up. When it answers yes, the computation throws Interrupted, and unwinding
// frees everything it allocated: nothing is left behind. Asking only reads; it never changes a result.
//
// The cores know nothing of what a check looks at. The Python bindings pass one that looks at the
// interpreter's signals (lib/interrupts.hpp), so that Ctrl-C raises KeyboardInterrupt.
//
// Work that runs on several threads (the index calls) asks through a PacedInterrupt: only the thread
// that started the call asks the caller's check, at most once per interval, and every other thread reads
// the flag that the first yes sets, so the threads of one call stop together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace vorn {

// Thrown by a computation whose InterruptCheck asked it to stop. It carries no reason, since the caller
// knows it (the Python check leaves its exception set), and it is no std::exception, so that no handler
// of errors mistakes it for one: the Python boundary catches it by name (lib/errors.hpp).
struct Interrupted {};

class InterruptCheck {
public:
    // Answers whether to stop; `context` is the pointer given with it.
    using Poll = bool (*)(void* context);

    // Never asks to stop.
    constexpr InterruptCheck() = default;
    constexpr explicit InterruptCheck(Poll poll, void* context = nullptr) : poll_(poll), context_(context) {}

    // Whether this check can ever ask to stop (false for the default one).
    bool can_stop() const { return poll_ != nullptr; }
    // Whether the caller asks to stop now. Defined out of line, at the baseline instruction set, so that
    // kernels compiled for wider ones can call it.
    bool requested() const;
    // Throws Interrupted when requested().
    void stop_if_requested() const;

private:
    Poll poll_ = nullptr;
    void* context_ = nullptr;
};

// The interrupt of one call whose work may run on several threads. The thread that makes it is the
// caller: its requests ask `caller` (a check that may only run on that thread, such as one that looks at
// the interpreter), at most once per `interval`, and never for more than a tenth of the time: a question
// that took long (the interpreter's lock held by a busy thread) pushes the next one back nine times as
// far. In between, a request costs one read of a coarse clock. A request on any other thread only reads
// the shared flag that the first yes sets. check() is the InterruptCheck to hand to the work; it is valid
// while this object lives, on every thread.
class PacedInterrupt {
public:
    static constexpr std::chrono::milliseconds kInterval{10};

    explicit PacedInterrupt(InterruptCheck caller, std::chrono::nanoseconds interval = kInterval);
    PacedInterrupt(const PacedInterrupt&) = delete;
    PacedInterrupt& operator=(const PacedInterrupt&) = delete;

    InterruptCheck check() { return caller_.can_stop() ? InterruptCheck(poll, this) : InterruptCheck(); }
    bool requested();

private:
    static bool poll(void* self) { return static_cast<PacedInterrupt*>(self)->requested(); }

    InterruptCheck caller_;
    std::thread::id caller_thread_;
    std::int64_t interval_ns_;
    static constexpr std::int64_t kNotYet = -1;
    std::int64_t next_ask_ns_ =
        kNotYet; // read and written by the caller's thread only; set at its first request
    std::atomic<bool> stopped_{false};
};

// Steps of work between two questions to an interrupt, for a step that costs `work` elementary
// operations (a multiply-add, a value read): about 2^16 operations, tens of microseconds, so that asking
// costs nothing measurable however cheap a step is, and never fewer than one step however costly.
constexpr std::size_t steps_per_check(std::size_t work) {
    constexpr std::size_t kWorkPerCheck = std::size_t{1} << 16;
    return work >= kWorkPerCheck ? 1 : kWorkPerCheck / (work == 0 ? 1 : work);
}

} // namespace vorn
