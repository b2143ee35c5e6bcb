// Ternary quantizer: maps each dimension of a float32 vector to -1, 0 or +1.
//
// quantize(x): centre on the training mean (once fitted), L2-normalise when `normalize` is set and
// the norm exceeds 1e-10, then write +1 for a value strictly above the dimension's high threshold
// and -1 for one strictly below its low threshold (the high test first, so crossed thresholds give
// +1 for everything above high). NaN compares false both ways and becomes 0. All arithmetic is in
// 32-bit floats; sums of squares run in index order from -0.0 with each square rounded first.
//
// fit(data, n) lives in fitting.cpp: it stores the per-dimension mean and, with a target sparsity,
// one (low, high) pair per dimension taken from order statistics of the training columns as quantize
// would see them: centred on the new mean and, when `normalize` is set, each row normalised exactly
// as quantize normalises its input. The pairs and the values they are compared with share one scale.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::ternary {

struct ThresholdPair {
    float low;
    float high;
};

class TernaryQuantizer {
public:
    // Validates nothing: dimension 0, crossed or NaN thresholds and any target sparsity are accepted.
    explicit TernaryQuantizer(std::size_t dimension, float threshold_high = 0.3f, float threshold_low = -0.3f,
                              bool normalize = true, std::optional<float> target_sparsity = std::nullopt)
        : dimension_(dimension), threshold_high_(threshold_high), threshold_low_(threshold_low),
          normalize_(normalize), target_sparsity_(target_sparsity) {}

    std::size_t dimension() const { return dimension_; }
    float threshold_high() const { return threshold_high_; }
    float threshold_low() const { return threshold_low_; }
    bool normalize() const { return normalize_; }
    std::optional<float> target_sparsity() const { return target_sparsity_; }
    // Absent until the first successful fit.
    const std::optional<std::vector<float>>& training_mean() const { return training_mean_; }
    // Absent until a successful fit of a quantizer that has a target sparsity.
    const std::optional<std::vector<ThresholdPair>>& dimension_thresholds() const {
        return dimension_thresholds_;
    }

    // DimensionMismatch {dimension, x.size()} when the length differs; never changes the quantizer.
    Result<TernaryVector> quantize(std::span<const float> x) const;

    // `data` holds n row-major vectors of `dimension` floats. Fails with DimensionMismatch
    // {n * dimension, data.size()} on a length mismatch, and with an Other error for n == 0 when
    // dimension > 0. A failed fit leaves the quantizer exactly as it was, and so does one that
    // `interrupt` (asked every few tens of microseconds of work, and between the passes of each column's
    // sort) stops with Interrupted.
    Result<void> fit(std::span<const float> data, std::size_t n,
                     const InterruptCheck& interrupt = InterruptCheck());

private:
    // Restores the fitted lists as well (state.cpp).
    friend Result<TernaryQuantizer> quantizer_from_state(std::span<const std::byte> state);

    std::size_t dimension_;
    float threshold_high_;
    float threshold_low_;
    bool normalize_;
    std::optional<float> target_sparsity_;
    std::optional<std::vector<float>> training_mean_;
    std::optional<std::vector<ThresholdPair>> dimension_thresholds_;
};

} // namespace vorn::ternary
