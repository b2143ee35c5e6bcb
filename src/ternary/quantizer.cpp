#include "ternary/quantizer.hpp"

#include <cmath>

namespace vorn::ternary {

namespace {

// sqrt of the sum of squares in index order from -0.0, each square rounded before it is added
// (the build forbids contraction into a fused multiply-add). An empty span gives -0.0.
float l2_norm(std::span<const float> v) {
    float sum = -0.0f;
    for (const float x : v) {
        const float square = x * x;
        sum = sum + square;
    }
    return std::sqrt(sum);
}

} // namespace

Result<TernaryVector> TernaryQuantizer::quantize(std::span<const float> x) const {
    const std::size_t d = x.size();
    if (d != dimension_) {
        return fail(VQuantError::dimension_mismatch(dimension_, d));
    }

    std::vector<float> c(x.begin(), x.end());
    if (training_mean_) {
        const std::vector<float>& mean = *training_mean_;
        for (std::size_t i = 0; i < d; ++i) {
            c[i] = c[i] - mean[i];
        }
    }

    if (normalize_) {
        const float norm = l2_norm(c);
        // False for NaN: a vector holding a NaN is compared unnormalised.
        if (norm > kNormEpsilon) {
            for (float& value : c) {
                value = value / norm;
            }
        }
    }

    TernaryVector out;
    out.dimension = d;
    out.original_norm = l2_norm(x);
    out.packed_codes.assign(ternary_byte_count(d), 0);
    const ThresholdPair* pairs = dimension_thresholds_ ? dimension_thresholds_->data() : nullptr;
    for (std::size_t i = 0; i < d; ++i) {
        const ThresholdPair t = pairs != nullptr ? pairs[i] : ThresholdPair{threshold_low_, threshold_high_};
        if (c[i] > t.high) {
            write_ternary_field(out.packed_codes, i, kCodePositive);
            ++out.positive_count;
        } else if (c[i] < t.low) {
            write_ternary_field(out.packed_codes, i, kCodeNegative);
            ++out.negative_count;
        }
    }
    return out;
}

} // namespace vorn::ternary
