// Seeded random orthogonal matrix: Gaussian rows orthonormalised by modified Gram-Schmidt.
//
// Row i (i = 0 .. m-1) starts as n Gaussian draws (column order, one generator state for the whole
// matrix, starting at the seed). It is reduced against every row accepted so far, in acceptance
// order: dot = sum over k of v[k]*r[k] in 32-bit floats from -0.0, strictly increasing k, then
// v[k] = v[k] - dot*r[k]; each dot uses the v already reduced by the earlier rows. If the reduced
// row's norm exceeds 1e-10f, it is divided (true division) by its norm and accepted; otherwise the
// unit vector e_(i mod n) is accepted in its place, untouched. Each row's arithmetic is a fixed
// sequence of rounded float operations, so the matrix is reproducible bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/interrupt.hpp"

namespace vorn::rotation {

// Returns m rows of n floats, row-major (element (i, j) at i*n + j). With n = 0 the result is empty.
// Throws std::bad_alloc when m*n floats cannot be represented or allocated, and Interrupted, having
// freed what it allocated, as soon as `interrupt` asks to stop: it is asked between slices of the draws
// and of the Gram-Schmidt work, milliseconds apart at any size (gram_schmidt_kernels.hpp). The matrix
// is the same whatever the check, as long as it lets the work finish.
std::vector<float> orthogonal_rotation_matrix(std::size_t n, std::size_t m, std::uint64_t seed,
                                              const InterruptCheck& interrupt = InterruptCheck());

namespace detail {

// Row-at-a-time reference of orthogonal_rotation_matrix, written directly from the process above.
// orthogonal_rotation_matrix must match it bit for bit at every instruction-set level.
std::vector<float> orthogonal_rotation_matrix_reference(std::size_t n, std::size_t m, std::uint64_t seed);

} // namespace detail

} // namespace vorn::rotation
