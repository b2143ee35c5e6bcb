#include "rabitq/rotation_kernels.hpp"

namespace vorn::rabitq {

namespace {
// Float arithmetic only: AVX-512 F/BW/VL/DQ is all the widest kernel needs.
constexpr KernelTables<RotationKernels, 3> tables{
    "rotation",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_rotation_kernels, &avx2_rotation_kernels, &avx512_rotation_kernels}};
} // namespace

const KernelFamily rotation_family = tables.family();

const RotationKernels& rotation_kernels(Isa level) {
    return tables.at(level);
}

const RotationKernels& active_rotation_kernels() {
    static const RotationKernels& chosen = tables.chosen();
    return chosen;
}

} // namespace vorn::rabitq
