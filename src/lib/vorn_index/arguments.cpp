/*
 * Reads the count arguments of the index methods. positive_count converts to a 64-bit integer and
 * rejects anything below 1. thread_count sends an absent or None argument to available_cpus, which
 * grows an affinity mask until the kernel accepts it.
 */
#include "lib/vorn_index/arguments.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdint>

#include "lib/args.hpp"

namespace vorn::py {

bool positive_count(PyObject* obj, const char* name, std::size_t& out) {
    std::int64_t value = 0;
    if (!convert_i64(obj, name, value)) {
        return false;
    }
    if (value < 1) {
        PyErr_Format(PyExc_ValueError, "%s must be at least 1, got %lld", name,
                     static_cast<long long>(value));
        return false;
    }
    out = static_cast<std::size_t>(value);
    return true;
}

bool thread_count(PyObject* obj, std::size_t& out) {
    if (obj == nullptr || obj == Py_None) {
        out = available_cpus();
        return true;
    }
    return positive_count(obj, "threads", out);
}

std::size_t available_cpus() {
    // The mask grows until it holds every CPU the kernel knows (EINVAL means it was too small).
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) {
            return 1;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        const int status = sched_getaffinity(0, bytes, mask);
        const int error = errno;
        const int count = status == 0 ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (status == 0) {
            return count > 0 ? static_cast<std::size_t>(count) : 1;
        }
        if (error != EINVAL) {
            return 1;
        }
    }
    return 1;
}

} // namespace vorn::py
