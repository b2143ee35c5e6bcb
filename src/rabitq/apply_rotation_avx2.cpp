// AVX2 rotation kernel: eight output elements per vector, up to eight vectors in flight.
#include "common/f32x8_lanes.hpp"
#include "rabitq/apply_rotation_lanes.hpp"

namespace vorn::rabitq {

namespace {

struct Outputs8 : vorn::lanes::F32x8<Outputs8> {
    using mask = __m256i;
    static constexpr int chains = 8;
    static mask first_lanes(std::size_t count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static reg load_first(const float* p, mask m) { return _mm256_maskload_ps(p, m); }
    static void store_first(float* p, mask m, reg v) { _mm256_maskstore_ps(p, m, v); }
};

} // namespace

const RotationKernels avx2_rotation_kernels = {lanes::apply_transposed<Outputs8>};

} // namespace vorn::rabitq
