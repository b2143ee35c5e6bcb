// The generator's draws. A matrix of dimension n takes n^2 of them, so their cost matters:
//   - the two hashes of a draw form one long dependent chain through the state (about 45 cycles a
//     draw), while log and cos of each draw depend on nothing after it and can run beside the chain;
//   - the compiler converts an unsigned 64-bit integer to double with a branch on the top bit, which
//     for hash values mispredicts half the time; hash_to_double converts without one;
//   - the C library's cos takes a different path for each range of its argument, and arguments in
//     random order mispredict those branches; next_gaussians therefore calls cos for a batch of draws
//     in the order of their angles (a counting sort into buckets). The calls and their arguments are
//     the same, only their order changes, so the values are too.
#include "rotation/gaussian.hpp"

#include <algorithm>
#include <cmath>

#include "rotation/siphash.hpp"

namespace vorn::rotation {

namespace {

constexpr double kTwoToMinus64 = 0x1p-64;
constexpr double kMinUniform = 0x1p-52; // keeps log(u1) finite
constexpr double kTwoPi = 6.283185307179586;

double radius_of(std::uint64_t h1) {
    // The scaling by 2^-64 is exact.
    const double u1 = std::max(detail::hash_to_double(h1) * kTwoToMinus64, kMinUniform);
    return std::sqrt(std::log(u1) * -2.0);
}

double angle_of(std::uint64_t h2) {
    const double u2 = detail::hash_to_double(h2) * kTwoToMinus64;
    return u2 * kTwoPi;
}

// Draws per batch of next_gaussians, and the buckets their angles are sorted into: enough that the
// draws of a bucket take the same branches of cos, few enough that the counting stays cheap.
constexpr std::size_t kBatch = 256;
constexpr unsigned kBuckets = 64;

unsigned bucket_of(double angle) {
    // angle is in [0, 2 pi]; the top end (h2 rounding to 2^64) joins the last bucket.
    const unsigned b = static_cast<unsigned>(angle * (kBuckets / kTwoPi));
    return b < kBuckets ? b : kBuckets - 1;
}

} // namespace

namespace detail {

double hash_to_double(std::uint64_t h) {
    // Both 32-bit halves convert exactly and high * 2^32 is exact, so the one addition rounds the exact
    // value of h once, to nearest even: the correctly rounded conversion.
    const double high = static_cast<double>(static_cast<std::uint32_t>(h >> 32)) * 0x1p32;
    return high + static_cast<double>(static_cast<std::uint32_t>(h));
}

float gaussian_from_hashes(std::uint64_t h1, std::uint64_t h2) {
    return static_cast<float>(radius_of(h1) * std::cos(angle_of(h2)));
}

} // namespace detail

float next_gaussian(std::uint64_t& state) {
    const std::uint64_t h1 = siphash13(state);
    const std::uint64_t h2 = siphash13(h1);
    state = h2;
    return detail::gaussian_from_hashes(h1, h2);
}

void next_gaussians(std::uint64_t& state, std::span<float> out) {
    double radius[kBatch];
    double angle[kBatch];
    std::uint16_t order[kBatch];
    for (std::size_t first = 0; first < out.size(); first += kBatch) {
        const std::size_t count = std::min(kBatch, out.size() - first);
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint64_t h1 = siphash13(state);
            const std::uint64_t h2 = siphash13(h1);
            state = h2;
            radius[j] = radius_of(h1); // overlaps with the next hashes
            angle[j] = angle_of(h2);
        }
        unsigned starts[kBuckets + 1] = {};
        for (std::size_t j = 0; j < count; ++j) {
            ++starts[bucket_of(angle[j]) + 1];
        }
        for (unsigned b = 0; b < kBuckets; ++b) {
            starts[b + 1] += starts[b];
        }
        for (std::size_t j = 0; j < count; ++j) {
            order[starts[bucket_of(angle[j])]++] = static_cast<std::uint16_t>(j);
        }
        for (std::size_t t = 0; t < count; ++t) {
            const std::size_t j = order[t];
            out[first + j] = static_cast<float>(radius[j] * std::cos(angle[j]));
        }
    }
}

} // namespace vorn::rotation
