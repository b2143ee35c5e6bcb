#include "rabitq/rescale_kernels.hpp"

namespace vorn::rabitq::rescale {

// Float and 64-bit integer lanes only: AVX-512 F/BW/VL/DQ is all the widest stages need.
constinit const KernelDispatch<RescaleKernels> rescale_kernels{
    "rescale search",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_rescale_kernels, &avx2_rescale_kernels, &avx512_rescale_kernels}};

} // namespace vorn::rabitq::rescale
