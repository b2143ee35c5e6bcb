#include "rabitq/rescale_kernels.hpp"

namespace vorn::rabitq::rescale {

namespace {
// Float and 64-bit integer lanes only: AVX-512 F/BW/VL/DQ is all the widest stages need.
constexpr KernelTables<RescaleKernels, 3> tables{
    "rescale search",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_rescale_kernels, &avx2_rescale_kernels, &avx512_rescale_kernels}};
} // namespace

const KernelFamily rescale_family = tables.family();

const RescaleKernels& rescale_kernels(Isa level) {
    return tables.at(level);
}

const RescaleKernels& active_rescale_kernels() {
    static const RescaleKernels& chosen = tables.chosen();
    return chosen;
}

} // namespace vorn::rabitq::rescale
