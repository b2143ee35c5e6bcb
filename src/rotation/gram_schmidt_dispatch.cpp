#include "rotation/gram_schmidt_kernels.hpp"

namespace vorn::rotation {

namespace {
// Float arithmetic only: AVX-512 F/BW/VL/DQ is all the widest kernel needs.
constexpr KernelTables<GramSchmidtKernels, 3> tables{
    "gram_schmidt",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_gram_schmidt_kernels, &avx2_gram_schmidt_kernels, &avx512_gram_schmidt_kernels}};
} // namespace

const KernelFamily gram_schmidt_family = tables.family();

const GramSchmidtKernels& gram_schmidt_kernels(Isa level) {
    return tables.at(level);
}

const GramSchmidtKernels& active_gram_schmidt_kernels() {
    static const GramSchmidtKernels& chosen = tables.chosen();
    return chosen;
}

} // namespace vorn::rotation
