// AVX-512 Gram-Schmidt kernel: sixteen rows per vector, four vectors side by side (64 rows a pass).
#include "common/f32x16_lanes.hpp"
#include "rotation/gram_schmidt_kernels.hpp"
#include "rotation/gram_schmidt_lanes.hpp"

namespace vorn::rotation {

namespace {

struct Rows16 : vorn::lanes::F32x16<Rows16> {
    static constexpr int chains = 4;
};

} // namespace

const GramSchmidtKernels avx512_gram_schmidt_kernels = {Rows16::lanes * Rows16::chains,
                                                        lanes::orthonormalise_rows<Rows16>};

} // namespace vorn::rotation
