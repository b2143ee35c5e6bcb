// Abandoning a long computation at its caller's request.
//
// Building a rotation costs O(d^3): hours for the largest dimensions a state may announce. Whoever asks
// for one passes an InterruptCheck, which the computation asks at short intervals (milliseconds apart at
// any size) whether to give up. When it answers yes, the computation throws Interrupted, and unwinding
// frees everything it allocated: nothing is left behind. Asking only reads; it never changes a result.
//
// The cores know nothing of what a check looks at. The Python bindings pass one that runs the
// interpreter's pending signal handlers (lib/interrupts.hpp), so that Ctrl-C raises KeyboardInterrupt.
#pragma once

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

    // Whether the caller asks to stop now. Defined out of line, at the baseline instruction set, so that
    // kernels compiled for wider ones can call it.
    bool requested() const;
    // Throws Interrupted when requested().
    void stop_if_requested() const;

private:
    Poll poll_ = nullptr;
    void* context_ = nullptr;
};

} // namespace vorn
