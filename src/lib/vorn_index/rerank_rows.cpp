/*
 * Checks a rerank argument once, then copies the rows of a search's candidates into one float
 * buffer. open() checks the object, records its row count and picks one of three sources. gather()
 * then bounds-checks the candidate ids, zero-fills the buffer and hands it to that source's
 * copier. The three copiers differ only in how a row is fetched. Each step returns false with a
 * Python exception set.
 */
#include "lib/vorn_index/rerank_rows.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/buffer_export.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/vorn_index/float_rows.hpp"

namespace vorn::py {

namespace {

// Whether gathering may go on at candidate i: false with KeyboardInterrupt (or a handler's exception)
// once Ctrl-C came. Gathering a memory-mapped file's rows can take seconds; the GIL is held, no lock is.
bool keep_going(std::size_t i) {
    // The signal check runs once every 4096 candidates, at i = 4095, 8191, ...; any other i
    // returns true without reading the flag.
    return i % 4096 != 4095 || PyErr_CheckSignals() == 0;
}

} // namespace

bool RerankRows::open(PyObject* obj, std::size_t size, std::size_t dimension) {
    object_ = Ref::borrow(obj);
    dimension_ = dimension;
    // Negative means the array test itself raised, positive a NumPy array, and zero any other
    // object.
    const int array = numpy::is_array(obj);
    if (array < 0) {
        return false;
    }
    if (array > 0) {
        const numpy::Kind kind = numpy::element_kind(obj);
        if (kind != numpy::Kind::floating && kind != numpy::Kind::integer) {
            PyErr_Format(PyExc_TypeError, "rerank must hold numbers, got dtype '%s'",
                         numpy::dtype_name(obj).c_str());
            return false;
        }
        const std::vector<std::size_t> shape = numpy::shape(obj);
        // The column count must equal the dimension exactly; the row count is compared later,
        // against size.
        if (shape.size() != 2 || shape[1] != dimension) {
            PyErr_Format(PyExc_ValueError, "rerank must have shape (%zu, %zu), got %s", size, dimension,
                         shape_text(shape).c_str());
            return false;
        }
        rows_ = shape[0];
        // Only a float32 array that can be read in place is copied from its memory; every other
        // array goes through NumPy.
        const bool direct =
            numpy::has_dtype(obj, numpy::Dtype::f32) && numpy::readable_in_place(obj, numpy::Dtype::f32);
        source_ = direct ? Source::memory : Source::array;
    } else {
        const Py_ssize_t length = PyObject_Size(obj);
        if (length < 0) {
            return false;
        }
        rows_ = static_cast<std::size_t>(length);
        source_ = Source::items;
    }
    // refuse_rows sets the error and returns false, so a row count other than size makes open
    // fail.
    return rows_ == size || refuse_rows(size);
}

bool RerankRows::refuse_rows(std::size_t size) const {
    if (source_ == Source::items) {
        PyErr_Format(PyExc_ValueError, "rerank must have shape (%zu, %zu), got %zu rows", size, dimension_,
                     rows_);
    } else {
        // An array has already passed the column check, so its shape is reported as rows_ beside
        // dimension_.
        PyErr_Format(PyExc_ValueError, "rerank must have shape (%zu, %zu), got (%zu, %zu)", size, dimension_,
                     rows_, dimension_);
    }
    return false;
}

bool RerankRows::gather(const index::Neighbors<float>& candidates, std::size_t searched_size,
                        std::vector<float>& rows) {
    // Id -1 pads short result rows and is skipped by every copier. An id at or past rows_ means an
    // add since open() outgrew the rows: with rows_ 100 and searched_size 120, id 110 gives "must
    // have shape (120, d), got (100, d)".
    const bool in_range = std::all_of(candidates.ids.begin(), candidates.ids.end(), [this](std::int64_t id) {
        return id < 0 || static_cast<std::size_t>(id) < rows_;
    });
    if (!in_range) {
        return refuse_rows(searched_size);
    }
    // Zero-filled first, so the slots of id -1 stay zero whichever source fills the rest.
    rows.assign(candidates.ids.size() * dimension_, 0.0f);
    switch (source_) {
    case Source::memory:
        return gather_from_memory(candidates, rows);
    case Source::array:
        return gather_from_array(candidates, rows);
    case Source::items:
        return gather_items(candidates, rows);
    }
    return false;
}

bool RerankRows::gather_from_memory(const index::Neighbors<float>& candidates, std::vector<float>& rows) {
    BufferExport exported; // keeps the memory in place while it is read (another thread may run meanwhile)
    if (!exported.take(object_.get())) {
        return false;
    }
    const auto* source = static_cast<const float*>(exported.data());
    for (std::size_t i = 0; i < candidates.ids.size(); ++i) {
        if (!keep_going(i)) {
            return false;
        }
        const std::int64_t id = candidates.ids[i];
        if (id >= 0) {
            // In a C-contiguous float32 matrix, row id starts at element id * dimension_.
            std::memcpy(rows.data() + i * dimension_, source + static_cast<std::size_t>(id) * dimension_,
                        dimension_ * sizeof(float));
        }
    }
    return true;
}

bool RerankRows::gather_from_array(const index::Neighbors<float>& candidates, std::vector<float>& rows) {
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> places;
    // Only real ids go to NumPy, each with the slot it fills, so one take_rows call serves the
    // whole batch. For ids [5, -1, 2] this gives ids {5, 2} and places {0, 2}, and taken row 1
    // lands in slot 2.
    for (std::size_t i = 0; i < candidates.ids.size(); ++i) {
        if (candidates.ids[i] >= 0) {
            ids.push_back(candidates.ids[i]);
            places.push_back(i);
        }
    }
    // Every candidate is padding: the zeros stay and NumPy is not called.
    if (ids.empty()) {
        return true;
    }
    Ref taken = numpy::take_rows(object_.get(), ids);
    FloatRows values;
    if (!taken || !values.convert(taken.get(), "rerank", dimension_, RowShape::matrix)) {
        return false;
    }
    for (std::size_t j = 0; j < places.size(); ++j) {
        std::memcpy(rows.data() + places[j] * dimension_, values.values().data() + j * dimension_,
                    dimension_ * sizeof(float));
    }
    return true;
}

bool RerankRows::gather_items(const index::Neighbors<float>& candidates, std::vector<float>& rows) {
    for (std::size_t i = 0; i < candidates.ids.size(); ++i) {
        if (!keep_going(i)) {
            return false;
        }
        const std::int64_t id = candidates.ids[i];
        if (id < 0) {
            continue;
        }
        // If the int cannot be made, key is empty and so is item, so both failures return false
        // with Python's error.
        Ref key = Ref::steal(PyLong_FromLongLong(id));
        Ref item = key ? Ref::steal(PyObject_GetItem(object_.get(), key.get())) : Ref();
        if (!item) {
            return false;
        }
        // Names the row in conversion errors, such as rerank[7].
        const std::string what = "rerank[" + std::to_string(id) + "]";
        FloatRows row;
        if (!row.convert(item.get(), what.c_str(), dimension_, RowShape::vector)) {
            return false;
        }
        std::memcpy(rows.data() + i * dimension_, row.values().data(), dimension_ * sizeof(float));
    }
    return true;
}

} // namespace vorn::py
