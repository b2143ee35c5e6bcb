#include "lib/interrupts.hpp"

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "lib/py_ref.hpp"

namespace vorn::py {

namespace {

bool signal_raised(void*) {
    return PyErr_CheckSignals() != 0;
}

// The calling thread's state, detached while the work runs: attach, read and re-arm SIGINT, detach.
bool sigint_arrived(void* thread) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread));
    const bool arrived = PyOS_InterruptOccurred() != 0; // reads and clears SIGINT's flag only
    if (arrived) {
        PyErr_SetInterruptEx(SIGINT); // its handler runs once the work has unwound
    }
    PyEval_SaveThread();
    return arrived;
}

// threading.main_thread().ident, looked up once (0 until then, and again in a child after fork(), whose
// main thread is the one that forked).
std::atomic<unsigned long> main_thread_ident{0};

unsigned long main_thread() {
    const unsigned long known = main_thread_ident.load(std::memory_order_relaxed);
    if (known != 0) {
        return known;
    }
    static std::once_flag fork_hook;
    std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, [] { main_thread_ident.store(0); }); });
    Ref main = Ref::steal(PyImport_ImportModuleAttrString("threading", "main_thread"));
    Ref thread = main ? Ref::steal(PyObject_CallNoArgs(main.get())) : Ref();
    Ref ident = thread ? Ref::steal(PyObject_GetAttrString(thread.get(), "ident")) : Ref();
    const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) {
        PyErr_Clear(); // unknown: every thread asks, and PyOS_InterruptOccurred answers no off the main one
        return PyThread_get_thread_ident();
    }
    main_thread_ident.store(value, std::memory_order_relaxed);
    return value;
}

} // namespace

InterruptCheck python_signals() {
    return InterruptCheck(signal_raised);
}

InterruptCheck sigint_while_detached() {
    if (PyThread_get_thread_ident() != main_thread()) {
        return InterruptCheck();
    }
    return InterruptCheck(sigint_arrived, PyThreadState_Get());
}

bool signal_handlers_returned() {
    return !PyErr_Occurred() && PyErr_CheckSignals() == 0;
}

} // namespace vorn::py
