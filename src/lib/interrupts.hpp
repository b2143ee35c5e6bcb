// How the bindings let Ctrl-C stop the cores' long computations.
//
// With the GIL held (vorn, and building a rotation in either module), python_signals() runs the
// interpreter's pending signal handlers when a core asks it: when a handler raises, the check asks the
// core to stop and leaves that exception set; the core frees what it allocated and throws Interrupted,
// which `guarded` (lib/errors.hpp) turns into the entry point's error return with the exception
// untouched. A handler that does not raise lets the work go on.
//
// vorn_index runs its work with the GIL released, often under an index's lock, on several threads. There
// interruptible_without_gil() hands the work a PacedInterrupt whose caller's check attaches the calling
// thread to the interpreter for a moment, at most every 10 ms, and asks only whether SIGINT arrived
// (PyOS_InterruptOccurred, a flag read; the signal is armed again at once, so that its handler still
// runs). No Python code runs there, so the rule of shared_index.hpp holds: a handler that touched the
// same index, or joined a thread that waits for it, would otherwise deadlock. Once the work has unwound
// (its locks released, an interrupted add taken back), the GIL is held again and the pending handlers run:
// KeyboardInterrupt, or whatever a handler raises, ends the call; a handler that returns normally makes
// the work start over, as if the signal had come before the call. Other signals' handlers run when the
// call returns, as before. Signals are delivered on the main thread only, so elsewhere the work is
// never asked to stop and pays nothing.
#pragma once

#include "common/interrupt.hpp"
#include "lib/gil.hpp"

namespace vorn::py {

// The thread must be attached to the interpreter (hold the GIL on a GIL build) for as long as the core
// may ask. Signal handlers run only on the main thread; elsewhere the check never asks to stop.
InterruptCheck python_signals();

// With the GIL held: a check that the calling thread may ask while detached from the interpreter (it
// attaches for the question), answering whether SIGINT arrived; the check that never stops off the main
// thread.
InterruptCheck sigint_while_detached();

// With the GIL held, after work stopped with Interrupted: runs the pending signal handlers. True when
// they returned normally (the work should start over), false with their exception set.
bool signal_handlers_returned();

// work(const InterruptCheck&), with the GIL released and Ctrl-C stopping it (see above). Called with the
// GIL held; throws Interrupted with KeyboardInterrupt (or a handler's exception) set.
template <class Work>
decltype(auto) interruptible_without_gil(Work&& work) {
    for (;;) {
        try {
            PacedInterrupt interrupt(sigint_while_detached());
            return without_gil([&]() -> decltype(auto) { return work(interrupt.check()); });
        } catch (const Interrupted&) {
            if (!signal_handlers_returned()) {
                throw;
            }
        }
    }
}

} // namespace vorn::py
