/*
 * Registers the four Hamming scan tables against their instruction-set levels, in matching order,
 * for dispatch.
 */
#include "index/hamming_scan/kernels.hpp"

namespace vorn::index {

constinit const KernelDispatch<HammingScanKernels> hamming_scan_kernels{
    "hamming_scan",
    {Isa::scalar, Isa::avx2, Isa::avx512, Isa::avx512_vpopcntdq},
    {&scalar_hamming_scan_kernels, &avx2_hamming_scan_kernels, &avx512_hamming_scan_kernels,
     &avx512_vpopcntdq_hamming_scan_kernels}};

} // namespace vorn::index
