#include "lib/interrupts.hpp"

#include <Python.h>

namespace vorn::py {

namespace {

bool signal_raised(void*) {
    return PyErr_CheckSignals() != 0;
}

} // namespace

InterruptCheck python_signals() {
    return InterruptCheck(signal_raised);
}

} // namespace vorn::py
