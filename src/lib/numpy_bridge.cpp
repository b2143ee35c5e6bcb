#include "lib/numpy_bridge.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vorn_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "lib/errors.hpp"
#include "lib/once.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py::numpy {

namespace {

// NumPy's C API table, once loaded. Every use of the API goes through load_api() or
// api_for_lookup() first, whose acquire load orders the table written by _import_array before it.
Once<void*> api_table;

// Loads the C API once; on failure raises InternalFailure naming the import error (and a later call
// tries again).
bool load_api() {
    return api_table.get([]() -> void** {
        if (_import_array() < 0) {
            Ref error = Ref::steal(PyErr_GetRaisedException());
            Ref text = Ref::steal(error ? PyObject_Repr(error.get()) : nullptr);
            const char* rendering = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            if (rendering == nullptr) {
                PyErr_Clear();
                rendering = "unknown error";
            }
            raise_internal_failure(std::string("Failed to access NumPy array API capsule: ") + rendering);
            return nullptr;
        }
        return PyArray_API;
    }) != nullptr;
}

// An object can only be an ndarray once NumPy has been imported, so while NumPy is absent from
// sys.modules nothing needs to be loaded. Returns 1 when the API is usable, 0 when NumPy is not
// imported, -1 on error.
int api_for_lookup() {
    if (api_table.loaded()) {
        return 1;
    }
    PyObject* modules = PyImport_GetModuleDict(); // borrowed
    PyObject* numpy_module = nullptr;
    if (PyDict_GetItemStringRef(modules, "numpy", &numpy_module) < 0) {
        return -1;
    }
    Ref owned = Ref::steal(numpy_module);
    if (!owned || owned.get() == Py_None) { // None blocks the import of numpy
        return 0;
    }
    return load_api() ? 1 : -1;
}

int type_number(Dtype dtype) {
    switch (dtype) {
    case Dtype::u8:
        return NPY_UINT8;
    case Dtype::u16:
        return NPY_UINT16;
    case Dtype::u32:
        return NPY_UINT32;
    case Dtype::i32:
        return NPY_INT32;
    case Dtype::i64:
        return NPY_INT64;
    case Dtype::f32:
        return NPY_FLOAT32;
    case Dtype::f64:
        return NPY_FLOAT64;
    }
    return NPY_UINT8;
}

// The capsule that owns an array result's buffer: its pointer is the buffer itself, deleted when
// NumPy drops the array (the capsule is the array's base object).
template <class T>
void delete_buffer(PyObject* capsule) {
    delete[] static_cast<T*>(PyCapsule_GetPointer(capsule, "vorn.buffer"));
}

template <class T>
PyObject* wrap_buffer(ArrayBuffer<T>&& buffer, Dtype dtype) {
    if (!load_api()) {
        return nullptr;
    }
    npy_intp dims[1] = {static_cast<npy_intp>(buffer.size())};
    if (buffer.size() == 0) {
        return PyArray_SimpleNew(1, dims, type_number(dtype));
    }
    Ref holder = Ref::steal(PyCapsule_New(buffer.data(), "vorn.buffer", delete_buffer<T>));
    if (!holder) {
        return nullptr; // the buffer is still ours and freed with it
    }
    void* data = buffer.release();
    PyArray_Descr* descr = PyArray_DescrFromType(type_number(dtype)); // reference stolen below
    Ref array = Ref::steal(PyArray_NewFromDescr(
        &PyArray_Type, descr, 1, dims, nullptr, data,
        NPY_ARRAY_WRITEABLE | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!array) {
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0) {
        return nullptr;
    }
    return array.release();
}

// The capsule that owns a matrix result's std::vector (moved to the heap), deleted with the array.
template <class T>
void delete_vector(PyObject* capsule) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "vorn.vector"));
}

template <class T>
PyObject* wrap_vector(std::vector<T>&& values, std::size_t rows, std::size_t columns, Dtype dtype) {
    if (!load_api()) {
        return nullptr;
    }
    if (values.size() != rows * columns) {
        return raise_internal_failure("matrix result of " + std::to_string(values.size()) +
                                      " values for shape (" + std::to_string(rows) + ", " +
                                      std::to_string(columns) + ")");
    }
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    if (values.empty()) {
        return PyArray_SimpleNew(2, dims, type_number(dtype));
    }
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    Ref holder = Ref::steal(PyCapsule_New(owned.get(), "vorn.vector", delete_vector<T>));
    if (!holder) {
        return nullptr; // the vector is still ours and freed with `owned`
    }
    std::vector<T>* vector = owned.release();
    PyArray_Descr* descr = PyArray_DescrFromType(type_number(dtype)); // reference stolen below
    Ref array = Ref::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, 2, dims, nullptr, vector->data(),
                             NPY_ARRAY_WRITEABLE | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!array) {
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0) {
        return nullptr;
    }
    return array.release();
}

