// The Python classes TernaryQuantizer and TernaryVector.
//
// A TernaryQuantizer object owns one core quantizer; a TernaryVector object owns one 2-bit record
// and never changes after it is made. Every method parses its arguments, takes the object's borrow,
// converts the remaining arguments into owned buffers and calls exactly one core operation. The
// borrow is held from right after parsing until the core call returns, because conversions can run
// Python code (an element's __float__) that calls back into the same object.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/args.hpp"
#include "lib/class_support.hpp"
#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/registry.hpp"
#include "ternary/quantizer.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::py {

namespace {

using ternary::TernaryQuantizer;
using ternary::TernaryVector;

using VectorObject = Instance<TernaryVector>;
using QuantizerObject = Instance<TernaryQuantizer>;

// Stores an entry point of any signature in a PyCFunction field by casting through a generic
// function-pointer type. CPython calls it back with the signature its METH_ flags declare, so the
// flags in each table must match the entry's real parameters.
template <auto Entry>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// These two overloads cover the getters' return types. vector_attribute picks one by what its
// reader returns, so dimension and memory_bytes come out as int, and original_norm and sparsity
// come out as float.
PyObject* to_python(std::size_t value) {
    return PyLong_FromSize_t(value);
}

PyObject* to_python(float value) {
    return PyFloat_FromDouble(static_cast<double>(value)); // exact widening
}

// ---- TernaryVector

// Runs `read(record)` under a shared borrow. Nothing ever borrows a record exclusively, so the
// borrow only fails if that invariant is broken.
template <class Read>
PyObject* read_vector(PyObject* self, Read&& read) {
    // as_instance and the borrow both sit inside the guarded body. The borrow is released when the
    // lambda returns, after `read` has built its result; a borrow that is not held ends the call
    // with nullptr.
    return guarded([&]() -> PyObject* {
        VectorObject* object = as_instance<TernaryVector>(self);
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        return read(object->value);
    });
}

// Makes one getter per reader function at compile time; the closure pointer is ignored, since
// every getset entry below passes nullptr.
template <auto Read>
PyObject* vector_attribute(PyObject* self, void*) {
    return read_vector(self, [](const TernaryVector& record) { return to_python(Read(record)); });
}

constexpr std::size_t read_dimension(const TernaryVector& record) {
    return record.dimension;
}
constexpr float read_original_norm(const TernaryVector& record) {
    return record.original_norm;
}
float read_sparsity(const TernaryVector& record) {
    return record.sparsity();
}
std::size_t read_memory_bytes(const TernaryVector& record) {
    return record.memory_bytes();
}

PyObject* vector_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<1> sig{"TernaryVector.get()", {"idx"}, 1};
        Slots<1> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        VectorObject* object = as_instance<TernaryVector>(self);
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        // idx is converted to an unsigned 64-bit value, and the record's get then decides whether
        // it lies within range.
        std::uint64_t idx = 0;
        if (!convert_u64(slot[0], "idx", idx)) {
            return nullptr;
        }
        const std::optional<std::int8_t> value = object->value.get(idx);
        // An index the record does not hold raises IndexError rather than ValueError; for a
        // dimension of 4, idx 4 gives "index 4 out of range for dimension 4".
        if (!value) {
            PyErr_Format(PyExc_IndexError, "index %llu out of range for dimension %zu",
                         static_cast<unsigned long long>(idx), object->value.dimension);
            return nullptr;
        }
        // The ternary code is a small signed value, which PyLong_FromLong represents exactly.
        return PyLong_FromLong(*value);
    });
}

