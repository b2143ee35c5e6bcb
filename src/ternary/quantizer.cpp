/*
 * Turns one float vector into a ternary record by comparing each centred, possibly normalised
 * value with the fitted per-dimension pair, or with the two constructor thresholds before any fit.
 */
#include "ternary/quantizer.hpp"

#include "ternary/norm.hpp"

namespace vorn::ternary {

Result<TernaryVector> TernaryQuantizer::quantize(std::span<const float> x) const {
    const std::size_t d = x.size();
    if (d != dimension_) {
        return fail(VQuantError::dimension_mismatch(dimension_, d));
    }

    // Working on a copy leaves x as given, so original_norm below measures the raw input.
    std::vector<float> c(x.begin(), x.end());
    if (training_mean_) {
        const std::vector<float>& mean = *training_mean_;
        for (std::size_t i = 0; i < d; ++i) {
            c[i] = c[i] - mean[i];
        }
    }

    if (normalize_) {
        const float norm = l2_norm(c);
        if (divides_by_norm(norm)) {
            for (float& value : c) {
                value = value / norm;
            }
        }
    }

    TernaryVector out;
    out.dimension = d;
    out.original_norm = l2_norm(x);
    // Fields start as 00, so a value that passes neither test, NaN included, stays 0 without a
    // write.
    out.packed_codes.assign(ternary_byte_count(d), 0);
    const ThresholdPair* pairs = dimension_thresholds_ ? dimension_thresholds_->data() : nullptr;
    for (std::size_t i = 0; i < d; ++i) {
        // With the default pair (-0.3, 0.3), 0.5 becomes +1, -0.4 becomes -1, and 0.3 stays 0
        // because both tests are strict.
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