PyArrayObject* as_numpy(PyObject* array) {
    return reinterpret_cast<PyArrayObject*>(array);
}

} // namespace

Match match_array(PyObject* obj, int ndim, Dtype dtype, bool c_order_only, ArrayView& view) {
    const int state = api_for_lookup();
    if (state <= 0) {
        return state < 0 ? Match::error : Match::no;
    }
    if (!PyArray_Check(obj)) {
        return Match::no;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim) {
        return Match::no;
    }
    // The usual case, the wanted type in native byte order, needs no call into NumPy; anything else is
    // decided by NumPy's own equivalence.
    const PyArray_Descr* descr = PyArray_DESCR(array);
    if (descr->type_num != type_number(dtype) || !PyArray_ISNBO(descr->byteorder)) {
        Ref wanted = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_number(dtype))));
        if (!PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(wanted.get()))) {
            return Match::no;
        }
    }
    view.count = static_cast<std::size_t>(PyArray_SIZE(array));
    view.rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    view.data = PyArray_DATA(array);
    const int flags = PyArray_FLAGS(array);
    const bool contiguous = c_order_only ? (flags & NPY_ARRAY_C_CONTIGUOUS) != 0
                                         : (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
    view.usable = (flags & NPY_ARRAY_ALIGNED) != 0 && contiguous && view.data != nullptr;
    return Match::yes;
}

PyObject* array_result(ArrayBuffer<std::uint8_t>&& buffer) {
    return wrap_buffer(std::move(buffer), Dtype::u8);
}
PyObject* array_result(ArrayBuffer<std::uint32_t>&& buffer) {
    return wrap_buffer(std::move(buffer), Dtype::u32);
}
PyObject* array_result(ArrayBuffer<float>&& buffer) {
    return wrap_buffer(std::move(buffer), Dtype::f32);
}

PyObject* matrix_result(std::vector<float>&& values, std::size_t rows, std::size_t columns) {
    return wrap_vector(std::move(values), rows, columns, Dtype::f32);
}
PyObject* matrix_result(std::vector<std::int32_t>&& values, std::size_t rows, std::size_t columns) {
    return wrap_vector(std::move(values), rows, columns, Dtype::i32);
}
PyObject* matrix_result(std::vector<std::int64_t>&& values, std::size_t rows, std::size_t columns) {
    return wrap_vector(std::move(values), rows, columns, Dtype::i64);
}

Ref as_array(PyObject* obj) {
    if (!load_api()) {
        return Ref();
    }
    return Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
}

int is_array(PyObject* obj) {
    const int state = api_for_lookup();
    if (state <= 0) {
        return state;
    }
    return PyArray_Check(obj) ? 1 : 0;
}

Kind element_kind(PyObject* array) {
    switch (PyArray_DESCR(as_numpy(array))->kind) {
    case 'f':
        return Kind::floating;
    case 'i':
    case 'u':
        return Kind::integer;
    case 'b':
        return Kind::boolean;
    default:
        return Kind::other;
    }
}

bool has_dtype(PyObject* array, Dtype dtype) {
    return PyArray_EquivTypenums(PyArray_DESCR(as_numpy(array))->type_num, type_number(dtype));
}

std::vector<std::size_t> shape(PyObject* array) {
    PyArrayObject* a = as_numpy(array);
    std::vector<std::size_t> sizes(static_cast<std::size_t>(PyArray_NDIM(a)));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sizes[i] = static_cast<std::size_t>(PyArray_DIM(a, static_cast<int>(i)));
    }
    return sizes;
}

std::string dtype_name(PyObject* array) {
    Ref text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(as_numpy(array)))));
    const char* name = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (name == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return name;
}

bool readable_in_place(PyObject* array, Dtype dtype) {
    PyArrayObject* a = as_numpy(array);
    ArrayView view;
    return match_array(array, PyArray_NDIM(a), dtype, true, view) == Match::yes &&
           PyArray_ISNBO(PyArray_DESCR(a)->byteorder) && (view.usable || view.count == 0);
}

Ref c_ordered(PyObject* array, Dtype dtype) {
    PyArray_Descr* descr = PyArray_DescrFromType(type_number(dtype)); // reference stolen below
    return Ref::steal(PyArray_FromAny(
        array, descr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
}

Ref take_rows(PyObject* array, std::span<const std::int64_t> ids) {
    npy_intp dims[1] = {static_cast<npy_intp>(ids.size())};
    Ref indices = Ref::steal(PyArray_SimpleNew(1, dims, NPY_INT64));
    if (!indices) {
        return Ref();
    }
    if (!ids.empty()) {
        std::memcpy(PyArray_DATA(as_numpy(indices.get())), ids.data(), ids.size_bytes());
    }
    return Ref::steal(PyArray_TakeFrom(as_numpy(array), indices.get(), 0, nullptr, NPY_RAISE));
}

} // namespace vorn::py::numpy
