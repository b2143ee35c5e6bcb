// The Python classes TernaryQuantizer and TernaryVector.
//
// A TernaryQuantizer object owns one core quantizer; a TernaryVector object owns one 2-bit record and
// never changes after it is made. Each method is a body in the shape of entry_points.hpp: it converts
// its remaining arguments into owned buffers and calls exactly one core operation.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "lib/entry_points.hpp"
#include "lib/vorn/pickling.hpp"
#include "lib/vorn/registry.hpp"
#include "lib/vorn/shared_bodies.hpp"
#include "ternary/quantizer.hpp"
#include "ternary/state.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::py {

namespace {

using ternary::TernaryVector;

// The Python object's value: the core quantizer plus the constructor's dimension, which the repr shows.
struct QuantizerState {
    // fit_body and quantize_body in shared_bodies.hpp reach the quantizer through this member by
    // name, as state.core, so it must keep that name.
    ternary::TernaryQuantizer core;
    // Kept beside the core so the repr needs no call into it. The constructor stores the same
    // value it passes to the core, and rebuild_ternary_quantizer copies it from the restored
    // core's dimension().
    std::uint64_t dimension;
};

// ---- TernaryVector

std::size_t read_dimension(const TernaryVector& r) {
    return r.dimension;
}
float read_original_norm(const TernaryVector& r) {
    return r.original_norm;
}
float read_sparsity(const TernaryVector& r) {
    return r.sparsity();
}
std::size_t read_memory_bytes(const TernaryVector& r) {
    return r.memory_bytes();
}
// to_list returns a fresh vector with one int8 per dimension, so each call copies the whole record
// out of its 2-bit form.
std::vector<std::int8_t> read_values(const TernaryVector& r) {
    return r.to_list();
}

// The sparsity is formatted with 2 as format_fixed's second argument, against 4 for residual_norm
// in QuantizedVector's repr.
std::string vector_repr(const TernaryVector& r) {
    return "TernaryVector(dimension=" + std::to_string(r.dimension) +
           ", sparsity=" + format_fixed(r.sparsity(), 2) + ")";
}

// One required argument. The owner string is the class name, so errors about idx name
// TernaryVector.get.
constexpr Signature<1> get_signature{"TernaryVector", "get", {"idx"}, 1};

// The record arrives under a shared borrow (Use::shared below). idx passes through convert_u64 as
// an unsigned 64-bit value before the record is asked for it.
PyObject* get_body(const TernaryVector& record, const Slots<1>& slot) {
    std::uint64_t idx = 0;
    if (!convert_u64(slot[0], "idx", idx)) {
        return nullptr;
    }
    const std::optional<std::int8_t> value = record.get(idx);
    // An empty optional from record.get becomes IndexError. For example, idx 10 on a record of
    // dimension 8 reads "index 10 out of range for dimension 8".
    if (!value) {
        PyErr_Format(PyExc_IndexError, "index %llu out of range for dimension %zu",
                     static_cast<unsigned long long>(idx), record.dimension);
        return nullptr;
    }
    return PyLong_FromLong(*value);
}

PyGetSetDef vector_attributes[] = {
    attribute_def<TernaryVector, read_dimension>("dimension", "Number of dimensions."),
    attribute_def<TernaryVector, read_original_norm>("original_norm",
                                                     "L2 norm of the original (pre-quantization) vector."),
    attribute_def<TernaryVector, read_sparsity>("sparsity", "Fraction of dimensions that are zero."),
    attribute_def<TernaryVector, read_memory_bytes>("memory_bytes", "Memory usage in bytes."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef vector_methods[] = {
    method_def<TernaryVector, Use::shared, get_signature, get_body>(
        "get($self, idx)\n--\n\nGet the ternary value at index (returns -1, 0, or +1)."),
    no_arguments_def<TernaryVector, read_values>(
        "to_list", "to_list($self)\n--\n\nReturn all ternary values as a list."),
    reduce_def<TernaryVector, ternary::vector_state>(),
    {nullptr, nullptr, 0, nullptr},
};

// ---- TernaryQuantizer

constexpr const char* owner = "TernaryQuantizer";
// The trailing 1 is the count of required leading arguments, so only dimension must be given. The
// other four may be omitted, which leaves their slots null.
constexpr Signature<5> new_signature{
    owner, "__new__", {"dimension", "threshold_high", "threshold_low", "normalize", "target_sparsity"}, 1};
constexpr Signature<2> fit_signature{owner, "fit", {"vectors", "num_vectors"}, 1};
constexpr Signature<1> quantize_signature{owner, "quantize", {"vector"}, 1};

// The arguments are converted in signature order, so the first bad one is the one reported.
PyObject* new_body(PyTypeObject* type, const Slots<5>& slot) {
    std::uint64_t dimension = 0;
    // These values are used when an argument is omitted. The class docstring's signature line
    // shows threshold_low as "...", while its Args text gives -0.3, the value set here.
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
    // Both an omitted target_sparsity and None leave the optional empty. Passing 0.5 gives the
    // core an optional holding 0.5.
    if (slot[4] != nullptr && slot[4] != Py_None) {
        float value = 0.0f;
        if (!convert_f32(slot[4], "target_sparsity", value)) {
            return nullptr;
        }
        target_sparsity = value;
    }
    // The core constructor returns no Result, so this body raises no ValueError of its own; errors
    // here come only from the conversions above.
    return new_instance(type,
                        QuantizerState{ternary::TernaryQuantizer(dimension, threshold_high, threshold_low,
                                                                 normalize, target_sparsity),
                                       dimension});
}

// __reduce__ (reduce_def) calls this under a shared borrow and hands the bytes to reduction, which
// wraps them for vorn._rebuild.
std::vector<std::byte> quantizer_state(const QuantizerState& state) {
    return ternary::quantizer_state(state.core);
}

std::string quantizer_repr(const QuantizerState& state) {
    return "TernaryQuantizer(dimension=" + std::to_string(state.dimension) + ")";
}

// fit changes the core, so it takes an exclusive borrow. quantize and __reduce__ only read it and
// take shared borrows, so those two may overlap.
PyMethodDef quantizer_methods[] = {
    // Zero training vectors (with a non-zero dimension) leave no mean to take and no order statistic to
    // pick; the core refuses them with ValueError "cannot fit on zero training vectors" before anything
    // is stored.
    method_def<QuantizerState, Use::exclusive, fit_signature, fit_body<QuantizerState>>(
        "fit($self, vectors, num_vectors=None)\n--\n\nFit adaptive thresholds from training vectors.\n"
        "\nAccepts either:\n  - A 2D numpy float32 array of shape (n, dimension) -- num_vectors\n"
        "    is inferred from shape[0].\n  - A flat list or 1D numpy array of floats (row-major) with an\n"
        "    explicit `num_vectors` parameter."),
    method_def<QuantizerState, Use::shared, quantize_signature,
               quantize_body<ternary_vector_type, QuantizerState>>(
        "quantize($self, vector)\n--\n\nQuantize a single vector.\n\n"
        "Accepts a list of floats or a numpy float32 1D array."),
    reduce_def<QuantizerState, quantizer_state>(),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// ternary::vector_from_state checks the bytes. A malformed state gives ValueError with the core's
// text and builds no object; a valid record is moved into a new TernaryVector.
PyObject* rebuild_ternary_vector(std::span<const std::byte> state) {
    Result<TernaryVector> record = ternary::vector_from_state(state);
    if (!record) {
        return raise_value_error(record.error());
    }
    return new_instance(ternary_vector_type, std::move(*record));
}

PyObject* rebuild_ternary_quantizer(std::span<const std::byte> state) {
    Result<ternary::TernaryQuantizer> core = ternary::quantizer_from_state(state);
    if (!core) {
        return raise_value_error(core.error());
    }
    // The dimension is read into a local before *core is moved. The braced initializer evaluates
    // its members left to right, so calling core->dimension() inside it would read from an already
    // moved-from core.
    const std::uint64_t dimension = core->dimension();
    return new_instance(ternary_quantizer_type, QuantizerState{std::move(*core), dimension});
}

// quantize_body and rebuild_ternary_vector both create new records through this lazily built type,
// so every TernaryVector object comes from one of those two paths.
LazyType ternary_vector_type{
    describe_class<TernaryVector>("builtins.TernaryVector",
                                  "Ternary quantized vector ({-1, 0, +1} per dimension).\n"
                                  "\nStores values in a compact 2-bit encoding. Access individual values\n"
                                  "with `get()` or retrieve all values with `to_list()`.",
                                  repr_entry<TernaryVector, vector_repr>, vector_methods, vector_attributes)};

// new_body, checked against new_signature, serves as __new__. The docstring's first line, ending
// at "--", is what Python shows as the constructor's signature.
LazyType ternary_quantizer_type{describe_constructible_class<QuantizerState, new_signature, new_body>(
    "builtins.TernaryQuantizer",
    "TernaryQuantizer(dimension, threshold_high=0.3, threshold_low=..., normalize=True, "
    "target_sparsity=None)\n--\n\nTernary quantizer: maps each dimension to {-1, 0, +1}.\n"
    "\nValues above `threshold_high` become +1, below `threshold_low` become -1,\n"
    "and values in between become 0. Optionally L2-normalizes input first.\n"
    "\nArgs:\n    dimension: vector dimension.\n"
    "    threshold_high: values above this become +1 (default 0.3).\n"
    "    threshold_low: values below this become -1 (default -0.3).\n"
    "    normalize: L2-normalize before thresholding (default True).\n"
    "    target_sparsity: adaptive sparsity target, or None (default None).",
    repr_entry<QuantizerState, quantizer_repr>, quantizer_methods)};

} // namespace vorn::py
