// AVX2 Gram-Schmidt kernel: eight rows per vector, four vectors side by side (32 rows a pass).
#include <immintrin.h>

#include "rotation/gram_schmidt_kernels.hpp"
#include "rotation/gram_schmidt_lanes.hpp"

namespace vorn::rotation {

namespace {

// Separate multiply and add/subtract instructions: each product is rounded before it is used.
struct F32x8 {
    using reg = __m256;
    static constexpr std::size_t lanes = 8;
    static constexpr int chains = 4;
    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static reg set1(float x) { return _mm256_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
};

void orthonormalise_rows_avx2(float* matrix, std::size_t start, std::size_t count, std::size_t n,
                              float* scratch) {
    lanes::orthonormalise_rows<F32x8>(matrix, start, count, n, scratch);
}

} // namespace

const GramSchmidtKernels avx2_gram_schmidt_kernels = {F32x8::lanes * F32x8::chains, orthonormalise_rows_avx2};

} // namespace vorn::rotation
