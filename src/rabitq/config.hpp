// The configuration of a RaBitQ quantizer, and the one check of a quantizer's shape that construction
// and loading a saved state share (so both refuse the same shapes with the same text).
#pragma once

#include <cstddef>
#include <optional>

#include "common/vquant_error.hpp"

namespace vorn::rabitq {

// The range of total_bits, the bits per dimension of a code: one sign bit plus total_bits - 1 extended
// bits.
inline constexpr std::size_t kMinTotalBits = 1;
inline constexpr std::size_t kMaxTotalBits = 8;

struct RaBitQConfig {
    // Bits per dimension, kMinTotalBits .. kMaxTotalBits.
    std::size_t total_bits = 4;
    // When set, the extended codes use this grid scale instead of searching for the best one.
    std::optional<float> fixed_rescale_factor;
};

// The dimension first: InvalidConfig("dimension", "must be > 0"), then InvalidConfig("total_bits",
// "must be 1-8").
inline Result<void> check_shape(std::size_t dimension, const RaBitQConfig& config) {
    if (dimension == 0) {
        return fail(VQuantError::invalid_config("dimension", "must be > 0"));
    }
    if (config.total_bits < kMinTotalBits || config.total_bits > kMaxTotalBits) {
        return fail(VQuantError::invalid_config("total_bits", "must be 1-8"));
    }
    return {};
}

} // namespace vorn::rabitq
