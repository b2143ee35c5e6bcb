// A process-wide object created on first use (a class's type object, the InternalFailure class, the
// NumPy C API), safe when calls overlap on a free-threaded interpreter.
//
// After creation every use is one acquire load. Creation runs under a PyMutex, which detaches the
// calling thread from the interpreter while it waits: a waiting thread never holds the GIL that the
// creating thread may need to finish (an import, a type creation).
#pragma once

#include <Python.h>

#include <atomic>

namespace vorn::py {

template <class T>
class Once {
public:
    // The object, created by `create()` if no earlier call succeeded. `create` returns nullptr with
    // a Python exception set on failure; the next call then tries again.
    template <class Create>
    T* get(Create&& create) {
        T* value = value_.load(std::memory_order_acquire);
        if (value != nullptr) {
            return value;
        }
        PyMutex_Lock(&lock_);
        value = value_.load(std::memory_order_relaxed);
        if (value == nullptr) {
            value = create();
            value_.store(value, std::memory_order_release);
        }
        PyMutex_Unlock(&lock_);
        return value;
    }

    // Whether an earlier call created the object (ordered like get()'s fast path).
    bool loaded() const { return value_.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<T*> value_{nullptr};
    PyMutex lock_{};
};

} // namespace vorn::py
