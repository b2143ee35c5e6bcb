#include "rabitq/rotation_kernels.hpp"

namespace vorn::rabitq {

// Float arithmetic only: AVX-512 F/BW/VL/DQ is all the widest kernel needs.
constinit const KernelDispatch<RotationKernels> rotation_kernels{
    "rotation",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_rotation_kernels, &avx2_rotation_kernels, &avx512_rotation_kernels}};

} // namespace vorn::rabitq
