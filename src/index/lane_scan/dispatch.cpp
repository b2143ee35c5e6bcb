/*
 * Registers the scalar, AVX2 and AVX-512 lane scan tables under one dispatch named lane_scan.
 */
#include "index/lane_scan/kernels.hpp"

namespace vorn::index {

constinit const KernelDispatch<LaneScanKernels> lane_scan_kernels{
    "lane_scan",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_lane_scan_kernels, &avx2_lane_scan_kernels, &avx512_lane_scan_kernels}};

} // namespace vorn::index
