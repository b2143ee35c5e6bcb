// The distances of the lane scan computed one code at a time: the scalar level's finish and bound,
// which every vector level must match bit for bit. The formulas are the per-call kernels' own:
// rabitq::approximate_l2_sqr and ternary::asymmetric_cosine_distance / asymmetric_inner_product.
#pragma once

#include <cmath>

#include "index/lane_scan/kernels.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::index {

static_assert(kCosineNormEpsilon == ternary::kNormEpsilon);

// factors: the code's first factor; `stride` floats apart from the next one.
inline float finish_distance(Finish finish, float ip, float norm, const float* factors, std::size_t stride) {
    switch (finish) {
    case Finish::l2_estimate: {
        const float est = (norm + factors[0]) + (ip * factors[stride]);
        return std::fmax(est, 0.0f); // a negative or NaN estimate gives 0
    }
    case Finish::cosine: {
        if (norm < ternary::kNormEpsilon) {
            return 1.0f;
        }
        const float vn = factors[0];
        if (vn < ternary::kNormEpsilon) {
            return 1.0f;
        }
        return 1.0f - ip / (norm * vn);
    }
    case Finish::negated_inner_product:
        break;
    }
    return -ip;
}

// Whether a distance ranks before the bound's worst one (see ScanBound).
inline bool within(float distance, ScanBound bound) {
    if (bound.everything) {
        return true;
    }
    return std::isnan(bound.worst) ? !std::isnan(distance) : distance < bound.worst;
}

} // namespace vorn::index
