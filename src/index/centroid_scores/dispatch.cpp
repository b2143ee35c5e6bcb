#include "index/centroid_scores/kernels.hpp"

namespace vorn::index {

// Float arithmetic only: AVX-512 F is all the widest kernel needs (its fused multiply-add included).
constinit const KernelDispatch<CentroidScoreKernels> centroid_score_kernels{
    "centroid_scores",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_centroid_score_kernels, &avx2_centroid_score_kernels, &avx512_centroid_score_kernels}};

} // namespace vorn::index
