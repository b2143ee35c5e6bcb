// AVX-512 rotation kernel: sixteen output elements per vector, up to eight vectors side by side so that
// the additions of independent sums overlap. Separate multiply and add instructions keep each product
// rounded before it is added. The last rows that do not fill a vector use masked loads and stores, so
// nothing outside the matrix or the output is touched.
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "rabitq/rotation_kernels.hpp"

namespace vorn::rabitq {

namespace {

constexpr std::size_t kLanes = 16;

// Rows [first, first + Chains * 16).
template <int Chains>
void rows_f32x16(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                 std::size_t first, float* y) {
    __m512 sum[Chains];
    for (int c = 0; c < Chains; ++c) {
        sum[c] = _mm512_setzero_ps();
    }
    for (std::size_t k = 0; k < dimension; ++k) {
        const float* column = transposed + k * rows + first;
        const __m512 xk = _mm512_set1_ps(x[k]);
        for (int c = 0; c < Chains; ++c) {
            sum[c] = _mm512_add_ps(sum[c], _mm512_mul_ps(_mm512_loadu_ps(column + c * kLanes), xk));
        }
    }
    for (int c = 0; c < Chains; ++c) {
        _mm512_storeu_ps(y + first + c * kLanes, sum[c]);
    }
}

// Rows [first, first + count), count < 16.
void last_rows_f32x16(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                      std::size_t first, std::size_t count, float* y) {
    const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1);
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t k = 0; k < dimension; ++k) {
        const __m512 m = _mm512_maskz_loadu_ps(mask, transposed + k * rows + first);
        sum = _mm512_add_ps(sum, _mm512_mul_ps(m, _mm512_set1_ps(x[k])));
    }
    _mm512_mask_storeu_ps(y + first, mask, sum);
}

void apply_transposed_avx512(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                             float* y) {
    std::size_t i = 0;
    for (; i + 8 * kLanes <= rows; i += 8 * kLanes) {
        rows_f32x16<8>(x, transposed, rows, dimension, i, y);
    }
    for (; i + 4 * kLanes <= rows; i += 4 * kLanes) {
        rows_f32x16<4>(x, transposed, rows, dimension, i, y);
    }
    for (; i + kLanes <= rows; i += kLanes) {
        rows_f32x16<1>(x, transposed, rows, dimension, i, y);
    }
    if (i < rows) {
        last_rows_f32x16(x, transposed, rows, dimension, i, rows - i, y);
    }
}

} // namespace

const RotationKernels avx512_rotation_kernels = {apply_transposed_avx512};

} // namespace vorn::rabitq
