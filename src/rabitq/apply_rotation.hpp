#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vorn::rabitq {

// y = R x for a row-major matrix with `dimension` columns: y[i] = sum over k of matrix[i*dimension + k]
// * x[k], in 32-bit floats from +0.0, strictly increasing k, each product rounded before it is added.
// The result has matrix.size() / dimension elements; x must hold at least `dimension` elements. A zero
// `dimension` gives an empty result.
std::vector<float> apply_rotation(std::span<const float> x, std::span<const float> matrix,
                                  std::size_t dimension);

} // namespace vorn::rabitq
