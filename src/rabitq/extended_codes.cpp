#include <algorithm>
#include <cmath>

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

    // Level = truncation of (a * t + 1e-5), clamped to 0 .. max_code; clamping first (NaN to 0) gives the
    // same integer and lets the conversion never overflow. The compare-selects keep the loop free of
    // branches, which the signs of r would make unpredictable.
    const std::int32_t max_code = detail::max_code_for(ex_bits);
    const double top = static_cast<double>(max_code);
    for (std::size_t i = 0; i < n; ++i) {
        double x = static_cast<double>(a[i]) * t + 1e-5;
        x = x > 0.0 ? x : 0.0;
        x = x < top ? x : top;
        const auto level = static_cast<std::uint16_t>(static_cast<std::int32_t>(x));
        // Negative components mirror to max_code - level (-0.0 is not negative); level <= max_code, an
        // all-ones mask, so the difference is an exclusive or.
        const auto mirror = static_cast<std::uint16_t>(r[i] < 0.0f ? max_code : 0);
        codes[i] = level ^ mirror;
    }
    return true;
}

} // namespace vorn::rabitq
