// Distance kernels over ternary records (2-bit codes, see ternary_vector.hpp).
//
// The integer kernels (Hamming, inner product) read the codes 8 bytes (32 fields) at a time and
// count with popcounts; their sums are exact, so the grouping cannot change a result. The float
// kernels add strictly in index order in 32-bit floats: the asymmetric inner product from +0.0,
// the query's sum of squares from -0.0. None uses original_norm: a ternary vector's norm is
// sqrt(positive_count + negative_count). Mismatched dimensions never fail; each kernel returns a
// fixed value instead (nothing, 0, 0.0, 0.0 and 1.0 respectively).
//
// All kernels rely on the record invariants: packed_codes holds ternary_byte_count(dimension) bytes
// and the fields past `dimension` are 00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ternary/ternary_vector.hpp"

namespace vorn::ternary {

// Number of fields whose 2-bit codes differ, over the common bytes; nothing when the dimensions differ.
std::optional<std::size_t> ternary_hamming(const TernaryVector& a, const TernaryVector& b);

// Sum of products of the decoded values (11 reads as 0); 0 when the dimensions differ. The sum is a
// 32-bit signed integer: exact for every dimension below 2^31, wrapping beyond like a 32-bit
// accumulator would.
std::int32_t ternary_inner_product(const TernaryVector& a, const TernaryVector& b);

// ip / (sqrt(nnz_a) * sqrt(nnz_b)) clamped to [-1, 1]; 0.0 when either record has no non-zero value
// or the dimensions differ.
float ternary_cosine_similarity(const TernaryVector& a, const TernaryVector& b);

// Sum of w_i * query_i with w_i in {+1.0, -1.0, +0.0}; zero fields are multiplied too, so an infinite
// or NaN query element makes the result NaN. 0.0 when query.size() != v.dimension.
float asymmetric_inner_product(std::span<const float> query, const TernaryVector& v);

// 1 - ip / (|query| * sqrt(nnz_v)), not clamped; 1.0 when either norm is below 1e-10 (an empty or
// zero query, an all-zero record). A NaN norm passes the test and makes the result NaN.
float asymmetric_cosine_distance(std::span<const float> query, const TernaryVector& v);

} // namespace vorn::ternary
