// The counts the index methods take: k and candidates (at least 1), and threads (at least 1, or None
// for every CPU this process may run on). Each returns false with an exception set: TypeError
// "argument '{name}': ..." for a value that is not an integer, OverflowError beyond 64 bits, and
// ValueError "{name} must be at least 1, got {value}" for zero and negative values.
#pragma once

#include <Python.h>

#include <cstddef>

namespace vorn::py {

bool positive_count(PyObject* obj, const char* name, std::size_t& out);

// `obj` is nullptr when the argument was not given.
bool thread_count(PyObject* obj, std::size_t& out);

// The CPUs this process may run on (its affinity mask, which taskset and container limits narrow),
// at least 1.
std::size_t available_cpus();

} // namespace vorn::py
