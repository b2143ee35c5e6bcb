// AVX2 Gram-Schmidt kernel: eight rows per vector, four vectors side by side (32 rows a pass).
#include "common/f32x8_lanes.hpp"
#include "rotation/gram_schmidt_kernels.hpp"
#include "rotation/gram_schmidt_lanes.hpp"

namespace vorn::rotation {

namespace {

struct Rows8 : vorn::lanes::F32x8<Rows8> {
    static constexpr int chains = 4;
};

} // namespace

const GramSchmidtKernels avx2_gram_schmidt_kernels = {Rows8::lanes * Rows8::chains,
                                                      lanes::orthonormalise_rows<Rows8>};

} // namespace vorn::rotation
