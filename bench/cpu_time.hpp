// Processor time of the whole process, for the native benchmarks: on a shared machine, time that other
// processes take from this one does not count against the code measured.
#pragma once

#include <ctime>

inline double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
