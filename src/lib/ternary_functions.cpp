// The module's functions over ternary vectors: Hamming distance, inner product and cosine similarity
// between two TernaryVector objects, and the inner product and cosine distance between a float32
// query and one TernaryVector. Mismatched dimensions never raise; each kernel returns its fixed value.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/args.hpp"
#include "lib/class_support.hpp"
#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/registry.hpp"
#include "ternary/kernels.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::py {

namespace {

using ternary::TernaryVector;
using VectorObject = Instance<TernaryVector>;

// A TernaryVector argument read under a shared borrow for the rest of the call.
class VectorArgument {
public:
    // instance_argument yields null for an argument that is not a TernaryVector, and then no
    // borrow is taken; otherwise the borrow stays held until this object goes out of scope.
    VectorArgument(PyObject* obj, const char* name)
        : object_(instance_argument<TernaryVector>(obj, ternary_vector_type, "TernaryVector", name)) {
        if (object_ != nullptr) {
            borrow_.emplace(object_->borrow);
        }
    }
    // Returns false both for a wrong argument and for a borrow that could not be held, so callers
    // need only this one check before get().
    bool ok() const { return borrow_ && borrow_->held(); }
    // Valid only after ok() has returned true, because object_ is dereferenced here without a
    // check.
    const TernaryVector& get() const { return object_->value; }

private:
    VectorObject* object_;
    std::optional<SharedBorrow> borrow_;
};

// Calls `kernel(a, b)` on two TernaryVector arguments, `a` checked before `b`.
template <class Kernel>
PyObject* pair_function(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Kernel&& kernel) {
    return guarded([&]() -> PyObject* {
        // The signature is built on each call rather than held as a static constant, because its
        // name comes from the caller.
        const Signature<2> sig{full_name, {"a", "b"}, 2};
        Slots<2> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        VectorArgument a(slot[0], "a");
        if (!a.ok()) {
            return nullptr;
        }
        // b is only examined once a is valid, so when both are wrong the error names a; both
        // borrows last until the kernel returns.
        VectorArgument b(slot[1], "b");
        if (!b.ok()) {
            return nullptr;
        }
        return kernel(a.get(), b.get());
    });
}

// Calls `kernel(query, quantized)`: `quantized` is checked first, so a wrong record is what gets
// reported when both arguments are bad.
template <class Kernel>
PyObject* query_function(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         Kernel&& kernel) {
    return guarded([&]() -> PyObject* {
        const Signature<2> sig{full_name, {"query", "quantized"}, 2};
        Slots<2> slot;
        if (!parse_arguments(sig, args, nargs, kwnames, slot)) {
            return nullptr;
        }
        // The quantized record is borrowed before the query is converted, so the record stays
        // borrowed while any Python conversion code of the query runs.
        VectorArgument quantized(slot[1], "quantized");
        if (!quantized.ok()) {
            return nullptr;
        }
        std::vector<float> query;
        if (!extract_f32_vec(slot[0], query)) {
            return nullptr;
        }
        // The kernel's 32-bit float result widens exactly to a Python float.
        return PyFloat_FromDouble(static_cast<double>(kernel(query, quantized.get())));
    });
}

PyObject* ternary_inner_product(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pair_function("ternary_inner_product()", args, nargs, kwnames,
                         [](const TernaryVector& a, const TernaryVector& b) {
                             // The inner product of two ternary records is an integer and is
                             // returned as a Python int.
                             return PyLong_FromLong(ternary::ternary_inner_product(a, b));
                         });
}

PyObject* ternary_cosine_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pair_function("ternary_cosine_similarity()", args, nargs, kwnames,
                         [](const TernaryVector& a, const TernaryVector& b) {
                             // Cosine similarity comes from the kernel as a 32-bit float and is
                             // widened for Python.
                             return PyFloat_FromDouble(
                                 static_cast<double>(ternary::ternary_cosine_similarity(a, b)));
                         });
}

PyObject* ternary_hamming(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pair_function("ternary_hamming()", args, nargs, kwnames,
                         [](const TernaryVector& a, const TernaryVector& b) -> PyObject* {
                             // An empty optional from the kernel becomes None, as the docstring
                             // promises; a present count becomes an int, so records differing at 3
                             // positions give 3.
                             const std::optional<std::size_t> distance = ternary::ternary_hamming(a, b);
                             if (!distance) {
                                 Py_RETURN_NONE; // dimensions differ
                             }
                             return PyLong_FromSize_t(*distance);
                         });
}

PyObject* ternary_asymmetric_inner_product(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    return query_function("ternary_asymmetric_inner_product()", args, nargs, kwnames,
                          [](const std::vector<float>& query, const TernaryVector& v) {
                              // The query has already been converted by query_function; this
                              // lambda only forwards both inputs to the core kernel.
                              return ternary::asymmetric_inner_product(query, v);
                          });
}

PyObject* ternary_asymmetric_cosine_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    return query_function("ternary_asymmetric_cosine_distance()", args, nargs, kwnames,
                          [](const std::vector<float>& query, const TernaryVector& v) {
                              return ternary::asymmetric_cosine_distance(query, v);
                          });
}

// Every function in this file uses the same convention, taking positional and keyword arguments as
// a vector.
constexpr int function_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The same cast as in the class file, kept in this file's anonymous namespace so each file has its
// own copy.
template <auto Entry>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

} // namespace

// These definitions are exported so that registration can turn each one into a module function;
// the docstring line before "--" becomes its text signature.
PyMethodDef ternary_inner_product_def = {
    "ternary_inner_product", as_cfunction<ternary_inner_product>(), function_flags,
    "ternary_inner_product(a, b)\n--\n\nInner product between two ternary vectors."};

PyMethodDef ternary_cosine_similarity_def = {
    "ternary_cosine_similarity", as_cfunction<ternary_cosine_similarity>(), function_flags,
    "ternary_cosine_similarity(a, b)\n--\n\nCosine similarity between two ternary vectors."};

PyMethodDef ternary_asymmetric_inner_product_def = {
    "ternary_asymmetric_inner_product", as_cfunction<ternary_asymmetric_inner_product>(), function_flags,
    "ternary_asymmetric_inner_product(query, quantized)\n--\n\nAsymmetric inner product: f32 query vs "
    "ternary "
    "codes.\n\n`query` accepts a list of floats or a numpy float32 array."};

PyMethodDef ternary_asymmetric_cosine_distance_def = {
    "ternary_asymmetric_cosine_distance", as_cfunction<ternary_asymmetric_cosine_distance>(), function_flags,
    "ternary_asymmetric_cosine_distance(query, quantized)\n--\n\nAsymmetric cosine distance: 1 - cos(query, "
    "quantized).\n\n`query` accepts a list of floats or a numpy float32 array."};

// The text signature is split off the docstring, so help() shows the rest, including the note that
// differing dimensions give None.
PyMethodDef ternary_hamming_def = {"ternary_hamming", as_cfunction<ternary_hamming>(), function_flags,
                                   "ternary_hamming(a, b)\n--\n\nHamming distance between two ternary "
                                   "vectors.\n\nReturns None if dimensions "
                                   "differ."};

} // namespace vorn::py
