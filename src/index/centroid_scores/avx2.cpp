// AVX2 centroid scores: blocks of four points times sixteen centroids (two registers), a separate
// multiply and add (the level does not promise fused multiply-add).
#include "common/f32x8_lanes.hpp"
#include "index/centroid_scores/lanes.hpp"

namespace vorn::index {

namespace {

struct Scores8 : vorn::lanes::F32x8<Scores8> {
    static constexpr int rows = 4;
    static constexpr int regs = 2;
    static reg min(reg a, reg b) { return _mm256_min_ps(a, b); }
    static float least_lane(reg a) {
        __m128 m = _mm_min_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        m = _mm_min_ps(m, _mm_movehl_ps(m, m));
        return _mm_cvtss_f32(_mm_min_ss(m, _mm_movehdup_ps(m)));
    }
    static unsigned at_most(reg a, reg b) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_LE_OQ)));
    }
    static reg multiply_add(reg a, reg b, reg c) { return _mm256_add_ps(_mm256_mul_ps(a, b), c); }
};

} // namespace

const CentroidScoreKernels avx2_centroid_score_kernels = {lanes::scores<Scores8>, lanes::least_upper<Scores8>,
                                                          lanes::run_least_uppers<Scores8>,
                                                          lanes::within<Scores8>};

} // namespace vorn::index
