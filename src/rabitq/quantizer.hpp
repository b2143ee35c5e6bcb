// RaBitQ quantizer core: a seeded orthogonal rotation, an optional centroid, and the operations that
// quantize a vector and estimate distances from its codes. Plain C++ with value results; a Python
// wrapper owns one instance and maps the errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/vquant_error.hpp"
#include "rabitq/config.hpp"
#include "rabitq/quantized_vector.hpp"

namespace vorn::rabitq {

class RaBitQQuantizer {
public:
    // Validates (dimension first, then total_bits) and builds the dimension x dimension rotation from
    // the seed. Errors: InvalidConfig("dimension", "must be > 0"), InvalidConfig("total_bits", "must be
    // 1-8"). Throws std::bad_alloc when the rotation cannot be allocated.
    static Result<RaBitQQuantizer> with_config(std::size_t dimension, std::uint64_t seed,
                                               RaBitQConfig config);

    // Replaces the centroid. DimensionMismatch {dimension, centroid.size()} leaves the old one in place.
    Result<void> set_centroid(std::vector<float> centroid);

    // Replaces the centroid by the element-wise mean of `num_vectors` row-major vectors. A length
    // other than num_vectors * dimension gives DimensionMismatch and leaves the centroid unchanged.
    Result<void> fit(std::span<const float> vectors, std::size_t num_vectors);

    // Centres on the centroid (zero vector when none is set), rotates and encodes. DimensionMismatch
    // {dimension, vector.size()} for a vector of the wrong length.
    Result<QuantizedVector> quantize(std::span<const float> vector) const;

    // The work of quantize, without a length check. Uses the first min(vector.size(), centroid.size())
    // elements of both; residual elements past that count as zero.
    QuantizedVector quantize_with_centroid(std::span<const float> vector,
                                           std::span<const float> centroid) const;

    // Extended codes (0 .. 2^ex_bits - 1) of a rotated residual r, negative components mirrored.
    // An empty or near-zero r gives `dimension` zeros.
    std::vector<std::uint16_t> compute_extended_codes(std::span<const float> r, std::size_t ex_bits) const;

    // Estimated squared Euclidean distance between `query` and the vector that `quantized` encodes,
    // clamped below at 0. DimensionMismatch {dimension, query.size()} for a query of the wrong length,
    // or {dimension, quantized.codes.size()} for a record with fewer codes than `dimension`.
    Result<float> approximate_l2_sqr(std::span<const float> query, const QuantizedVector& quantized) const;

    // The correctly rounded square root of approximate_l2_sqr; its errors pass through unchanged.
    Result<float> approximate_distance(std::span<const float> query, const QuantizedVector& quantized) const;

    std::size_t dimension() const { return dimension_; }
    const RaBitQConfig& config() const { return config_; }
    // Row-major dimension x dimension rotation.
    std::span<const float> rotation() const { return rotation_; }
    // The centroid, or nullopt before the first successful set_centroid or fit.
    std::optional<std::span<const float>> centroid() const {
        if (!centroid_) {
            return std::nullopt;
        }
        return std::span<const float>(*centroid_);
    }

private:
    RaBitQQuantizer(std::size_t dimension, RaBitQConfig config, std::vector<float> rotation);

    // R x for a vector of `dimension` elements, bit for bit apply_rotation(x, rotation(), dimension()).
    // Every rotation of the quantizer goes through here.
    std::vector<float> rotate(std::span<const float> x) const;

    std::size_t dimension_;
    RaBitQConfig config_;
    std::vector<float> rotation_;            // immutable after construction
    std::vector<float> rotation_transposed_; // column-major copy of rotation_ for rotate(); immutable
    std::optional<std::vector<float>> centroid_;
};

} // namespace vorn::rabitq
