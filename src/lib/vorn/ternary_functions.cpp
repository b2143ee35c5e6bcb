// The module's functions over ternary vectors: Hamming distance, inner product and cosine similarity
// between two TernaryVector objects, and the inner product and cosine distance between a float32
// query and one TernaryVector. Mismatched dimensions never raise; each kernel returns its fixed value.
#include <Python.h>

#include <vector>

#include "lib/convert.hpp"
#include "lib/entry_points.hpp"
#include "lib/vorn/registry.hpp"
#include "ternary/kernels.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::py {

namespace {

using ternary::TernaryVector;

// Kernel(a, b) on two TernaryVector arguments, `a` checked before `b`.
template <auto Kernel>
PyObject* pair_body(const Slots<2>& slot) {
    SharedArgument<TernaryVector> a(slot[0], ternary_vector_type, "a");
    if (!a.ok()) {
        return nullptr;
    }
    SharedArgument<TernaryVector> b(slot[1], ternary_vector_type, "b");
    if (!b.ok()) {
        return nullptr;
    }
    return to_python(Kernel(a.get(), b.get()));
}

// Kernel(query, quantized) on a float query and one TernaryVector: `quantized` is checked first and
// stays borrowed while the query is converted and used. The query goes into an inline buffer, since
// these calls are short enough for a heap allocation to show.
template <auto Kernel>
PyObject* query_body(const Slots<2>& slot) {
    SharedArgument<TernaryVector> record(slot[1], ternary_vector_type, "quantized");
    if (!record.ok()) {
        return nullptr;
    }
    SmallFloats query;
    if (!extract_f32_vec(slot[0], query)) {
        return nullptr;
    }
    return to_python(Kernel(query, record.get()));
}

constexpr Signature<2> pair_signature(const char* name) {
    return {nullptr, name, {"a", "b"}, 2};
}
constexpr Signature<2> query_signature(const char* name) {
    return {nullptr, name, {"query", "quantized"}, 2};
}

constexpr Signature<2> inner_product_signature = pair_signature("ternary_inner_product");
constexpr Signature<2> cosine_similarity_signature = pair_signature("ternary_cosine_similarity");
constexpr Signature<2> hamming_signature = pair_signature("ternary_hamming");
constexpr Signature<2> asymmetric_inner_product_signature =
    query_signature("ternary_asymmetric_inner_product");
constexpr Signature<2> asymmetric_cosine_distance_signature =
    query_signature("ternary_asymmetric_cosine_distance");

} // namespace

PyMethodDef ternary_inner_product_def =
    function_def<inner_product_signature, pair_body<ternary::ternary_inner_product>>(
        "ternary_inner_product(a, b)\n--\n\nInner product between two ternary vectors.");

PyMethodDef ternary_cosine_similarity_def =
    function_def<cosine_similarity_signature, pair_body<ternary::ternary_cosine_similarity>>(
        "ternary_cosine_similarity(a, b)\n--\n\nCosine similarity between two ternary vectors.");

PyMethodDef ternary_asymmetric_inner_product_def =
    function_def<asymmetric_inner_product_signature, query_body<ternary::asymmetric_inner_product>>(
        "ternary_asymmetric_inner_product(query, quantized)\n--\n\n"
        "Asymmetric inner product: f32 query vs ternary codes.\n\n"
        "`query` accepts a list of floats or a numpy float32 array.");

PyMethodDef ternary_asymmetric_cosine_distance_def =
    function_def<asymmetric_cosine_distance_signature, query_body<ternary::asymmetric_cosine_distance>>(
        "ternary_asymmetric_cosine_distance(query, quantized)\n--\n\n"
        "Asymmetric cosine distance: 1 - cos(query, quantized).\n\n"
        "`query` accepts a list of floats or a numpy float32 array.");

// None when the dimensions differ.
PyMethodDef ternary_hamming_def = function_def<hamming_signature, pair_body<ternary::ternary_hamming>>(
    "ternary_hamming(a, b)\n--\n\nHamming distance between two ternary vectors.\n"
    "\nReturns None if dimensions differ.");

} // namespace vorn::py
