// Float-to-integer conversion used by the code search: truncation toward zero, saturating at the
// signed 32-bit range, NaN giving 0. A plain static_cast is undefined for NaN and out-of-range values.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn::rabitq::detail {

inline std::int32_t truncate_to_i32(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 2147483648.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (x <= -2147483649.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(x); // in range: truncates toward zero
}

} // namespace vorn::rabitq::detail
