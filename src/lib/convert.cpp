#include "lib/convert.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/numpy_bridge.hpp"

namespace vorn::py {

namespace {

constexpr const char* not_contiguous = "The given array is not contiguous or is misaligned.";

// Reserving from __len__ is only a hint: a lying __len__ must not trigger a huge allocation.
constexpr Py_ssize_t max_reserve = Py_ssize_t{1} << 20;

bool refuse_str() {
    PyErr_SetString(PyExc_TypeError, "a 'str' cannot be extracted as a vector");
    return false;
}

// Element i of a list whose size was just read as more than i, or nothing when the list has shrunk.
// With the GIL no other thread runs between the size check and the read, so the element is borrowed
// directly; a free-threaded interpreter lets another thread change the list meanwhile, and
// PyList_GetItemRef takes the reference safely there (at a function call per element).
Ref list_item(PyObject* list, Py_ssize_t i) {
#ifdef Py_GIL_DISABLED
    Ref item = Ref::steal(PyList_GetItemRef(list, i));
    if (!item) {
        PyErr_Clear(); // IndexError: the list shrank past i
    }
    return item;
#else
    return Ref::borrow(PyList_GET_ITEM(list, i));
#endif
}

// The shared sequence path: refuses str, requires the sequence protocol, then hands every element
// (a new reference held for the call) to `push` in iteration order.
template <class Push>
bool read_sequence(PyObject* obj, Push&& push, Py_ssize_t& length_hint) {
    if (PyUnicode_Check(obj)) {
        return refuse_str();
    }
    if (!PySequence_Check(obj)) {
        raise_not_instance(obj, "Sequence");
        return false;
    }
    length_hint = PySequence_Size(obj);
    if (length_hint < 0) {
        PyErr_Clear(); // the length only sizes the buffer
        length_hint = 0;
    }
    length_hint = std::min(length_hint, max_reserve);
    if (PyList_CheckExact(obj)) {
        // Index on every step: an element's conversion may run code that resizes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            Ref item = list_item(obj, i);
            if (!item) {
                return true; // shrunk by another thread since its size was read
            }
            if (!push(item.get())) {
                return false;
            }
        }
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    if (!iterator) {
        return false;
    }
    while (true) {
        PyObject* raw = nullptr;
        const int status = PyIter_NextItem(iterator.get(), &raw);
        if (status < 0) {
            return false;
        }
        if (status == 0) {
            return true;
        }
        Ref item = Ref::steal(raw);
        if (!push(item.get())) {
            return false;
        }
    }
}

// The sequence path of a vector: every element through `convert(item, value)`, into a fresh buffer
// sized from the length hint. `out` is replaced only when every element converted (it takes the buffer
// over when it is a std::vector, else a copy).
template <class Container, class Convert>
bool read_values(PyObject* obj, Container& out, Convert&& convert) {
    using T = std::remove_cvref_t<decltype(*out.data())>;
    std::vector<T> values;
    Py_ssize_t hint = 0;
    const bool ok = read_sequence(
        obj,
        [&](PyObject* item) {
            if (values.capacity() == 0 && hint > 0) {
                values.reserve(static_cast<std::size_t>(hint));
            }
            T value;
            if (!convert(item, value)) {
                return false;
            }
            values.push_back(value);
            return true;
        },
        hint);
    if (ok) {
        if constexpr (std::is_same_v<Container, std::vector<T>>) {
            out = std::move(values);
        } else {
            out.assign(values.data(), values.data() + values.size());
        }
    }
    return ok;
}

template <class Container>
bool read_integer_sequence(PyObject* obj, long max_value, Container& out) {
    using T = std::remove_cvref_t<decltype(*out.data())>;
    return read_values(obj, out, [max_value](PyObject* item, T& value) {
        const long integer = PyLong_AsLong(item);
        if (integer == -1 && PyErr_Occurred()) {
            return false;
        }
        if (integer < 0 || integer > max_value) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        value = static_cast<T>(integer);
        return true;
    });
}

template <class Container>
bool read_float_sequence(PyObject* obj, Container& out) {
    return read_values(obj, out, element_to_f32);
}

// Exact list, tuple, bytes and bytearray can never be NumPy arrays; skipping the array test for
// them keeps NumPy out of calls that never see an array.
bool cannot_be_array(PyObject* obj) {
    return PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyBytes_CheckExact(obj) ||
           PyByteArray_CheckExact(obj) || PyUnicode_CheckExact(obj);
}

// The NumPy fast path of the vector conversions: 1 = copied, 0 = not such an array, -1 = error.
template <class Container>
int copy_array(PyObject* obj, numpy::Dtype dtype, Container& out) {
    using T = std::remove_cvref_t<decltype(*out.data())>;
    if (cannot_be_array(obj)) {
        return 0;
    }
    numpy::ArrayView view;
    const numpy::Match match = numpy::match_array(obj, 1, dtype, false, view);
    if (match != numpy::Match::yes) {
        return match == numpy::Match::error ? -1 : 0;
    }
    if (view.count == 0) {
        out.clear();
        return 1;
    }
    if (!view.usable) {
        PyErr_SetString(PyExc_TypeError, not_contiguous);
        return -1;
    }
    const T* data = static_cast<const T*>(view.data);
    out.assign(data, data + view.count);
    return 1;
}

template <class Container>
bool extract_bytes(PyObject* obj, Container& out) {
    if (const int copied = copy_array(obj, numpy::Dtype::u8, out); copied != 0) {
        return copied > 0;
    }
    if (PyBytes_Check(obj)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
        out.assign(data, data + PyBytes_GET_SIZE(obj));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        // A bytearray can be resized by another thread on a free-threaded interpreter; its own
        // critical section keeps the buffer in place while it is copied (a no-op with the GIL).
        bool copied = false;
        Py_BEGIN_CRITICAL_SECTION(obj);
        try {
            const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
            out.assign(data, data + PyByteArray_GET_SIZE(obj));
            copied = true;
        } catch (const std::bad_alloc&) {
            // reported below, once the critical section is left
        }
        Py_END_CRITICAL_SECTION();
        if (!copied) {
            raise_out_of_memory();
        }
        return copied;
    }
    return read_integer_sequence(obj, 255, out);
}

template <class Container>
bool extract_floats(PyObject* obj, Container& out) {
    if (const int copied = copy_array(obj, numpy::Dtype::f32, out); copied != 0) {
        return copied > 0;
    }
    return read_float_sequence(obj, out);
}

} // namespace

bool extract_u8_vec(PyObject* obj, std::vector<std::uint8_t>& out) {
    return extract_bytes(obj, out);
}
bool extract_u8_vec(PyObject* obj, SmallBytes& out) {
    return extract_bytes(obj, out);
}
bool view_u8_vec(PyObject* obj, SmallBytes& storage, std::span<const std::uint8_t>& view) {
    if (PyBytes_CheckExact(obj)) {
        view = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
        return true;
    }
    if (!extract_bytes(obj, storage)) {
        return false;
    }
    view = {storage.data(), storage.size()};
    return true;
}

bool extract_f32_vec(PyObject* obj, std::vector<float>& out) {
    return extract_floats(obj, out);
}
bool extract_f32_vec(PyObject* obj, SmallFloats& out) {
    return extract_floats(obj, out);
}

namespace {

// Training arrays run to gigabytes: they are copied a slice at a time, and Ctrl-C is looked at in between.
bool copy_in_slices(const float* values, std::size_t count, std::vector<float>& out) {
    constexpr std::size_t slice = std::size_t{1} << 20; // floats, 4 MiB: milliseconds, page faults included
    out.clear();
    out.reserve(count);
    for (std::size_t first = 0; first < count; first += slice) {
        if (first != 0 && PyErr_CheckSignals() < 0) {
            return false;
        }
        out.insert(out.end(), values + first, values + std::min(count, first + slice));
    }
    return true;
}

} // namespace

bool extract_training_data(PyObject* vectors, std::optional<std::uint64_t> num_vectors,
                           std::vector<float>& data, std::size_t& count) {
    if (!cannot_be_array(vectors)) {
        numpy::ArrayView view;
        const numpy::Match match = numpy::match_array(vectors, 2, numpy::Dtype::f32, true, view);
        if (match == numpy::Match::error) {
            return false;
        }
        if (match == numpy::Match::yes) {
            if (view.count == 0) {
                data.clear();
            } else if (!view.usable) {
                PyErr_SetString(PyExc_TypeError, not_contiguous);
                return false;
            } else if (!copy_in_slices(static_cast<const float*>(view.data), view.count, data)) {
                return false;
            }
            if (num_vectors && *num_vectors != view.rows) {
                PyErr_Format(PyExc_ValueError, "num_vectors=%llu does not match array shape[0]=%zu",
                             static_cast<unsigned long long>(*num_vectors), view.rows);
                return false;
            }
            count = view.rows;
            return true;
        }
    }
    if (!extract_f32_vec(vectors, data)) {
        return false;
    }
    if (!num_vectors) {
        PyErr_SetString(PyExc_ValueError, "num_vectors is required when vectors is not a 2D numpy array");
        return false;
    }
    if (*num_vectors > SIZE_MAX) {
        PyErr_SetString(PyExc_OverflowError, "num_vectors is too large");
        return false;
    }
    count = static_cast<std::size_t>(*num_vectors);
    return true;
}

bool convert_f32_sequence(PyObject* obj, const char* name, std::vector<float>& out) {
    if (!read_float_sequence(obj, out)) {
        prefix_argument_error(name);
        return false;
    }
    return true;
}

bool convert_u16_sequence(PyObject* obj, const char* name, std::vector<std::uint16_t>& out) {
    if (!read_integer_sequence(obj, 65535, out)) {
        prefix_argument_error(name);
        return false;
    }
    return true;
}

namespace {

// The elements of an exact list or tuple, taken in one go: nothing can fail or run Python code
// meanwhile, so they need no step-by-step iteration. A free-threaded interpreter lets other threads
// change a list at any moment; its own critical section keeps them out while the elements are taken
// (a no-op with the GIL).
bool take_items(PyObject* sequence, std::vector<Ref>& items) {
    bool taken = false;
    Py_BEGIN_CRITICAL_SECTION(sequence);
    try {
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
        PyObject** source = PySequence_Fast_ITEMS(sequence);
        items.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            items.push_back(Ref::borrow(source[i]));
        }
        taken = true;
    } catch (const std::bad_alloc&) {
        // reported below, once the critical section is left
    }
    Py_END_CRITICAL_SECTION();
    if (!taken) {
        raise_out_of_memory();
    }
    return taken;
}

} // namespace

