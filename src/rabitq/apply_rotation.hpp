// Applying the quantizer's rotation, y = R x, to a residual or a query: the reference over the
// row-major matrix, and the form the quantizer uses, over the column-major copy it keeps, which gives
// the same bits with one output element per vector lane (each y[i] still sums its products in
// increasing k from +0.0, every product rounded before it is added).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/interrupt.hpp"

namespace vorn::rabitq {

// y = R x for a row-major matrix with `dimension` columns: y[i] = sum over k of matrix[i*dimension + k]
// * x[k], in 32-bit floats from +0.0, strictly increasing k, each product rounded before it is added.
// The result has matrix.size() / dimension elements; x must hold at least `dimension` elements. A zero
// `dimension` gives an empty result. This is the plain reference; the quantizer rotates with
// apply_rotation_transposed, which gives the same bits faster.
std::vector<float> apply_rotation(std::span<const float> x, std::span<const float> matrix,
                                  std::size_t dimension);

// The column-major copy of a row-major matrix with `dimension` columns that apply_rotation_transposed
// reads: with rows = matrix.size() / dimension, element (i, k) moves to k * rows + i. A zero
// `dimension` gives an empty copy.
std::vector<float> transpose_rotation(std::span<const float> matrix, std::size_t dimension);

// transpose_rotation of a square dimension x dimension matrix, done in place: no second matrix is
// allocated (nor its pages touched). `matrix` must hold dimension * dimension elements. `interrupt` is
// asked before each band of 32 rows (seconds of work in all at the largest dimensions); when it asks to
// stop, Interrupted is thrown and the matrix is left half transposed.
void transpose_square_in_place(std::span<float> matrix, std::size_t dimension,
                               const InterruptCheck& interrupt = InterruptCheck());

// apply_rotation(x, matrix, dimension), bit for bit, given transposed = transpose_rotation(matrix,
// dimension); computed by the CPU's widest kernel, one output element per vector lane.
std::vector<float> apply_rotation_transposed(std::span<const float> x, std::span<const float> transposed,
                                             std::size_t dimension);

} // namespace vorn::rabitq
