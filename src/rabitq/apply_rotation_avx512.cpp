// AVX-512 rotation kernel: sixteen output elements per vector, up to eight vectors in flight.
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "rabitq/apply_rotation_lanes.hpp"

namespace vorn::rabitq {

namespace {

// Separate multiply and add instructions: each product is rounded before it is added.
struct F32x16 {
    using reg = __m512;
    using mask = __mmask16;
    static constexpr std::size_t lanes = 16;
    static constexpr int chains = 8;
    static reg load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    static mask first_lanes(std::size_t count) { return static_cast<__mmask16>((1u << count) - 1); }
    static reg load_first(const float* p, mask m) { return _mm512_maskz_loadu_ps(m, p); }
    static void store_first(float* p, mask m, reg v) { _mm512_mask_storeu_ps(p, m, v); }
    static reg set1(float x) { return _mm512_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
};

} // namespace

const RotationKernels avx512_rotation_kernels = {lanes::apply_transposed<F32x16>};

} // namespace vorn::rabitq