bool code_list_objects(PyObject* codes, const char* name, CodeListObjects& out) {
    if (!cannot_be_array(codes)) {
        numpy::ArrayView view;
        const numpy::Match match = numpy::match_array(codes, 2, numpy::Dtype::u8, true, view);
        if (match == numpy::Match::error) {
            prefix_argument_error(name);
            return false;
        }
        if (match == numpy::Match::yes && view.usable) {
            out.array = Ref::borrow(codes);
            return true;
        }
    }
    if (PyList_CheckExact(codes) || PyTuple_CheckExact(codes)) {
        return take_items(codes, out.items);
    }
    Py_ssize_t hint = 0;
    const bool ok = read_sequence(
        codes,
        [&](PyObject* item) {
            if (out.items.capacity() == 0 && hint > 0) {
                out.items.reserve(static_cast<std::size_t>(hint));
            }
            out.items.push_back(Ref::borrow(item));
            return true;
        },
        hint);
    if (!ok) {
        prefix_argument_error(name);
    }
    return ok;
}

bool CodeListReader::start() {
    if (!objects_.array) {
        items_ = &objects_.items;
        size_ = items_->size();
        return true;
    }
    // Rows of a C-ordered array are themselves contiguous uint8 vectors, so reading them as one block
    // gives exactly what converting row by row would. Checked again here because code run while the
    // query was converted could have reshaped or resized the array in place.
    numpy::ArrayView view;
    const numpy::Match match = numpy::match_array(objects_.array.get(), 2, numpy::Dtype::u8, true, view);
    if (match == numpy::Match::error) {
        return false;
    }
    if (match == numpy::Match::yes && view.usable) {
        in_block_ = true;
        size_ = view.rows;
        width_ = view.rows == 0 ? 0 : view.count / view.rows;
        const auto* rows = static_cast<const std::uint8_t*>(view.data);
#ifdef Py_GIL_DISABLED
        // Another thread may resize the array, and free its memory, at any moment: the rows are copied
        // first, and the kernels read the copy.
        block_copy_.assign(rows, rows + view.count);
        block_ = block_copy_.data();
#else
        // With the GIL the rows are read where they are. From here until the kernels are done this call
        // runs no Python code and keeps the GIL, and stage 1 holds the array, so nothing can resize or
        // free its memory meanwhile (both need the GIL). Copying would cost a pass over the whole array
        // (16 MB for a million 16-byte codes) and a buffer of that size.
        block_ = rows;
#endif
        return true;
    }
    if (!code_list_objects(objects_.array.get(), "codes", rows_as_items_)) {
        return false;
    }
    items_ = &rows_as_items_.items;
    size_ = items_->size();
    return true;
}

bool CodeListReader::next(simd_ops::CodeBatch& batch, std::size_t& first) {
    if (failed_ || next_ >= size_) {
        return false;
    }
    first = next_;
    if (in_block_) {
        batch = simd_ops::CodeBatch::back_to_back(block_, width_, size_);
        next_ = size_;
        return true;
    }
    const std::size_t count = std::min(kChunk, size_ - next_);
    for (std::size_t j = 0; j < count; ++j) {
        PyObject* item = (*items_)[next_ + j].get();
        if (PyBytes_CheckExact(item)) {
            pointers_[j] = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item));
            sizes_[j] = static_cast<std::size_t>(PyBytes_GET_SIZE(item));
            continue;
        }
        if (converted_.empty()) {
            converted_.resize(kChunk);
        }
        std::vector<std::uint8_t>& code = converted_[j];
        if (!extract_u8_vec(item, code)) {
            failed_ = true;
            return false;
        }
        pointers_[j] = code.data();
        sizes_[j] = code.size();
    }
    batch = simd_ops::CodeBatch::gathered(pointers_, sizes_, count);
    next_ += count;
    return true;
}

} // namespace vorn::py
