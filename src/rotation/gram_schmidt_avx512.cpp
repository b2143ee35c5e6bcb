// AVX-512 Gram-Schmidt kernel: sixteen rows per vector, four vectors side by side (64 rows a pass).
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "rotation/gram_schmidt_kernels.hpp"
#include "rotation/gram_schmidt_lanes.hpp"

namespace vorn::rotation {

namespace {

// Separate multiply and add/subtract instructions: each product is rounded before it is used.
struct F32x16 {
    using reg = __m512;
    static constexpr std::size_t lanes = 16;
    static constexpr int chains = 4;
    static reg load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    static reg set1(float x) { return _mm512_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
};

void orthonormalise_rows_avx512(float* matrix, std::size_t start, std::size_t count, std::size_t n,
                                float* scratch) {
    lanes::orthonormalise_rows<F32x16>(matrix, start, count, n, scratch);
}

} // namespace

const GramSchmidtKernels avx512_gram_schmidt_kernels = {F32x16::lanes * F32x16::chains,
                                                        orthonormalise_rows_avx512};

} // namespace vorn::rotation
