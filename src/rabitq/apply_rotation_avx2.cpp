// AVX2 rotation kernel: eight output elements per vector, up to eight vectors side by side so that the
// additions of independent sums overlap. Separate multiply and add instructions keep each product
// rounded before it is added. The last rows that do not fill a vector use masked loads and stores, so
// nothing outside the matrix or the output is touched.
#include <immintrin.h>

#include "rabitq/rotation_kernels.hpp"

namespace vorn::rabitq {

namespace {

constexpr std::size_t kLanes = 8;

// Rows [first, first + Chains * 8).
template <int Chains>
void rows_f32x8(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                std::size_t first, float* y) {
    __m256 sum[Chains];
    for (int c = 0; c < Chains; ++c) {
        sum[c] = _mm256_setzero_ps();
    }
    for (std::size_t k = 0; k < dimension; ++k) {
        const float* column = transposed + k * rows + first;
        const __m256 xk = _mm256_set1_ps(x[k]);
        for (int c = 0; c < Chains; ++c) {
            sum[c] = _mm256_add_ps(sum[c], _mm256_mul_ps(_mm256_loadu_ps(column + c * kLanes), xk));
        }
    }
    for (int c = 0; c < Chains; ++c) {
        _mm256_storeu_ps(y + first + c * kLanes, sum[c]);
    }
}

// Rows [first, first + count), count < 8.
void last_rows_f32x8(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                     std::size_t first, std::size_t count, float* y) {
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t k = 0; k < dimension; ++k) {
        const __m256 m = _mm256_maskload_ps(transposed + k * rows + first, mask);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(m, _mm256_set1_ps(x[k])));
    }
    _mm256_maskstore_ps(y + first, mask, sum);
}

void apply_transposed_avx2(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                           float* y) {
    std::size_t i = 0;
    for (; i + 8 * kLanes <= rows; i += 8 * kLanes) {
        rows_f32x8<8>(x, transposed, rows, dimension, i, y);
    }
    for (; i + 4 * kLanes <= rows; i += 4 * kLanes) {
        rows_f32x8<4>(x, transposed, rows, dimension, i, y);
    }
    for (; i + kLanes <= rows; i += kLanes) {
        rows_f32x8<1>(x, transposed, rows, dimension, i, y);
    }
    if (i < rows) {
        last_rows_f32x8(x, transposed, rows, dimension, i, rows - i, y);
    }
}

} // namespace

const RotationKernels avx2_rotation_kernels = {apply_transposed_avx2};

} // namespace vorn::rabitq
