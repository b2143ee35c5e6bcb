// The module's functions over packed 1-bit codes: packing, Hamming distances and the asymmetric
// float-query kernels.
#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "lib/convert.hpp"
#include "lib/entry_points.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/vorn/registry.hpp"
#include "simd_ops/binary.hpp"

namespace vorn::py {

namespace {

// Each signature names the Python function and its parameters; in every one here, the final count
// equals the number of names.
constexpr Signature<1> pack_binary_signature{nullptr, "pack_binary", {"codes"}, 1};
constexpr Signature<2> unpack_binary_signature{nullptr, "unpack_binary", {"packed", "dim"}, 2};
constexpr Signature<2> hamming_distance_signature{nullptr, "hamming_distance", {"a", "b"}, 2};
constexpr Signature<2> asymmetric_inner_product_signature{
    nullptr, "asymmetric_inner_product", {"query", "codes"}, 2};
constexpr Signature<2> asymmetric_l2_squared_signature{
    nullptr, "asymmetric_l2_squared", {"query", "codes"}, 2};
constexpr Signature<3> multibit_inner_product_signature{
    nullptr, "multibit_inner_product", {"query", "codes", "total_bits"}, 3};
constexpr Signature<2> batch_hamming_distances_signature{
    nullptr, "batch_hamming_distances", {"query", "codes"}, 2};
constexpr Signature<2> batch_asymmetric_l2_signature{nullptr, "batch_asymmetric_l2", {"query", "codes"}, 2};

PyObject* pack_binary_body(const Slots<1>& slot) {
    std::vector<std::uint8_t> codes;
    // Codes are kept as one byte each; pack_binary_fast then sets one bit for each nonzero code in
    // a buffer sized by packed_size.
    if (!extract_u8_vec(slot[0], codes)) {
        return nullptr;
    }
    numpy::ArrayBuffer<std::uint8_t> packed(simd_ops::packed_size(codes.size()));
    // A failure from the packer becomes ValueError before any array is created for Python.
    if (Result<void> done = simd_ops::pack_binary_fast(codes, packed); !done) {
        return raise_value_error(done.error());
    }
    return numpy::array_result(std::move(packed));
}

PyObject* unpack_binary_body(const Slots<2>& slot) {
    std::uint64_t dim = 0;
    std::vector<std::uint8_t> packed;
    // dim is converted before packed, so when both are bad the error is about dim.
    if (!convert_u64(slot[1], "dim", dim) || !extract_u8_vec(slot[0], packed)) {
        return nullptr;
    }
    // Checked before allocating, so a huge `dim` with short data is a ValueError, not a MemoryError.
    const std::uint64_t needed = dim / 8 + (dim % 8 != 0 ? 1 : 0);
    // needed is dim rounded up to whole bytes: a dim of 10 gives 1 + 1 = 2, so a single packed
    // byte is refused as a dimension mismatch of 2 against 1.
    if (packed.size() < needed) {
        return raise_value_error(VQuantError::dimension_mismatch(needed, packed.size()));
    }
    // The output array of dim bytes is allocated only after the length check has passed.
    numpy::ArrayBuffer<std::uint8_t> values(dim);
    simd_ops::unpack_binary(packed, values);
    return numpy::array_result(std::move(values));
}

PyObject* hamming_distance_body(const Slots<2>& slot) {
    SmallBytes a_storage, b_storage;
    std::span<const std::uint8_t> a, b;
    // a is viewed before b; each span may point into its SmallBytes storage, so those storage
    // objects stay in scope until the kernel has run.
    if (!view_u8_vec(slot[0], a_storage, a) || !view_u8_vec(slot[1], b_storage, b)) {
        return nullptr;
    }
    // Counted in 64 bits: inputs of 512 MiB or more can differ in more than 2^32 - 1 bits, and a
    // Python int carries the exact count.
    return PyLong_FromUnsignedLongLong(simd_ops::hamming_distance(a, b));
}

PyObject* batch_hamming_distances_body(const Slots<2>& slot) {
    CodeListObjects code_objects;
    SmallBytes query_storage;
    std::span<const std::uint8_t> query;
    // codes are collected before the query is viewed, so a bad codes argument is reported ahead of
    // a bad query.
    if (!code_list_objects(slot[1], "codes", code_objects) || !view_u8_vec(slot[0], query_storage, query)) {
        return nullptr;
    }
    CodeListReader codes(code_objects);
    if (!codes.start()) {
        return nullptr;
    }
    // There is one uint32 slot per code; each batch writes from index `first`, the position of its
    // first code in the list.
    numpy::ArrayBuffer<std::uint32_t> distances(codes.size());
    bool fits = true;
    simd_ops::CodeBatch batch;
    std::size_t first = 0;
    while (codes.next(batch, first)) {
        // Once a batch reports a count too large for 32 bits, fits becomes false and the kernel is
        // skipped for later batches, but those batches are still read, so a conversion error in a
        // later code is still found.
        fits = fits && simd_ops::batch_hamming(query, batch, distances.data() + first);
    }
    // A conversion failure is checked first, so it takes precedence over the overflow.
    if (codes.failed()) {
        return nullptr;
    }
    // The result holds 32-bit counts; a larger one (codes of 512 MiB) is refused, not wrapped.
    if (!fits) {
        PyErr_SetString(PyExc_OverflowError, "hamming distance does not fit in 32 bits");
        return nullptr;
    }
    return numpy::array_result(std::move(distances));
}

// A float query against one packed code: both asymmetric kernels share this body.
template <Result<float> (*Kernel)(std::span<const float>, std::span<const std::uint8_t>)>
PyObject* query_against_code_body(const Slots<2>& slot) {
    // The query is extracted before the codes are viewed; a size mismatch between them is left to
    // the kernel, and float_result turns its error into ValueError.
    SmallFloats query;
    SmallBytes storage;
    std::span<const std::uint8_t> codes;
    if (!extract_f32_vec(slot[0], query) || !view_u8_vec(slot[1], storage, codes)) {
        return nullptr;
    }
    return float_result(Kernel(query, codes));
}

PyObject* batch_asymmetric_l2_body(const Slots<2>& slot) {
    CodeListObjects code_objects;
    std::vector<float> query;
    if (!code_list_objects(slot[1], "codes", code_objects) || !extract_f32_vec(slot[0], query)) {
        return nullptr;
    }
    CodeListReader codes(code_objects);
    if (!codes.start()) {
        return nullptr;
    }
    // The query is prepared once and reused for every batch of codes.
    const simd_ops::AsymmetricQuery prepared(query);
    // distances has one float slot per code, filled at offset `first` as each batch arrives.
    numpy::ArrayBuffer<float> distances(codes.size());
    // Batches come in code order, so the first short code is the one reported. Codes after it are still
    // converted, since a conversion error of any code comes before a length error; no partial result
    // is ever seen.
    Result<void> done;
    simd_ops::CodeBatch batch;
    std::size_t first = 0;
    while (codes.next(batch, first)) {
        // Once done holds an error, distances may be only partly filled, but it becomes an array
        // only when every batch succeeded.
        if (done) {
            done = simd_ops::batch_asymmetric_l2(prepared, batch, distances.data() + first);
        }
    }
    if (codes.failed()) {
        return nullptr;
    }
    if (!done) {
        return raise_value_error(done.error());
    }
    return numpy::array_result(std::move(distances));
}

PyObject* multibit_inner_product_body(const Slots<3>& slot) {
    std::vector<std::uint16_t> codes;
    std::uint64_t total_bits = 0;
    // The arguments convert in the order codes, total_bits, query, so the first bad one in that
    // order is the one reported.
    SmallFloats query;
    if (!convert_u16_sequence(slot[1], "codes", codes) || !convert_u64(slot[2], "total_bits", total_bits) ||
        !extract_f32_vec(slot[0], query)) {
        return nullptr;
    }
    // total_bits is passed to the core as converted; any error from the core becomes ValueError
    // carrying its text.
    return float_result(simd_ops::multibit_inner_product(query, codes, total_bits));
}

} // namespace

// function_def pairs a signature with its body to make each exported definition; the docstring
// line before "--" becomes the function's text signature.
PyMethodDef pack_binary_def = function_def<pack_binary_signature, pack_binary_body>(
    "pack_binary(codes)\n--\n\nPack binary codes (0/1 values) into a bitfield.\n"
    "\nAccepts a list of ints or a numpy uint8 array. Each value is treated as\n"
    "boolean: nonzero becomes a set bit.\n\nReturns the packed bytes as a numpy uint8 array.");

PyMethodDef unpack_binary_def = function_def<unpack_binary_signature, unpack_binary_body>(
    "unpack_binary(packed, dim)\n--\n\nUnpack a bitfield back into one byte per bit (0 or 1).\n"
    "\nReturns a numpy uint8 array of length `dim`.");

PyMethodDef hamming_distance_def = function_def<hamming_distance_signature, hamming_distance_body>(
    "hamming_distance(a, b)\n--\n\nHamming distance between two packed bit-vectors.\n"
    "\nAccepts lists of ints, bytes, or numpy uint8 arrays.");

PyMethodDef asymmetric_inner_product_def = function_def<
    asymmetric_inner_product_signature, query_against_code_body<simd_ops::asymmetric_inner_product>>(
    "asymmetric_inner_product(query, codes)\n--\n\n"
    "Asymmetric inner product: f32 query vs packed 1-bit codes.\n\nConvention: bit=1 -> +1, bit=0 -> -1.\n"
    "\n`query` accepts a list of floats or a numpy float32 array.\n"
    "`codes` accepts a list of ints, bytes, or a numpy uint8 array.");

PyMethodDef asymmetric_l2_squared_def =
    function_def<asymmetric_l2_squared_signature, query_against_code_body<simd_ops::asymmetric_l2_squared>>(
        "asymmetric_l2_squared(query, codes)\n--\n\n"
        "Asymmetric L2 distance squared: ||q - b||^2 where b in {-1,+1}^D.\n\n"
        "`query` accepts a list of floats or a numpy float32 array.\n"
        "`codes` accepts a list of ints, bytes, or a numpy uint8 array.");

PyMethodDef multibit_inner_product_def = function_def<multibit_inner_product_signature,
                                                      multibit_inner_product_body>(
    "multibit_inner_product(query, codes, total_bits)\n--\n\nMulti-bit inner product with centered codes.");

PyMethodDef batch_hamming_distances_def =
    function_def<batch_hamming_distances_signature, batch_hamming_distances_body>(
        "batch_hamming_distances(query, codes)\n--\n\n"
        "Batch Hamming distances from a query to each element in a list of codes.\n\n"
        "Returns a numpy uint32 array of distances.");

// As with the Hamming batch, the result holds one value per code, here as float32.
PyMethodDef batch_asymmetric_l2_def = function_def<batch_asymmetric_l2_signature, batch_asymmetric_l2_body>(
    "batch_asymmetric_l2(query, codes)\n--\n\n"
    "Batch asymmetric L2 squared distances from a query to each element in a list of codes.\n\n"
    "Returns a numpy float32 array of distances.");

} // namespace vorn::py
