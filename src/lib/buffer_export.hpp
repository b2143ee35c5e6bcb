// A held buffer export of a Python object (PEP 3118): while it is held, the exporter keeps the memory
// where it is (a NumPy array cannot be resized by anyone who checks, a bytearray refuses to resize),
// so the memory may be read with the GIL released.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

namespace vorn::py {

class BufferExport {
public:
    BufferExport() = default;
    BufferExport(const BufferExport&) = delete;
    BufferExport& operator=(const BufferExport&) = delete;
    ~BufferExport() { release(); }

    // Exports `obj`'s memory as one C-contiguous, read-only block. False with the exporter's
    // exception set when it cannot.
    bool take(PyObject* obj) {
        release();
        if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS) < 0) {
            return false;
        }
        held_ = true;
        return true;
    }
    void release() {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }

    const void* data() const { return view_.buf; }
    std::size_t size_bytes() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

} // namespace vorn::py
