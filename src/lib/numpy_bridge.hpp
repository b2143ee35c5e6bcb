// The only part of the module that knows NumPy's C API. It is loaded lazily: `import vorn` works
// without NumPy, and calls that never see an array never import it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorn::py::numpy {

enum class Dtype { u8, u16, u32, f32 };

// What a fast path needs of an array: element count and data. `usable` is false when the array
// is misaligned, not contiguous in the required order or has no data pointer.
struct ArrayView {
    const void* data = nullptr;
    std::size_t count = 0;
    std::size_t rows = 0; // size of dimension 0
    bool usable = false;
};

enum class Match { error = -1, no = 0, yes = 1 };

// Whether `obj` is a NumPy array (or subclass) with exactly `ndim` dimensions and a dtype
// equivalent to `dtype`. `c_order_only` asks for C_CONTIGUOUS; otherwise C or F contiguity serves.
Match match_array(PyObject* obj, int ndim, Dtype dtype, bool c_order_only, ArrayView& view);

// The buffer of an array result: `size` elements left uninitialised, since the kernel that fills it
// writes every one (zeroing first would cost a pass over memory that is about to be overwritten).
// Freed with the buffer unless array_result takes it over.
template <class T>
class ArrayBuffer {
public:
    explicit ArrayBuffer(std::size_t size) : data_(size != 0 ? new T[size] : nullptr), size_(size) {}
    T* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    operator std::span<T>() { return {data_.get(), size_}; }
    // Hands the buffer over; it is then freed with delete[] by its new owner.
    T* release() { return data_.release(); }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_;
};

// New one-dimensional arrays that take over the buffer without copying it.
PyObject* array_result(ArrayBuffer<std::uint8_t>&& buffer);
PyObject* array_result(ArrayBuffer<std::uint32_t>&& buffer);
PyObject* array_result(ArrayBuffer<float>&& buffer);

} // namespace vorn::py::numpy
