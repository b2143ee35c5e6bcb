#include "common/format.hpp"

#include "common/vquant_error.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vorn {

std::string format_fixed(float value, int digits) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0.0f ? "-inf" : "inf";
    }
    if (digits < 0) {
        digits = 0;
    }
    // std::to_chars prints the exact binary value rounded half-to-even, as glibc's printf does,
    // but it ignores the C locale, so a host that changes LC_NUMERIC cannot turn the point into a
    // comma. A finite float has at most 39 integer digits; 48 covers sign, point and those.
    std::string out(48 + static_cast<std::size_t>(digits), '\0');
    const auto [end, ec] =
        std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, digits);
    if (ec != std::errc{}) {
        throw InvariantFailure("format_fixed: output buffer too small");
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

} // namespace vorn