PyObject* vector_to_list(PyObject* self, PyObject*) {
    return read_vector(self, [](const TernaryVector& record) -> PyObject* {
        // The values are first copied out of the 2-bit record, then each becomes a Python int; if
        // an int cannot be made, returning drops the partly filled list through its Ref.
        const std::vector<std::int8_t> values = record.to_list();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            PyObject* item = PyLong_FromLong(values[i]);
            if (item == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

PyObject* vector_repr(PyObject* self) {
    return read_vector(self, [](const TernaryVector& record) -> PyObject* {
        const std::string text = record.repr();
        // The record's repr text becomes a new str of the same length, decoded byte for byte as
        // UTF-8.
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Every entry has a null setter, so assigning to any of these attributes raises AttributeError and
// leaves the record as it is.
PyGetSetDef vector_getset[] = {
    {"dimension", vector_attribute<read_dimension>, nullptr, "Number of dimensions.", nullptr},
    {"original_norm", vector_attribute<read_original_norm>, nullptr,
     "L2 norm of the original (pre-quantization) vector.", nullptr},
    {"sparsity", vector_attribute<read_sparsity>, nullptr, "Fraction of dimensions that are zero.", nullptr},
    {"memory_bytes", vector_attribute<read_memory_bytes>, nullptr, "Memory usage in bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// get accepts idx by position or by keyword, hence the fastcall-with-keywords convention; to_list
// uses METH_NOARGS, so its second parameter is always null.
PyMethodDef vector_methods[] = {
    {"get", as_cfunction<vector_get>(), METH_FASTCALL | METH_KEYWORDS,
     "get($self, idx)\n--\n\nGet the ternary value at index (returns -1, 0, or +1)."},
    {"to_list", as_cfunction<vector_to_list>(), METH_NOARGS,
     "to_list($self)\n--\n\nReturn all ternary values as a list."},
    {nullptr, nullptr, 0, nullptr},
};

// No Py_tp_new slot is given and the spec disallows instantiation, so Python code cannot call
// TernaryVector(); in this file, records are made only by quantize.
PyType_Slot vector_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Ternary quantized vector ({-1, 0, +1} per dimension).\n\nStores values in a compact "
                       "2-bit encoding. Access individual values\nwith `get()` or retrieve all values with "
                       "`to_list()`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<TernaryVector>)},
    {Py_tp_repr, reinterpret_cast<void*>(vector_repr)},
    {Py_tp_getset, vector_getset},
    {Py_tp_methods, vector_methods},
    {0, nullptr},
};

// The part of the name before the last dot becomes __module__, so instances report the builtins
// module; an itemsize of 0 makes a fixed-size object of sizeof(VectorObject).
PyType_Spec vector_spec = {
    "builtins.TernaryVector",
    static_cast<int>(sizeof(VectorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    vector_slots,
};

// ---- TernaryQuantizer

// Both ways of calling the class (the type's vectorcall and __new__) end here. The arguments are
// converted in signature order, so the first bad one is the one reported.
PyObject* construct(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Slots 1 to 4 come back null when their arguments are omitted, and the checks below rely on
    // that; dimension is converted without such a check.
    static constexpr Signature<5> sig{
        "TernaryQuantizer.__new__()",
        {"dimension", "threshold_high", "threshold_low", "normalize", "target_sparsity"},
        1};
    Slots<5> slot;
    if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
        return nullptr;
    }
    std::uint64_t dimension = 0;
    // These defaults match the class docstring: thresholds of 0.3 and -0.3, normalization on, and
    // no sparsity target.
    float threshold_high = 0.3f;
    float threshold_low = -0.3f;
    bool normalize = true;
    std::optional<float> target_sparsity;
    // Only an omitted argument takes its default; an explicit None fails the conversion, except for
    // target_sparsity, where None is the documented "no target".
    if (!convert_u64(slot[0], "dimension", dimension) ||
        (slot[1] != nullptr && !convert_f32(slot[1], "threshold_high", threshold_high)) ||
        (slot[2] != nullptr && !convert_f32(slot[2], "threshold_low", threshold_low)) ||
        (slot[3] != nullptr && !convert_bool(slot[3], "normalize", normalize))) {
        return nullptr;
    }
    // Omitted and None both leave target_sparsity empty; any other value must convert to a 32-bit
    // float, so 0.5 gives a target of 0.5.
    if (slot[4] != nullptr && slot[4] != Py_None) {
        float value = 0.0f;
        if (!convert_f32(slot[4], "target_sparsity", value)) {
            return nullptr;
        }
        target_sparsity = value;
    }
    // The core quantizer is built from the converted values and moved into a new instance of the
    // type being called.
    return new_instance(
        type, TernaryQuantizer(dimension, threshold_high, threshold_low, normalize, target_sparsity));
}

PyObject* quantizer_quantize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<1> sig{"TernaryQuantizer.quantize()", {"vector"}, 1};
        Slots<1> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        QuantizerObject* object = as_instance<TernaryQuantizer>(self);
        // quantize only reads the quantizer, so a shared borrow is taken here; fit below takes an
        // exclusive borrow because it stores new thresholds.
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        std::vector<float> vector;
        if (!extract_f32_vec(slot[0], vector)) {
            return nullptr;
        }
        // The vector is handed to the core only after it is fully converted, and any core error
        // becomes ValueError with the error's text.
        Result<TernaryVector> record = object->value.quantize(vector);
        if (!record) {
            return raise_value_error(record.error());
        }
        // The result type is fetched only after the core succeeds; if it is unavailable, the call
        // ends with nullptr and the new record is discarded.
        PyTypeObject* type = ternary_vector_type.get();
        return type != nullptr ? new_instance(type, std::move(*record)) : nullptr;
    });
}

PyObject* quantizer_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"TernaryQuantizer.fit()", {"vectors", "num_vectors"}, 1};
        Slots<2> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        QuantizerObject* object = as_instance<TernaryQuantizer>(self);
        // fit stores new thresholds in the quantizer, so it takes the exclusive borrow; a quantize
        // or repr call reached from a conversion below cannot take its shared borrow while fit
        // holds this one.
        ExclusiveBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        std::optional<std::uint64_t> count;
        // Omitted and None both leave the count for extract_training_data to work out, for example
        // from a 2D array's first dimension as the docstring describes.
        if (slot[1] != nullptr && slot[1] != Py_None) {
            std::uint64_t value = 0;
            if (!convert_u64(slot[1], "num_vectors", value)) {
                return nullptr;
            }
            count = value;
        }
        std::vector<float> data;
        std::size_t n = 0;
        // data receives the training rows flattened in row-major order, and n receives the number
        // of rows, which is the form fit takes.
        if (!extract_training_data(slot[0], count, data, n)) {
            return nullptr;
        }
        // Zero training vectors (with a non-zero dimension) leave no mean to take and no order
        // statistic to pick; the core refuses them with ValueError "cannot fit on zero training
        // vectors" before anything is stored.
        if (Result<void> done = object->value.fit(data, n); !done) {
            return raise_value_error(done.error());
        }
        Py_RETURN_NONE;
    });
}

PyObject* quantizer_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        QuantizerObject* object = as_instance<TernaryQuantizer>(self);
        // Building the repr text only reads the settings, so a shared borrow is enough.
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        const std::string text = object->value.repr();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Both quantizer methods accept keywords through the fastcall convention.
constexpr int method_flags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef quantizer_methods[] = {
    {"fit", as_cfunction<quantizer_fit>(), method_flags,
     "fit($self, vectors, num_vectors=None)\n--\n\nFit adaptive thresholds from training vectors.\n\nAccepts "
     "either:\n  - A 2D numpy float32 array of shape (n, dimension) -- num_vectors\n    is inferred from "
     "shape[0].\n  - A flat list or 1D numpy array of floats (row-major) with an\n    explicit `num_vectors` "
     "parameter."},
    {"quantize", as_cfunction<quantizer_quantize>(), method_flags,
     "quantize($self, vector)\n--\n\nQuantize a single vector.\n\nAccepts a list of floats or a numpy "
     "float32 "
     "1D array."},
    {nullptr, nullptr, 0, nullptr},
};

// __new__ and the type's vectorcall both lead to construct, so a plain call and an explicit
// __new__ call parse and validate their arguments the same way.
PyType_Slot quantizer_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "TernaryQuantizer(dimension, threshold_high=0.3, threshold_low=..., normalize=True, "
         "target_sparsity=None)\n--\n\nTernary quantizer: maps each dimension to {-1, 0, +1}.\n\nValues "
         "above "
         "`threshold_high` become +1, below `threshold_low` become -1,\nand values in between become 0. "
         "Optionally L2-normalizes input first.\n\nArgs:\n    dimension: vector dimension.\n    "
         "threshold_high: values above this become +1 (default 0.3).\n    threshold_low: values below this "
         "become -1 (default -0.3).\n    normalize: L2-normalize before thresholding (default True).\n    "
         "target_sparsity: adaptive sparsity target, or None (default None).")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_new<construct>)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(constructor_vectorcall<construct>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<TernaryQuantizer>)},
    {Py_tp_repr, reinterpret_cast<void*>(quantizer_repr)},
    {Py_tp_methods, quantizer_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and IMMUTABLETYPE stops its
// attributes from being reassigned.
PyType_Spec quantizer_spec = {
    "builtins.TernaryQuantizer",
    static_cast<int>(sizeof(QuantizerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    quantizer_slots,
};

} // namespace

// These two objects are the only names this file exports; ternary_functions.cpp checks its
// arguments against ternary_vector_type.
LazyType ternary_vector_type{vector_spec, "TernaryVector"};
LazyType ternary_quantizer_type{quantizer_spec, "TernaryQuantizer"};

} // namespace vorn::py
