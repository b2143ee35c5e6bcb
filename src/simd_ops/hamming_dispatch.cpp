#include "simd_ops/hamming_kernels.hpp"

namespace vorn::simd_ops {

namespace {
constexpr KernelTables<HammingKernels, 4> tables{"hamming",
                                                 {Isa::scalar, Isa::avx2, Isa::avx512, Isa::avx512_vpopcntdq},
                                                 {&scalar_hamming_kernels, &avx2_hamming_kernels,
                                                  &avx512_hamming_kernels,
                                                  &avx512_vpopcntdq_hamming_kernels}};
} // namespace

const KernelFamily hamming_family = tables.family();

const HammingKernels& hamming_kernels(Isa level) {
    return tables.at(level);
}

const HammingKernels& active_hamming_kernels() {
    static const HammingKernels& chosen = tables.chosen();
    return chosen;
}

} // namespace vorn::simd_ops
