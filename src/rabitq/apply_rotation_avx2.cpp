// AVX2 rotation kernel: eight output elements per vector, up to eight vectors in flight.
#include <immintrin.h>

#include "rabitq/apply_rotation_lanes.hpp"

namespace vorn::rabitq {

namespace {

// Separate multiply and add instructions: each product is rounded before it is added.
struct F32x8 {
    using reg = __m256;
    using mask = __m256i;
    static constexpr std::size_t lanes = 8;
    static constexpr int chains = 8;
    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static mask first_lanes(std::size_t count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static reg load_first(const float* p, mask m) { return _mm256_maskload_ps(p, m); }
    static void store_first(float* p, mask m, reg v) { _mm256_maskstore_ps(p, m, v); }
    static reg set1(float x) { return _mm256_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
};

} // namespace

const RotationKernels avx2_rotation_kernels = {lanes::apply_transposed<F32x8>};

} // namespace vorn::rabitq
