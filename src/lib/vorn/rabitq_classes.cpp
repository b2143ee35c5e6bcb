// The Python classes RaBitQQuantizer and QuantizedVector.
//
// A RaBitQQuantizer object owns one core quantizer; a QuantizedVector object owns one record and never
// changes after it is made. Each method is a body in the shape of entry_points.hpp: it converts its
// remaining arguments into owned buffers and calls exactly one core operation.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "lib/entry_points.hpp"
#include "lib/interrupts.hpp"
#include "lib/py_ref.hpp"
#include "lib/vorn/pickling.hpp"
#include "lib/vorn/registry.hpp"
#include "lib/vorn/shared_bodies.hpp"
#include "rabitq/prepared_query_slot.hpp"
#include "rabitq/quantized_vector.hpp"
#include "rabitq/quantizer.hpp"
#include "rabitq/state.hpp"

namespace vorn::py {

namespace {

// A QuantizedVector object holds its record in place, as one block: the record's 32-byte header is the
// object's value and the packed sign bits and extended codes follow it (ob_size bytes), written there
// by the quantizer. The combined codes are not stored; `codes` unpacks them on every read.
struct QuantizedVectorValue {
    static constexpr bool variable_size = true;
    rabitq::QuantizedVectorHeader header;

    rabitq::QuantizedVectorView view() const { return rabitq::QuantizedVectorView(header); }
};
// The code streams must start right where the object's struct ends.
static_assert(offsetof(Instance<QuantizedVectorValue>, value) + sizeof(rabitq::QuantizedVectorHeader) ==
              sizeof(Instance<QuantizedVectorValue>));

using QuantizedVector = QuantizedVectorValue;

// The Python object's value: the core quantizer (which keeps its dimension, bit count and seed) and the
// last prepared query.
struct QuantizerState {
    rabitq::RaBitQQuantizer core;
    // The last query the estimates prepared, reused while the next query has the same float32 bits and
    // the centroid is the one it was prepared with. Estimates hold only a shared borrow and may overlap
    // on a free-threaded interpreter: the slot swaps complete, immutable preparations atomically.
    mutable rabitq::PreparedQuerySlot last_query{};
};

// ---- QuantizedVector: read-only attributes, each read through a function of the record.

std::size_t read_dimension(const QuantizedVector& r) {
    return r.view().dimension();
}
std::size_t read_ex_bits(const QuantizedVector& r) {
    return r.view().ex_bits();
}
float read_delta(const QuantizedVector& r) {
    return r.view().delta();
}
float read_vl(const QuantizedVector& r) {
    return r.view().vl();
}
float read_f_add(const QuantizedVector& r) {
    return r.view().f_add();
}
float read_f_rescale(const QuantizedVector& r) {
    return r.view().f_rescale();
}
float read_f_error(const QuantizedVector& r) {
    return r.view().f_error();
}
float read_residual_norm(const QuantizedVector& r) {
    return r.view().residual_norm();
}
std::span<const std::uint8_t> read_binary_codes(const QuantizedVector& r) {
    return r.view().binary_codes();
}
std::span<const std::uint8_t> read_extended_codes(const QuantizedVector& r) {
    return r.view().extended_codes();
}
std::vector<std::uint16_t> read_codes(const QuantizedVector& r) {
    return r.view().codes();
}

std::vector<std::byte> vector_state(const QuantizedVector& r) {
    return rabitq::vector_state(r.view());
}

std::string vector_repr(const QuantizedVector& r) {
    const rabitq::QuantizedVectorView record = r.view();
    return "QuantizedVector(dimension=" + std::to_string(record.dimension()) +
           ", ex_bits=" + std::to_string(record.ex_bits()) +
           ", residual_norm=" + format_fixed(record.residual_norm(), 4) + ")";
}

PyGetSetDef vector_attributes[] = {
    attribute_def<QuantizedVector, read_dimension>("dimension", "Vector dimension."),
    attribute_def<QuantizedVector, read_ex_bits>("ex_bits", "Number of extended bits (total_bits - 1)."),
    attribute_def<QuantizedVector, read_delta>("delta", "Quantization step size."),
    attribute_def<QuantizedVector, read_vl>("vl", "Lower bound of quantization range."),
    attribute_def<QuantizedVector, read_f_add>("f_add", "Additive factor for distance estimation."),
    attribute_def<QuantizedVector, read_f_rescale>("f_rescale", "Rescaling factor for distance estimation."),
    attribute_def<QuantizedVector, read_f_error>("f_error", "Quantization error bound."),
    attribute_def<QuantizedVector, read_residual_norm>("residual_norm",
                                                       "Norm of the residual after centroid subtraction."),
    attribute_def<QuantizedVector, read_binary_codes>("binary_codes",
                                                      "Packed binary codes (1 bit per dimension)."),
    attribute_def<QuantizedVector, read_extended_codes>("extended_codes", "Extended precision codes."),
    attribute_def<QuantizedVector, read_codes>("codes", "Combined multi-bit codes (one u16 per dimension)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef vector_methods[] = {
    reduce_def<QuantizedVector, vector_state>(),
    {nullptr, nullptr, 0, nullptr},
};

// A new QuantizedVector object whose record block, `size` bytes from the header on, the caller fills
// through `block` before the object is used.
Ref new_record_object(std::size_t size, std::span<std::byte>& block) {
    PyTypeObject* type = quantized_vector_type.get();
    if (type == nullptr) {
        return Ref();
    }
    Ref object = Ref::steal(
        new_variable_instance<QuantizedVector>(type, size - sizeof(rabitq::QuantizedVectorHeader)));
    if (object) {
        block = std::span(
            reinterpret_cast<std::byte*>(&as_instance<QuantizedVector>(object.get())->value.header), size);
    }
    return object;
}

// ---- RaBitQQuantizer

constexpr const char* owner = "RaBitQQuantizer";
constexpr Signature<3> new_signature{owner, "__new__", {"dimension", "seed", "total_bits"}, 2};
constexpr Signature<2> fit_signature{owner, "fit", {"vectors", "num_vectors"}, 1};
constexpr Signature<1> set_centroid_signature{owner, "set_centroid", {"centroid"}, 1};
constexpr Signature<1> quantize_signature{owner, "quantize", {"vector"}, 1};
constexpr Signature<2> l2_sqr_signature{owner, "approximate_l2_sqr", {"query", "quantized"}, 2};
constexpr Signature<2> distance_signature{owner, "approximate_distance", {"query", "quantized"}, 2};

PyObject* new_body(PyTypeObject* type, const Slots<3>& slot) {
    std::uint64_t dimension = 0;
    std::uint64_t seed = 0;
    std::uint64_t total_bits = 4;
    // An explicit None for total_bits is not "omitted": it fails the integer conversion.
    if (!convert_u64(slot[0], "dimension", dimension) || !convert_u64(slot[1], "seed", seed) ||
        (slot[2] != nullptr && !convert_u64(slot[2], "total_bits", total_bits))) {
        return nullptr;
    }
    // A rotation too large to allocate surfaces as std::bad_alloc, which the entry point turns into
    // MemoryError; Ctrl-C while it is built, as KeyboardInterrupt.
    Result<rabitq::RaBitQQuantizer> core = rabitq::RaBitQQuantizer::with_config(
        dimension, seed, rabitq::RaBitQConfig{total_bits, std::nullopt}, python_signals());
    if (!core) {
        return raise_value_error(core.error());
    }
    return new_instance(type, QuantizerState{std::move(*core)});
}

PyObject* set_centroid_body(QuantizerState& state, const Slots<1>& slot) {
    std::vector<float> centroid;
    if (!convert_f32_sequence(slot[0], "centroid", centroid)) {
        return nullptr;
    }
    return none_result(state.core.set_centroid(std::move(centroid)));
}

// quantize(vector): the record is written straight into the new object's block.
PyObject* quantize_in_place_body(const QuantizerState& state, const Slots<1>& slot) {
    std::vector<float> vector;
    if (!extract_f32_vec(slot[0], vector)) {
        return nullptr;
    }
    std::span<std::byte> block;
    Ref object = new_record_object(state.core.record_size(), block);
    if (!object) {
        return nullptr;
    }
    const Result<void> written = state.core.quantize_into(vector, block);
    if (!written) {
        return raise_value_error(written.error());
    }
    return object.release();
}

// The two estimates differ only in the core operation. A record from a quantizer of smaller dimension
// has too few codes; the core refuses it with "dimension mismatch: expected {dimension}, got {codes}"
// rather than reading past its codes.
template <Result<float> (*Estimate)(const rabitq::PreparedQuery&, rabitq::QuantizedVectorView)>
PyObject* estimate_body(const QuantizerState& state, const Slots<2>& slot) {
    return with_query_and_record<QuantizedVector>(
        slot, quantized_vector_type,
        [&](const std::vector<float>& query, const QuantizedVector& record) -> PyObject* {
            const Result<std::shared_ptr<const rabitq::PreparedQuery>> prepared =
                state.last_query.prepared(state.core, query);
            if (!prepared) {
                return raise_value_error(prepared.error());
            }
            return float_result(Estimate(**prepared, record.view()));
        });
}

std::vector<std::byte> quantizer_state(const QuantizerState& state) {
    return rabitq::quantizer_state(state.core);
}

std::string quantizer_repr(const QuantizerState& state) {
    return "RaBitQQuantizer(dimension=" + std::to_string(state.core.dimension()) +
           ", total_bits=" + std::to_string(state.core.config().total_bits) + ")";
}

PyMethodDef quantizer_methods[] = {
    method_def<QuantizerState, Use::exclusive, fit_signature, fit_body<QuantizerState>>(
        "fit($self, vectors, num_vectors=None)\n--\n\nFit centroid from training vectors.\n"
        "\nAccepts either:\n  - A 2D numpy float32 array of shape (n, dimension) -- num_vectors\n"
        "    is inferred from shape[0].\n  - A flat list or 1D numpy array of floats (row-major) with an\n"
        "    explicit `num_vectors` parameter."),
    method_def<QuantizerState, Use::exclusive, set_centroid_signature, set_centroid_body>(
        "set_centroid($self, centroid)\n--\n\nSet centroid directly."),
    method_def<QuantizerState, Use::shared, quantize_signature, quantize_in_place_body>(
        "quantize($self, vector)\n--\n\nQuantize a single vector.\n\n"
        "Accepts a list of floats or a numpy float32 1D array."),
    method_def<QuantizerState, Use::shared, l2_sqr_signature, estimate_body<&rabitq::approximate_l2_sqr>>(
        "approximate_l2_sqr($self, query, quantized)\n--\n\n"
        "Approximate L2 distance squared between query and quantized vector.\n\n"
        "`query` accepts a list of floats or a numpy float32 array."),
    method_def<QuantizerState, Use::shared, distance_signature, estimate_body<&rabitq::approximate_distance>>(
        "approximate_distance($self, query, quantized)\n--\n\n"
        "Approximate Euclidean distance (sqrt of L2 squared).\n\n"
        "`query` accepts a list of floats or a numpy float32 array."),
    reduce_def<QuantizerState, quantizer_state>(),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyObject* rebuild_quantized_vector(std::span<const std::byte> state) {
    const Result<rabitq::QuantizedVector> record = rabitq::vector_from_state(state);
    if (!record) {
        return raise_value_error(record.error());
    }
    const std::span<const std::byte> bytes = record->bytes();
    std::span<std::byte> block;
    Ref object = new_record_object(bytes.size(), block);
    if (object) {
        std::memcpy(block.data(), bytes.data(), bytes.size());
    }
    return object.release();
}

PyObject* rebuild_rabitq_quantizer(std::span<const std::byte> state) {
    Result<rabitq::RaBitQQuantizer> restored = rabitq::quantizer_from_state(state, python_signals());
    if (!restored) {
        return raise_value_error(restored.error());
    }
    return new_instance(rabitq_quantizer_type, QuantizerState{std::move(*restored)});
}

LazyType quantized_vector_type{describe_class<QuantizedVector>(
    "builtins.QuantizedVector",
    "Quantized vector produced by RaBitQ.\n\nContains binary codes, extended codes, and metadata needed for\n"
    "approximate distance computation.",
    repr_entry<QuantizedVector, vector_repr>, vector_methods, vector_attributes)};

LazyType rabitq_quantizer_type{describe_constructible_class<QuantizerState, new_signature, new_body>(
    "builtins.RaBitQQuantizer",
    "RaBitQQuantizer(dimension, seed, total_bits=4)\n--\n\nRaBitQ quantizer with extended bit support.\n"
    "\nQuantizes vectors into 1-8 bits per dimension using randomized\n"
    "Hadamard rotation and uniform scalar quantization.\n\nArgs:\n"
    "    dimension: vector dimension (must be > 0).\n    seed: random seed for rotation matrix.\n"
    "    total_bits: bits per dimension, 1-8 (default 4).",
    repr_entry<QuantizerState, quantizer_repr>, quantizer_methods)};

} // namespace vorn::py
