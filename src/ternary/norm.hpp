// The L2 norm and the normalisation rule shared by quantize and fit: fit reads its threshold pairs
// from training rows normalised exactly as quantize normalises its input, so that both compare
// values on one scale.
#pragma once

#include <cmath>
#include <span>

#include "ternary/ternary_vector.hpp"

namespace vorn::ternary {

// sqrt of the sum of squares in index order from -0.0, each square rounded before it is added
// (the build forbids contraction into a fused multiply-add). An empty span gives -0.0.
inline float l2_norm(std::span<const float> v) {
    float sum = -0.0f;
    for (const float x : v) {
        const float square = x * x;
        sum = sum + square;
    }
    return std::sqrt(sum);
}

// Whether a centred vector of this norm is divided by it. False for NaN: a vector holding a NaN is
// compared unnormalised.
inline bool divides_by_norm(float norm) {
    return norm > kNormEpsilon;
}

} // namespace vorn::ternary
