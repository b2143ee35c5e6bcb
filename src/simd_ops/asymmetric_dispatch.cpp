#include "simd_ops/asymmetric_kernels.hpp"

namespace vorn::simd_ops {

namespace {
// Float sums only: nothing here needs a vector population count.
constexpr KernelTables<AsymmetricKernels, 3> tables{
    "asymmetric",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_asymmetric_kernels, &avx2_asymmetric_kernels, &avx512_asymmetric_kernels}};
} // namespace

const KernelFamily asymmetric_family = tables.family();

const AsymmetricKernels& asymmetric_kernels(Isa level) {
    return tables.at(level);
}

const AsymmetricKernels& active_asymmetric_kernels() {
    static const AsymmetricKernels& chosen = tables.chosen();
    return chosen;
}

} // namespace vorn::simd_ops
