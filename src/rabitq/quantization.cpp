#include <algorithm>
#include <cmath>
#include <limits>

#include "rabitq/extended_code_packing.hpp"
#include "rabitq/quantizer.hpp"
#include "simd_ops/binary.hpp"

namespace vorn::rabitq {

namespace {

constexpr float kTiny = 0x1p-23f; // 1.1920929e-7

} // namespace

Result<QuantizedVector> RaBitQQuantizer::quantize(std::span<const float> vector) const {
    if (vector.size() != dimension_) {
        return fail(VQuantError::dimension_mismatch(dimension_, vector.size()));
    }
    if (centroid_) {
        return quantize_with_centroid(vector, *centroid_);
    }
    const std::vector<float> zero(dimension_, 0.0f);
    return quantize_with_centroid(vector, zero);
}

QuantizedVector RaBitQQuantizer::quantize_with_centroid(std::span<const float> vector,
                                                        std::span<const float> centroid) const {
    const std::size_t d = dimension_;

    // Residual. Inputs shorter than the dimension leave the remaining residual elements at zero, so the
    // rotation never reads past either buffer.
    const std::size_t common = std::min({vector.size(), centroid.size(), d});
    std::vector<float> e(d, 0.0f);
    for (std::size_t i = 0; i < common; ++i) {
        e[i] = vector[i] - centroid[i];
    }
    const std::vector<float> r = rotate(e);

    // Sign bits: -0.0 counts as non-negative, NaN as negative.
    std::vector<std::uint8_t> signs(d);
    for (std::size_t i = 0; i < d; ++i) {
        signs[i] = r[i] >= 0.0f ? 1 : 0;
    }

    const std::size_t ex_bits = config_.total_bits - 1;
    std::vector<std::uint16_t> ext =
        config_.total_bits > 1 ? compute_extended_codes(r, ex_bits) : std::vector<std::uint16_t>(d, 0);

    std::vector<std::uint16_t> codes(d);
    for (std::size_t i = 0; i < d; ++i) {
        codes[i] = static_cast<std::uint16_t>((signs[i] << ex_bits) + ext[i]);
    }

    // Correction factors over r and the centred codes x = codes - c.
    const float c = detail::code_centre(ex_bits);
    float a_sum = 0.0f; // |r|^2
    float b_sum = 0.0f; // |x|^2
    float d_sum = 0.0f; // <r, x>
    for (std::size_t i = 0; i < d; ++i) {
        a_sum = a_sum + r[i] * r[i];
    }
    for (std::size_t i = 0; i < d; ++i) {
        const float x = static_cast<float>(codes[i]) - c;
        b_sum = b_sum + x * x;
    }
    for (std::size_t i = 0; i < d; ++i) {
        const float x = static_cast<float>(codes[i]) - c;
        d_sum = d_sum + r[i] * x;
    }
    // An inner product too small to divide by is replaced by +inf, which sends the factors it divides
    // to zero.
    const float g =
        (std::fabs(d_sum) > kTiny || std::isnan(d_sum)) ? d_sum : std::numeric_limits<float>::infinity();
    const float sqrt_a = std::sqrt(a_sum);
    const float sqrt_b = std::sqrt(b_sum);

    float f_error = 0.0f;
    if (d >= 2) {
        // tan^2 of the angle between r and x.
        const float tan_sq = ((a_sum * b_sum) / (g * g)) + (-1.0f);
        if (tan_sq > 0.0f && tan_sq < std::numeric_limits<float>::infinity()) {
            const float p = (sqrt_a * 1.9f) * std::sqrt(tan_sq / static_cast<float>(d - 1));
            f_error = p + p;
        }
    }

    float delta = 0.0f;
    if (sqrt_b > kTiny || std::isnan(sqrt_b)) {
        float cos_theta = d_sum / std::fmax(sqrt_b * sqrt_a, kTiny);
        if (cos_theta > 1.0f) {
            cos_theta = 1.0f;
        } else if (cos_theta < -1.0f) {
            cos_theta = -1.0f;
        }
        delta = (sqrt_a / sqrt_b) * cos_theta;
    }

    QuantizedVector q;
    q.dimension = d;
    q.ex_bits = static_cast<std::uint8_t>(ex_bits);
    q.delta = delta;
    q.vl = delta * -c;
    q.f_add = a_sum;
    q.f_rescale = (a_sum * -2.0f) / g;
    q.f_error = f_error;
    q.residual_norm = sqrt_a;
    q.binary_codes.resize(simd_ops::packed_size(d));
    expect_ok(simd_ops::pack_binary_fast(signs, q.binary_codes), "buffer sized correctly");
    q.extended_codes = pack_extended_codes(ext, ex_bits);
    q.codes = std::move(codes);
    return q;
}

} // namespace vorn::rabitq
