// Scalar Gram-Schmidt kernel: the reference every other level must match bit for bit.
#include <algorithm>
#include <cmath>

#include "rotation/gram_schmidt_kernels.hpp"

namespace vorn::rotation {

namespace {

constexpr float kCollapseThreshold = 1e-10f;

// Rows taken together while they are reduced against the rows finished before them.
constexpr std::size_t kBlockRows = 8;

float dot_from_negative_zero(const float* v, const float* r, std::size_t n) {
    float dot = -0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        dot = dot + v[k] * r[k];
    }
    return dot;
}

// Removes from each of the `count` rows at `rows` (stride n) its component along each of the
// `num_basis` rows at `basis` (stride n), basis rows in order.
void project_out_rows(float* rows, std::size_t count, const float* basis, std::size_t num_basis,
                      std::size_t n) {
    for (std::size_t b = 0; b < num_basis; ++b) {
        const float* r = basis + b * n;
        for (std::size_t lane = 0; lane < count; ++lane) {
            float* v = rows + lane * n;
            const float dot = dot_from_negative_zero(v, r, n);
            for (std::size_t k = 0; k < n; ++k) {
                v[k] = v[k] - dot * r[k];
            }
        }
    }
}

bool orthonormalise_rows_scalar(float* matrix, std::size_t start, std::size_t count, std::size_t n,
                                float* /*scratch*/, const InterruptCheck& interrupt) {
    const std::size_t end = start + count;
    for (std::size_t first = start; first < end; first += kBlockRows) {
        const std::size_t rows = end - first < kBlockRows ? end - first : kBlockRows;
        float* block = matrix + first * n;
        if (interrupt.requested()) {
            return false;
        }
        // The basis rows in order, a slice at a time: the same operations as one call over all of them.
        for (std::size_t b = 0; b < first; b += kBasisRowsPerCheck) {
            project_out_rows(block, rows, matrix + b * n, std::min(kBasisRowsPerCheck, first - b), n);
            if (interrupt.requested()) {
                return false;
            }
        }
        for (std::size_t j = 0; j < rows; ++j) {
            float* row = block + j * n;
            project_out_rows(row, 1, block, j, n);
            finish_row(row, first + j, n, dot_from_negative_zero(row, row, n));
        }
    }
    return true;
}

} // namespace

void finish_row(float* v, std::size_t i, std::size_t n, float sum_of_squares) {
    const float norm = std::sqrt(sum_of_squares);
    if (norm > kCollapseThreshold) {
        for (std::size_t k = 0; k < n; ++k) {
            v[k] = v[k] / norm;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            v[k] = 0.0f;
        }
        v[i % n] = 1.0f;
    }
}

const GramSchmidtKernels scalar_gram_schmidt_kernels = {0, orthonormalise_rows_scalar};

} // namespace vorn::rotation
