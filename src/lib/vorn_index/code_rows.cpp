/*
 * Turns a Python argument into rows of packed codes. convert() sends NumPy arrays to from_array,
 * bytes and bytearray to a one-row path, and anything else to from_sequence. bytes() points either
 * into an exported array buffer kept alive by array_ and exported_, or into copied_. The CodeRows
 * object must therefore outlive every use of that span.
 */
#include "lib/vorn_index/code_rows.hpp"

#include <string>

#include "lib/convert.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/vorn_index/float_rows.hpp"

namespace vorn::py {

namespace {

constexpr const char* what = "codes";

std::nullptr_t raise_shape(std::size_t width, std::span<const std::size_t> shape) {
    PyErr_Format(PyExc_ValueError, "%s must have shape (n, %zu), got %s", what, width,
                 shape_text(shape).c_str());
    return nullptr;
}

} // namespace

bool CodeRows::convert(PyObject* obj, std::size_t width, bool one_row_allowed) {
    // A negative result means the check itself raised, and that exception is passed on.
    const int array = numpy::is_array(obj);
    if (array < 0) {
        return false;
    }
    if (array > 0) {
        return from_array(obj, width, one_row_allowed);
    }
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        const std::size_t length = static_cast<std::size_t>(Py_SIZE(obj));
        // A bytes object must be exactly one row. With width 8, 16 bytes is reported as shape
        // (16,) and not split into two rows.
        if (!one_row_allowed || length != width) {
            const std::size_t shape[1] = {length};
            raise_shape(width, shape);
            return false;
        }
        if (!extract_u8_vec(obj, copied_)) {
            return false;
        }
        rows_ = 1;
        bytes_ = copied_;
        return true;
    }
    return from_sequence(obj, width);
}

bool CodeRows::from_array(PyObject* obj, std::size_t width, bool one_row_allowed) {
    if (!numpy::has_dtype(obj, numpy::Dtype::u8)) {
        PyErr_Format(PyExc_TypeError, "%s must be a uint8 array, got dtype '%s'", what,
                     numpy::dtype_name(obj).c_str());
        return false;
    }
    const std::vector<std::size_t> shape = numpy::shape(obj);
    // With width 4, shape (3, 4) gives 3 rows, and (0, 4) gives zero rows. Shape (4,) is one row
    // only when one_row_allowed.
    const bool many_rows = shape.size() == 2 && shape[1] == width;
    const bool one_row = one_row_allowed && shape.size() == 1 && shape[0] == width;
    if (!many_rows && !one_row) {
        raise_shape(width, shape);
        return false;
    }
    rows_ = many_rows ? shape[0] : 1;
    // A readable array is borrowed; otherwise the C-ordered copy is owned by this Ref, which
    // array_ keeps alive while exported_ points into it.
    Ref array = numpy::readable_in_place(obj, numpy::Dtype::u8) ? Ref::borrow(obj)
                                                                : numpy::c_ordered(obj, numpy::Dtype::u8);
    if (!array || !exported_.take(array.get())) {
        return false;
    }
    array_ = std::move(array);
    bytes_ = {static_cast<const std::uint8_t*>(exported_.data()), rows_ * width};
    return true;
}

bool CodeRows::from_sequence(PyObject* obj, std::size_t width) {
    CodeListObjects items;
    if (!code_list_objects(obj, what, items)) {
        return false;
    }
    // `obj` is no array (convert() sent those to from_array), so every row is an item.
    if (width != 0 && items.items.size() <= copied_.max_size() / width) {
        copied_.reserve(items.items.size() * width);
    }
    std::vector<std::uint8_t> row;
    for (std::size_t i = 0; i < items.items.size(); ++i) {
        if (!extract_u8_vec(items.items[i].get(), row)) {
            return false;
        }
        if (row.size() != width) {
            PyErr_Format(PyExc_ValueError, "%s[%zu] has %zu bytes, expected %zu", what, i, row.size(), width);
            return false;
        }
        copied_.insert(copied_.end(), row.begin(), row.end());
    }
    rows_ = items.items.size();
    bytes_ = copied_;
    return true;
}

} // namespace vorn::py
