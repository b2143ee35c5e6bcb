// The only part of the module that knows NumPy's C API. It is loaded lazily: `import vorn` works
// without NumPy, and calls that never see an array never import it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/py_ref.hpp"

namespace vorn::py::numpy {

enum class Dtype { u8, u16, u32, i32, i64, f32, f64 };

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

// New C-ordered (rows, columns) arrays that take over the vector's buffer without copying it
// (values.size() must be rows * columns).
PyObject* matrix_result(std::vector<float>&& values, std::size_t rows, std::size_t columns);
PyObject* matrix_result(std::vector<std::int32_t>&& values, std::size_t rows, std::size_t columns);
PyObject* matrix_result(std::vector<std::int64_t>&& values, std::size_t rows, std::size_t columns);

// ---- Arrays of any shape and type, for inputs that are converted through NumPy as a whole. Each
// function that takes `array` expects an object that as_array returned.

// np.asarray(obj): the object itself when it already is an array (subclasses such as np.memmap
// included), else the array NumPy builds from it (nested lists, buffers, scalars). Loads NumPy.
Ref as_array(PyObject* obj);

// Whether `obj` is a NumPy array (or subclass), without importing NumPy when nobody has: 1 yes,
// 0 no, -1 error.
int is_array(PyObject* obj);

enum class Kind { floating, integer, boolean, other }; // of the elements

Kind element_kind(PyObject* array);
bool has_dtype(PyObject* array, Dtype dtype); // equivalent dtype, any byte order
std::vector<std::size_t> shape(PyObject* array);
// str(array.dtype): "float64", "<U3", "object".
std::string dtype_name(PyObject* array);

// Whether the elements can be read where they are as a C-ordered block of `dtype` values: the dtype in
// native byte order, C-contiguous, aligned.
bool readable_in_place(PyObject* array, Dtype dtype);

// The array as a C-ordered, aligned array of `dtype`: itself when it already is one, else a copy with
// the elements converted by NumPy's cast.
Ref c_ordered(PyObject* array, Dtype dtype);

// np.take(array, ids, axis=0): the rows `ids` of an array, every id in 0 .. shape[0] - 1.
Ref take_rows(PyObject* array, std::span<const std::int64_t> ids);

} // namespace vorn::py::numpy
