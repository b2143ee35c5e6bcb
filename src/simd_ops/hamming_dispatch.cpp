/*
 * Lists the four Hamming tables under the name "hamming", each level paired with the table at its
 * position.
 */
#include "simd_ops/hamming_kernels.hpp"

namespace vorn::simd_ops {

constinit const KernelDispatch<HammingKernels> hamming_kernels{
    "hamming",
    {Isa::scalar, Isa::avx2, Isa::avx512, Isa::avx512_vpopcntdq},
    {&scalar_hamming_kernels, &avx2_hamming_kernels, &avx512_hamming_kernels,
     &avx512_vpopcntdq_hamming_kernels}};

} // namespace vorn::simd_ops
