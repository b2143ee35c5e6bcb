// The Python classes RaBitQQuantizer and QuantizedVector.
//
// A RaBitQQuantizer object owns one core quantizer; a QuantizedVector object owns one record and
// never changes after it is made. Every method parses its arguments, takes the object's borrow,
// converts the remaining arguments into owned buffers and calls exactly one core operation. The
// borrow is held from right after parsing until the core call returns, because conversions can run
// Python code (an element's __float__) that calls back into the same object.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "lib/args.hpp"
#include "lib/class_support.hpp"
#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/registry.hpp"
#include "rabitq/prepared_query_slot.hpp"
#include "rabitq/quantized_vector.hpp"
#include "rabitq/quantizer.hpp"

namespace vorn::py {

namespace {

// The Python object's value: the core quantizer plus the two constructor arguments its repr shows
// (the core keeps the dimension too, but the repr reads what the caller passed).
struct QuantizerState {
    // Mutated only by fit and set_centroid under an exclusive borrow; quantize, the estimates and
    // repr read it under a shared borrow.
    rabitq::RaBitQQuantizer core;
    // As passed to the constructor; for RaBitQQuantizer(128, 7) repr shows dimension=128,
    // total_bits=4.
    std::uint64_t dimension;
    std::uint64_t total_bits;
    // The last query the estimates prepared, reused while the next query has the same float32 bits.
    rabitq::PreparedQuerySlot last_query{};
};

using QuantizerObject = Instance<QuantizerState>;
using VectorObject = Instance<rabitq::QuantizedVector>;

// PyMethodDef stores every entry as a PyCFunction; going through a generic function pointer keeps
// the cast explicit, and `method_flags` tells Python the real fastcall-with-keywords signature to
// call it with.
template <auto Entry>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// A failed core result carries a message that becomes the ValueError text; the error branch
// returns whatever raise_value_error returns.
PyObject* float_result(const Result<float>& result) {
    return result ? PyFloat_FromDouble(static_cast<double>(*result)) : raise_value_error(result.error());
}

// ---- QuantizedVector

template <class T>
PyObject* to_python(const T& value) {
    // Chosen at compile time from the getter's return type, so each getter in vector_getset
    // instantiates exactly one branch.
    if constexpr (std::is_same_v<T, float>) {
        return PyFloat_FromDouble(static_cast<double>(value)); // exact widening
    } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
        // The bytes object copies the codes, so it stays valid regardless of what later happens to
        // the record.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                         static_cast<Py_ssize_t>(value.size()));
    } else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) {
        // PyList_New leaves every slot null; if an item fails midway, the Ref frees the partly
        // filled list, which tolerates null slots.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            PyObject* item = PyLong_FromLong(value[i]);
            if (item == nullptr) {
                return nullptr;
            }
            // PyList_SET_ITEM steals `item`, so no separate release is needed.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    } else {
        // Every remaining getter (dimension, ex_bits, for example) lands here, so it must return
        // an unsigned integer type.
        return PyLong_FromUnsignedLongLong(value);
    }
}

// Every read builds a fresh object under a shared borrow; nothing ever borrows a record
// exclusively, so a read cannot fail on the borrow.
template <auto Read>
PyObject* vector_attribute(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        VectorObject* object = as_instance<rabitq::QuantizedVector>(self);
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        // `Read` is a member-function pointer fixed per attribute, called on the record while the
        // shared borrow is held.
        return to_python((object->value.*Read)());
    });
}

PyObject* vector_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        VectorObject* object = as_instance<rabitq::QuantizedVector>(self);
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        const rabitq::QuantizedVector& record = object->value;
        // PyUnicode_FromFormat has no float conversion, so the norm is formatted beforehand.
        const std::string norm = format_fixed(record.residual_norm(), 4);
        // `ex_bits` is cast to unsigned because the varargs must match `%u` exactly.
        return PyUnicode_FromFormat("QuantizedVector(dimension=%zu, ex_bits=%u, residual_norm=%s)",
                                    record.dimension(), static_cast<unsigned>(record.ex_bits()),
                                    norm.c_str());
    });
}

using QuantizedVector = rabitq::QuantizedVectorView;

