#include <algorithm>
#include <cmath>

#include "rabitq/float_convert.hpp"
#include "rabitq/quantizer.hpp"
#include "rabitq/rescale_search.hpp"

namespace vorn::rabitq {

namespace {

// The normalised magnitudes, kept per thread so that quantizing allocates nothing once warm.
thread_local std::vector<float> magnitudes;

} // namespace

std::vector<std::uint16_t> RaBitQQuantizer::compute_extended_codes(std::span<const float> r,
                                                                   std::size_t ex_bits) const {
    float sum = 0.0f;
    for (const float x : r) {
        sum = sum + std::fabs(x) * std::fabs(x);
    }
    std::vector<std::uint16_t> codes(r.size());
    if (!extended_codes_into(r, ex_bits, sum, codes.data())) {
        return std::vector<std::uint16_t>(dimension_, 0);
    }
    return codes;
}

bool RaBitQQuantizer::extended_codes_into(std::span<const float> r, std::size_t ex_bits, float sum_sq,
                                          std::uint16_t* codes) const {
    const std::size_t n = r.size();
    // sum_sq is also the sum of |r[i]|^2: squaring ignores the sign, bit for bit.
    const float norm = std::sqrt(sum_sq);
    if (n == 0 || norm <= 0x1p-23f) {
        return false;
    }
    // A NaN norm passes the test above and turns every magnitude into NaN: the search then returns
    // 1.0, every level becomes 0 and only the mirroring below still acts.
    if (magnitudes.size() < n) {
        magnitudes.resize(n);
    }
    float* a = magnitudes.data();
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = std::fabs(r[i]) / norm;
    }
    const double t = config_.fixed_rescale_factor ? static_cast<double>(*config_.fixed_rescale_factor)
                                                  : best_rescale_factor({a, n}, ex_bits);

    const std::int32_t max_code = detail::max_code_for(ex_bits);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t u = detail::truncate_to_i32(static_cast<double>(a[i]) * t + 1e-5);
        // Magnitudes are >= 0, so a level is below 0 only for a negative fixed scale; clamping there
        // keeps every code inside its ex_bits.
        const auto level = static_cast<std::uint16_t>(std::clamp(u, std::int32_t{0}, max_code));
        // Negative components mirror (-0.0 is not negative).
        codes[i] = r[i] < 0.0f ? static_cast<std::uint16_t>(max_code - level) : level;
    }
    return true;
}

} // namespace vorn::rabitq
