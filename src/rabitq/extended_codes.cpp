#include <algorithm>
#include <cmath>

#include "rabitq/float_convert.hpp"
#include "rabitq/quantizer.hpp"
#include "rabitq/rescale_search.hpp"

namespace vorn::rabitq {

std::vector<std::uint16_t> RaBitQQuantizer::compute_extended_codes(std::span<const float> r,
                                                                   std::size_t ex_bits) const {
    const std::size_t n = r.size();
    std::vector<float> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = std::fabs(r[i]);
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum = sum + a[i] * a[i];
    }
    const float norm = std::sqrt(sum);
    if (n == 0 || norm <= 0x1p-23f) {
        return std::vector<std::uint16_t>(dimension_, 0);
    }
    // A NaN norm passes the test above and turns every magnitude into NaN: the search then returns
    // 1.0, every level becomes 0 and only the mirroring below still acts.
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = a[i] / norm;
    }
    const double t = config_.fixed_rescale_factor ? static_cast<double>(*config_.fixed_rescale_factor)
                                                  : best_rescale_factor(a, ex_bits);

    const std::int32_t max_code = detail::max_code_for(ex_bits);
    std::vector<std::uint16_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t u = detail::truncate_to_i32(static_cast<double>(a[i]) * t + 1e-5);
        // Magnitudes are >= 0, so a level is below 0 only for a negative fixed scale; clamping there
        // keeps every code inside its ex_bits.
        codes[i] = static_cast<std::uint16_t>(std::clamp(u, std::int32_t{0}, max_code));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (r[i] < 0.0f) { // -0.0 is not negative
            codes[i] = static_cast<std::uint16_t>(max_code - codes[i]);
        }
    }
    return codes;
}

} // namespace vorn::rabitq
