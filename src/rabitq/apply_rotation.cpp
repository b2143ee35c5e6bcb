#include "rabitq/apply_rotation.hpp"

#include <algorithm>
#include <utility>

#include "rabitq/rotation_kernels.hpp"

namespace vorn::rabitq {

namespace {

// All rows side by side, column by column: the order of each row's own sum is unchanged.
void apply_transposed_scalar(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                             float* y) {
    for (std::size_t i = 0; i < rows; ++i) {
        y[i] = 0.0f;
    }
    for (std::size_t k = 0; k < dimension; ++k) {
        const float* column = transposed + k * rows;
        for (std::size_t i = 0; i < rows; ++i) {
            y[i] = y[i] + column[i] * x[k];
        }
    }
}

} // namespace

const RotationKernels scalar_rotation_kernels = {apply_transposed_scalar};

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

std::vector<float> transpose_rotation(std::span<const float> matrix, std::size_t dimension) {
    if (dimension == 0) {
        return {};
    }
    const std::size_t rows = matrix.size() / dimension;
    std::vector<float> transposed(rows * dimension);
    // Tile by tile, so that the reads of one tile's rows and the writes of its columns both stay in
    // cache; element by element over a large matrix every write would touch a new cache line.
    constexpr std::size_t kTile = 32;
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
        const std::size_t i_end = std::min(rows, i0 + kTile);
        for (std::size_t k0 = 0; k0 < dimension; k0 += kTile) {
            const std::size_t k_end = std::min(dimension, k0 + kTile);
            for (std::size_t i = i0; i < i_end; ++i) {
                for (std::size_t k = k0; k < k_end; ++k) {
                    transposed[k * rows + i] = matrix[i * dimension + k];
                }
            }
        }
    }
    return transposed;
}

void transpose_square_in_place(std::span<float> matrix, std::size_t dimension,
                               const InterruptCheck& interrupt) {
    // Each pair (i, k) with i < k is swapped once, tile by tile as in transpose_rotation: the tile above
    // the diagonal and its mirror below it are both small enough to stay in cache.
    constexpr std::size_t kTile = 32;
    for (std::size_t i0 = 0; i0 < dimension; i0 += kTile) {
        interrupt.stop_if_requested();
        const std::size_t i_end = std::min(dimension, i0 + kTile);
        for (std::size_t k0 = i0; k0 < dimension; k0 += kTile) {
            const std::size_t k_end = std::min(dimension, k0 + kTile);
            for (std::size_t i = i0; i < i_end; ++i) {
                for (std::size_t k = std::max(k0, i + 1); k < k_end; ++k) {
                    std::swap(matrix[i * dimension + k], matrix[k * dimension + i]);
                }
            }
        }
    }
}

std::vector<float> apply_rotation_transposed(std::span<const float> x, std::span<const float> transposed,
                                             std::size_t dimension) {
    if (dimension == 0) {
        return {};
    }
    const std::size_t rows = transposed.size() / dimension;
    std::vector<float> y(rows);
    rotation_kernels.active().apply_transposed(x.data(), transposed.data(), rows, dimension, y.data());
    return y;
}

} // namespace vorn::rabitq
