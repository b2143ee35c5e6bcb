/*
 * Pairs the scalar, AVX2 and AVX-512 lane scan kernels with their ISA levels, for lookup by level
 * or as the active choice.
 */
#include "index/scan_kernels.hpp"

namespace vorn::index {

namespace {
constexpr KernelTables<LaneScanKernels, 3> tables{
    "lane_scan",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_lane_scan_kernels, &avx2_lane_scan_kernels, &avx512_lane_scan_kernels}};
} // namespace

const KernelFamily lane_scan_family = tables.family();

const LaneScanKernels& lane_scan_kernels(Isa level) {
    return tables.at(level);
}

const LaneScanKernels& active_lane_scan_kernels() {
    // Picked once, at the first call; later calls return the same set.
    static const LaneScanKernels& chosen = tables.chosen();
    return chosen;
}

} // namespace vorn::index
