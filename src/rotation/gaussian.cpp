#include "rotation/gaussian.hpp"

#include <algorithm>
#include <cmath>

#include "rotation/siphash.hpp"

namespace vorn::rotation {

namespace detail {

float gaussian_from_hashes(std::uint64_t h1, std::uint64_t h2) {
    constexpr double kTwoToMinus64 = 0x1p-64;
    constexpr double kMinUniform = 0x1p-52; // keeps log(u1) finite
    constexpr double kTwoPi = 6.283185307179586;

    // The integer-to-double conversions round to nearest even; the scaling by 2^-64 is exact.
    const double u1 = std::max(static_cast<double>(h1) * kTwoToMinus64, kMinUniform);
    const double u2 = static_cast<double>(h2) * kTwoToMinus64;
    const double radius = std::sqrt(std::log(u1) * -2.0);
    const double c = std::cos(u2 * kTwoPi);
    return static_cast<float>(radius * c);
}

} // namespace detail

float next_gaussian(std::uint64_t& state) {
    const std::uint64_t h1 = siphash13(state);
    const std::uint64_t h2 = siphash13(h1);
    state = h2;
    return detail::gaussian_from_hashes(h1, h2);
}

} // namespace vorn::rotation
