#pragma once

#include <cstddef>
#include <optional>

namespace vorn::rabitq {

struct RaBitQConfig {
    // Bits per dimension: one sign bit plus total_bits - 1 extended bits. Valid range 1 .. 8.
    std::size_t total_bits = 4;
    // When set, the extended codes use this grid scale instead of searching for the best one.
    std::optional<float> fixed_rescale_factor;
};

} // namespace vorn::rabitq
