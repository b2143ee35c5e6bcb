// Everything the module registers, declared by the files that define it. The order of
// registration lives in module.cpp.
#pragma once

#include <Python.h>

#include "lib/class_support.hpp"

namespace vorn::py {

// Free functions over packed 1-bit codes.
extern PyMethodDef pack_binary_def;
extern PyMethodDef unpack_binary_def;
extern PyMethodDef hamming_distance_def;
extern PyMethodDef asymmetric_inner_product_def;
extern PyMethodDef asymmetric_l2_squared_def;
extern PyMethodDef multibit_inner_product_def;
extern PyMethodDef batch_hamming_distances_def;
extern PyMethodDef batch_asymmetric_l2_def;

// RaBitQ classes.
extern LazyType quantized_vector_type;
extern LazyType rabitq_quantizer_type;

// Ternary classes and functions.
extern LazyType ternary_vector_type;
extern LazyType ternary_quantizer_type;
extern PyMethodDef ternary_inner_product_def;
extern PyMethodDef ternary_cosine_similarity_def;
extern PyMethodDef ternary_asymmetric_inner_product_def;
extern PyMethodDef ternary_asymmetric_cosine_distance_def;
extern PyMethodDef ternary_hamming_def;

// Private: the function pickle imports to rebuild an instance of any of the classes (pickling.cpp).
extern PyMethodDef rebuild_def;

} // namespace vorn::py
