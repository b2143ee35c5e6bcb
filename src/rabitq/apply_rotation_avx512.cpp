// AVX-512 rotation kernel: sixteen output elements per vector, up to eight vectors in flight.
#include "common/f32x16_lanes.hpp"
#include "rabitq/apply_rotation_lanes.hpp"

namespace vorn::rabitq {

namespace {

struct Outputs16 : vorn::lanes::F32x16<Outputs16> {
    static constexpr int chains = 8;
};

} // namespace

const RotationKernels avx512_rotation_kernels = {lanes::apply_transposed<Outputs16>};

} // namespace vorn::rabitq