// Every setter is nullptr, so the attributes are read-only and assigning one raises
// AttributeError.
PyGetSetDef vector_getset[] = {
    {"dimension", vector_attribute<&QuantizedVector::dimension>, nullptr, "Vector dimension.", nullptr},
    {"ex_bits", vector_attribute<&QuantizedVector::ex_bits>, nullptr,
     "Number of extended bits (total_bits - 1).", nullptr},
    {"delta", vector_attribute<&QuantizedVector::delta>, nullptr, "Quantization step size.", nullptr},
    {"vl", vector_attribute<&QuantizedVector::vl>, nullptr, "Lower bound of quantization range.", nullptr},
    {"f_add", vector_attribute<&QuantizedVector::f_add>, nullptr, "Additive factor for distance estimation.",
     nullptr},
    {"f_rescale", vector_attribute<&QuantizedVector::f_rescale>, nullptr,
     "Rescaling factor for distance estimation.", nullptr},
    {"f_error", vector_attribute<&QuantizedVector::f_error>, nullptr, "Quantization error bound.", nullptr},
    {"residual_norm", vector_attribute<&QuantizedVector::residual_norm>, nullptr,
     "Norm of the residual after centroid subtraction.", nullptr},
    {"binary_codes", vector_attribute<&QuantizedVector::binary_codes>, nullptr,
     "Packed binary codes (1 bit per dimension).", nullptr},
    {"extended_codes", vector_attribute<&QuantizedVector::extended_codes>, nullptr,
     "Extended precision codes.", nullptr},
    {"codes", vector_attribute<&QuantizedVector::codes>, nullptr,
     "Combined multi-bit codes (one u16 per dimension).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No Py_tp_new here, and together with Py_TPFLAGS_DISALLOW_INSTANTIATION the class cannot be
// called from Python; instances come only from quantize().
PyType_Slot vector_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Quantized vector produced by RaBitQ.\n\nContains binary codes, extended codes, "
                       "and metadata needed for\napproximate distance computation.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<rabitq::QuantizedVector>)},
    {Py_tp_repr, reinterpret_cast<void*>(vector_repr)},
    {Py_tp_getset, vector_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and IMMUTABLETYPE forbids setting
// attributes on the class itself.
PyType_Spec vector_spec = {
    "builtins.QuantizedVector",
    static_cast<int>(sizeof(VectorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    vector_slots,
};

// ---- RaBitQQuantizer

// Both ways of calling the class (the type's vectorcall and __new__) end here.
PyObject* construct(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The trailing 2 is how many parameters are required; total_bits may be omitted, leaving
    // slot[2] null.
    static constexpr Signature<3> sig{"RaBitQQuantizer.__new__()", {"dimension", "seed", "total_bits"}, 2};
    Slots<3> slot;
    std::uint64_t dimension = 0;
    std::uint64_t seed = 0;
    // Kept when total_bits is omitted, matching the class docstring's default.
    std::uint64_t total_bits = 4;
    // An explicit None for total_bits is not "omitted": it fails the integer conversion.
    if (!parse_arguments(sig, args, nargs, kwnames, slot) || !convert_u64(slot[0], "dimension", dimension) ||
        !convert_u64(slot[1], "seed", seed) ||
        (slot[2] != nullptr && !convert_u64(slot[2], "total_bits", total_bits))) {
        // Conversions run in argument order, so the first bad argument is the one reported.
        return nullptr;
    }
    // A rotation too large to allocate surfaces as std::bad_alloc, which guarded() turns into MemoryError.
    Result<rabitq::RaBitQQuantizer> core =
        rabitq::RaBitQQuantizer::with_config(dimension, seed, rabitq::RaBitQConfig{total_bits, std::nullopt});
    // Range rules such as dimension > 0 and total_bits 1-8 are enforced by the core; its message
    // becomes the ValueError.
    if (!core) {
        return raise_value_error(core.error());
    }
    // The core is moved into the new object; dimension and total_bits are stored only for repr.
    return new_instance(type, QuantizerState{std::move(*core), dimension, total_bits});
}

// No type check: this is reached only through the methods of this type, whose `self` is always an
// instance of it.
QuantizerObject* quantizer(PyObject* self) {
    return as_instance<QuantizerState>(self);
}

PyObject* quantizer_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"RaBitQQuantizer.fit()", {"vectors", "num_vectors"}, 1};
        Slots<2> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        QuantizerObject* object = quantizer(self);
        // Exclusive because fit replaces the core's state; any overlapping or re-entrant call on
        // the same object fails on the borrow instead of seeing it half-fitted.
        ExclusiveBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        std::optional<std::uint64_t> count;
        // Unlike total_bits in the constructor, an explicit None here means the same as omitting
        // num_vectors.
        if (slot[1] != nullptr && slot[1] != Py_None) {
            std::uint64_t value = 0;
            if (!convert_u64(slot[1], "num_vectors", value)) {
                return nullptr;
            }
            count = value;
        }
        std::vector<float> data;
        std::size_t n = 0;
        // Fills `data` row-major and sets `n` to the row count; per the docstring a (3, dimension)
        // float32 array gives n = 3, while a flat list needs num_vectors.
        if (!extract_training_data(slot[0], count, data, n)) {
            return nullptr;
        }
        if (Result<void> done = object->value.core.fit(data, n); !done) {
            return raise_value_error(done.error());
        }
        Py_RETURN_NONE;
    });
}

// Exclusive borrow like fit, since the centroid is part of the core's state that quantize and the
// estimates read.
PyObject* quantizer_set_centroid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<1> sig{"RaBitQQuantizer.set_centroid()", {"centroid"}, 1};
        Slots<1> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        QuantizerObject* object = quantizer(self);
        ExclusiveBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        std::vector<float> centroid;
        if (!convert_f32_sequence(slot[0], "centroid", centroid)) {
            return nullptr;
        }
        // The buffer is moved into the core without copying; a length that does not match the
        // dimension comes back as an error and is raised as ValueError.
        if (Result<void> done = object->value.core.set_centroid(std::move(centroid)); !done) {
            return raise_value_error(done.error());
        }
        Py_RETURN_NONE;
    });
}

