// AVX-512 centroid scores: blocks of six points times sixty-four centroids (24 accumulators of the 32
// registers), with fused multiply-adds: a score need not round like the exact sums (kernels.hpp).
#include "common/f32x16_lanes.hpp"
#include "index/centroid_scores/lanes.hpp"

namespace vorn::index {

namespace {

struct Scores16 : vorn::lanes::F32x16<Scores16> {
    static constexpr int rows = 6;
    static constexpr int regs = 4;
    static reg min(reg a, reg b) { return _mm512_min_ps(a, b); }
    static float least_lane(reg a) { return _mm512_reduce_min_ps(a); }
    static unsigned at_most(reg a, reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static reg multiply_add(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
};

} // namespace

const CentroidScoreKernels avx512_centroid_score_kernels = {
    lanes::scores<Scores16>, lanes::least_upper<Scores16>, lanes::run_least_uppers<Scores16>,
    lanes::within<Scores16>};

} // namespace vorn::index
