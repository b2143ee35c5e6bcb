// Running independent tasks on a few threads. Each call starts its own threads and joins them before
// it returns (no pool survives a call, so nothing is left running across fork()). Results never
// depend on how the tasks were shared out: callers give every task its own output.
#pragma once

#include <cstddef>
#include <functional>

#include "common/interrupt.hpp"

namespace vorn::index {

// Runs task(0) .. task(tasks - 1), each exactly once, on up to `threads` new threads while the caller
// waits (on the caller's thread alone when threads or tasks are at most 1); a thread takes the next
// task as it finishes one. The first exception a task throws is rethrown once every thread has stopped
// (the remaining tasks are skipped). When no further thread can be started, the threads already
// running do all the work (the caller, when none could be started).
//
// `interrupt` is asked before every task, on the thread that takes it, and by the waiting caller every
// few milliseconds; a yes skips the remaining tasks and throws Interrupted once every thread has stopped
// (tasks that run long ask it themselves). It must answer on any thread: a PacedInterrupt's check does.
void parallel_for(std::size_t tasks, std::size_t threads, const std::function<void(std::size_t)>& task,
                  const InterruptCheck& interrupt = InterruptCheck());

} // namespace vorn::index
