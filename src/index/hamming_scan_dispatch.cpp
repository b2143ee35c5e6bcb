/*
 * Builds the four-level Hamming scan tables and exposes them as a family, per level, and as this
 * CPU's choice.
 */
#include "index/hamming_scan_kernels.hpp"

namespace vorn::index {

namespace {
constexpr KernelTables<HammingScanKernels, 4> tables{
    "hamming_scan",
    {Isa::scalar, Isa::avx2, Isa::avx512, Isa::avx512_vpopcntdq},
    {&scalar_hamming_scan_kernels, &avx2_hamming_scan_kernels, &avx512_hamming_scan_kernels,
     &avx512_vpopcntdq_hamming_scan_kernels}};
} // namespace

const KernelFamily hamming_scan_family = tables.family();

const HammingScanKernels& hamming_scan_kernels(Isa level) {
    return tables.at(level);
}

const HammingScanKernels& active_hamming_scan_kernels() {
    // The function-local static chooses once, on the first call, and every later call returns that
    // table.
    static const HammingScanKernels& chosen = tables.chosen();
    return chosen;
}

} // namespace vorn::index
