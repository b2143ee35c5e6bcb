#include "rabitq/apply_rotation.hpp"

namespace vorn::rabitq {

std::vector<float> apply_rotation(std::span<const float> x, std::span<const float> matrix,
                                  std::size_t dimension) {
    if (dimension == 0) {
        return {};
    }
    const std::size_t rows = matrix.size() / dimension;
    std::vector<float> y(rows);
    // Each output element is one sequential sum. A vector kernel may compute several rows side by side
    // (one lane per row) but must keep every row's order.
    for (std::size_t i = 0; i < rows; ++i) {
        const float* row = matrix.data() + i * dimension;
        float sum = 0.0f;
        for (std::size_t k = 0; k < dimension; ++k) {
            sum = sum + row[k] * x[k];
        }
        y[i] = sum;
    }
    return y;
}

} // namespace vorn::rabitq
