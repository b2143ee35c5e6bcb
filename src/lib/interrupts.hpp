// The InterruptCheck every binding passes to the cores' long computations (building a rotation, in the
// constructor and in unpickling alike): it runs the interpreter's pending signal handlers, so Ctrl-C
// raises KeyboardInterrupt within milliseconds instead of after minutes of work.
//
// When a handler raises, the check asks the core to stop and leaves that exception set; the core frees
// what it allocated and throws Interrupted, which `guarded` (lib/errors.hpp) turns into the entry
// point's error return with the exception untouched. A handler that does not raise lets the work go on.
#pragma once

#include "common/interrupt.hpp"

namespace vorn::py {

// The thread must be attached to the interpreter (hold the GIL on a GIL build) for as long as the core
// may ask: a binding that detaches while it computes needs a check that attaches first. Signal handlers
// run only on the main thread; elsewhere the check never asks to stop.
InterruptCheck python_signals();

} // namespace vorn::py
