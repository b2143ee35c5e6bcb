#include "simd_ops/asymmetric_kernels.hpp"

namespace vorn::simd_ops {

// Float sums only: nothing here needs a vector population count.
constinit const KernelDispatch<AsymmetricKernels> asymmetric_kernels{
    "asymmetric",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_asymmetric_kernels, &avx2_asymmetric_kernels, &avx512_asymmetric_kernels}};

} // namespace vorn::simd_ops