PyObject* quantizer_quantize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<1> sig{"RaBitQQuantizer.quantize()", {"vector"}, 1};
        Slots<1> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        QuantizerObject* object = quantizer(self);
        // Shared: any number of quantize and estimate calls may run at once, but none overlaps fit
        // or set_centroid.
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        std::vector<float> vector;
        if (!extract_f32_vec(slot[0], vector)) {
            return nullptr;
        }
        Result<rabitq::QuantizedVector> record = object->value.core.quantize(vector);
        if (!record) {
            return raise_value_error(record.error());
        }
        // The QuantizedVector type is created on first use; if that fails, nullptr is returned
        // with the creation error left set.
        PyTypeObject* type = quantized_vector_type.get();
        return type != nullptr ? new_instance(type, std::move(*record)) : nullptr;
    });
}

// The two estimates differ only in the core operation.
template <Result<float> (*Estimate)(const rabitq::PreparedQuery&, rabitq::QuantizedVectorView)>
PyObject* quantizer_estimate(const char* full_name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Not static, because the name is a runtime parameter; both arguments are required.
        const Signature<2> sig{full_name, {"query", "quantized"}, 2};
        Slots<2> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        QuantizerObject* object = quantizer(self);
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        // The record is checked before the query is converted, so a wrong `quantized` is what gets
        // reported when both arguments are bad.
        VectorObject* record = instance_argument<rabitq::QuantizedVector>(slot[1], quantized_vector_type,
                                                                          "QuantizedVector", "quantized");
        if (record == nullptr) {
            return nullptr;
        }
        // The record is held shared for the whole estimate, matching every other reader of it.
        SharedBorrow record_borrow(record->borrow);
        if (!record_borrow.held()) {
            return nullptr;
        }
        std::vector<float> query;
        if (!extract_f32_vec(slot[0], query)) {
            return nullptr;
        }
        // A record from a quantizer of smaller dimension has too few codes; the core refuses it with
        // "dimension mismatch: expected {dimension}, got {codes}" rather than reading past its codes.
        const Result<std::shared_ptr<const rabitq::PreparedQuery>> prepared =
            object->value.last_query.prepared(object->value.core, query);
        if (!prepared) {
            return raise_value_error(prepared.error());
        }
        // Dereferences the Result, then the shared_ptr; the record is passed as the core's view
        // type.
        return float_result(Estimate(**prepared, record->value));
    });
}

// Binds the squared-distance core operation; the name string appears in argument-parsing errors.
PyObject* quantizer_approximate_l2_sqr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    return quantizer_estimate<&rabitq::approximate_l2_sqr>("RaBitQQuantizer.approximate_l2_sqr()", self, args,
                                                           nargs, kwnames);
}

