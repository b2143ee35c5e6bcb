// AVX2 centroid scores: blocks of four points times sixteen centroids (two registers), a separate
// multiply and add (the level does not promise fused multiply-add).
#include "common/f32x8_lanes.hpp"
#include "index/centroid_scores/lanes.hpp"

namespace vorn::index {

namespace {

struct Scores8 : vorn::lanes::F32x8<Scores8> {
    static constexpr int rows = 4;
    static constexpr int regs = 2;
    static reg multiply_add(reg a, reg b, reg c) { return _mm256_add_ps(_mm256_mul_ps(a, b), c); }
};

} // namespace

const CentroidScoreKernels avx2_centroid_score_kernels = {lanes::scores<Scores8>};

} // namespace vorn::index
