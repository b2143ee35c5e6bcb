// Which level of the rescale-search stages runs. The vector stages need AVX2 (the AVX-512 one also
// AVX-512 F, VL and BW); the level comes from one small function so that a finer CPU-feature query
// can replace it in one place.
#include "rabitq/rescale_kernels.hpp"

namespace vorn::rabitq::rescale {

namespace {

Isa rescale_level() {
    return best_isa();
}

} // namespace

const RescaleKernels& rescale_kernels(Isa isa) {
    switch (isa) {
    case Isa::avx512:
        return avx512_rescale_kernels;
    case Isa::avx2:
        return avx2_rescale_kernels;
    case Isa::scalar:
        break;
    }
    return scalar_rescale_kernels;
}

const RescaleKernels& active_rescale_kernels() {
    static const RescaleKernels& table = rescale_kernels(rescale_level());
    return table;
}

} // namespace vorn::rabitq::rescale
