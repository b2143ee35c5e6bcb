// AVX2 rotation kernel: eight output elements per vector, up to eight vectors in flight.
#include "common/f32x8_lanes.hpp"
#include "rabitq/apply_rotation_lanes.hpp"

namespace vorn::rabitq {

namespace {

struct Outputs8 : vorn::lanes::F32x8<Outputs8> {
    static constexpr int chains = 8;
};

} // namespace

const RotationKernels avx2_rotation_kernels = {lanes::apply_transposed<Outputs8>};

} // namespace vorn::rabitq
