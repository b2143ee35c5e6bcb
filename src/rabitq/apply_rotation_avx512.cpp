// AVX-512 rotation kernel: sixteen output elements per vector, up to eight vectors in flight.
#include "common/f32x16_lanes.hpp"
#include "rabitq/apply_rotation_lanes.hpp"

namespace vorn::rabitq {

namespace {

struct Outputs16 : vorn::lanes::F32x16<Outputs16> {
    using mask = __mmask16;
    static constexpr int chains = 8;
    static mask first_lanes(std::size_t count) { return static_cast<__mmask16>((1u << count) - 1); }
    static reg load_first(const float* p, mask m) { return _mm512_maskz_loadu_ps(m, p); }
    static void store_first(float* p, mask m, reg v) { _mm512_mask_storeu_ps(p, m, v); }
};

} // namespace

const RotationKernels avx512_rotation_kernels = {lanes::apply_transposed<Outputs16>};

} // namespace vorn::rabitq