// Same path as approximate_l2_sqr with the square-rooted distance operation.
PyObject* quantizer_approximate_distance(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return quantizer_estimate<&rabitq::approximate_distance>("RaBitQQuantizer.approximate_distance()", self,
                                                             args, nargs, kwnames);
}

PyObject* quantizer_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        QuantizerObject* object = quantizer(self);
        SharedBorrow borrow(object->borrow);
        if (!borrow.held()) {
            return nullptr;
        }
        // The casts are needed because uint64_t may be `unsigned long` rather than the `unsigned
        // long long` that `%llu` reads.
        return PyUnicode_FromFormat("RaBitQQuantizer(dimension=%llu, total_bits=%llu)",
                                    static_cast<unsigned long long>(object->value.dimension),
                                    static_cast<unsigned long long>(object->value.total_bits));
    });
}

// Every method uses the vectorcall convention: an argument array, a count and a tuple of keyword
// names.
constexpr int method_flags = METH_FASTCALL | METH_KEYWORDS;

// Each docstring begins with a `name($self, ...)\n--\n\n` line, which CPython turns into
// `__text_signature__` so that inspect.signature reports the parameters.
PyMethodDef quantizer_methods[] = {
    {"fit", as_cfunction<quantizer_fit>(), method_flags,
     "fit($self, vectors, num_vectors=None)\n--\n\nFit centroid from training vectors.\n\nAccepts either:\n  "
     "- A "
     "2D numpy float32 array of shape (n, dimension) -- num_vectors\n    is inferred from shape[0].\n  - A "
     "flat "
     "list or 1D numpy array of floats (row-major) with an\n    explicit `num_vectors` parameter."},
    {"set_centroid", as_cfunction<quantizer_set_centroid>(), method_flags,
     "set_centroid($self, centroid)\n--\n\nSet centroid directly."},
    {"quantize", as_cfunction<quantizer_quantize>(), method_flags,
     "quantize($self, vector)\n--\n\nQuantize a single vector.\n\nAccepts a list of floats or a numpy "
     "float32 1D "
     "array."},
    {"approximate_l2_sqr", as_cfunction<quantizer_approximate_l2_sqr>(), method_flags,
     "approximate_l2_sqr($self, query, quantized)\n--\n\nApproximate L2 distance squared between query and "
     "quantized vector.\n\n`query` accepts a list of floats or a numpy float32 array."},
    {"approximate_distance", as_cfunction<quantizer_approximate_distance>(), method_flags,
     "approximate_distance($self, query, quantized)\n--\n\nApproximate Euclidean distance (sqrt of L2 "
     "squared).\n\n`query` accepts a list of floats or a numpy float32 array."},
    {nullptr, nullptr, 0, nullptr},
};

// Both Py_tp_new and Py_tp_vectorcall lead to construct; the vectorcall slot lets a plain
// RaBitQQuantizer(...) call skip building an argument tuple and dict.
PyType_Slot quantizer_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "RaBitQQuantizer(dimension, seed, total_bits=4)\n--\n\nRaBitQ quantizer with extended bit "
         "support.\n\nQuantizes vectors into 1-8 bits per dimension using randomized\nHadamard rotation "
         "and uniform scalar quantization.\n\nArgs:\n    dimension: vector dimension (must be > 0).\n "
         "   seed: random seed for rotation matrix.\n    total_bits: bits per dimension, 1-8 (default "
         "4).")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_new<construct>)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(constructor_vectorcall<construct>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<QuantizerState>)},
    {Py_tp_repr, reinterpret_cast<void*>(quantizer_repr)},
    {Py_tp_methods, quantizer_methods},
    {0, nullptr},
};

// No BASETYPE flag, so RaBitQQuantizer cannot be subclassed; its instances come only from
// construct.
PyType_Spec quantizer_spec = {
    "builtins.RaBitQQuantizer",
    static_cast<int>(sizeof(QuantizerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    quantizer_slots,
};

} // namespace

// Nothing is created until the first get(), from quantize, an estimate or module registration;
// quantize and the estimates read this one to build records and to check the `quantized` argument.
LazyType quantized_vector_type{vector_spec, "QuantizedVector"};
LazyType rabitq_quantizer_type{quantizer_spec, "RaBitQQuantizer"};

} // namespace vorn::py
