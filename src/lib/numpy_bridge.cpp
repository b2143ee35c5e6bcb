#include "lib/numpy_bridge.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vorn_ARRAY_API
#include <numpy/arrayobject.h>

#include <memory>
#include <string>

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
    case Dtype::f32:
        return NPY_FLOAT32;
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

} // namespace vorn::py::numpy
