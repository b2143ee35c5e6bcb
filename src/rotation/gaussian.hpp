// Seeded standard-normal generator behind the rotation matrix.
//
// One draw hashes the 64-bit state twice with SipHash-1-3 (zero key): h1 = H(state), h2 = H(h1), and
// h2 becomes the next state. The two hashes feed the Box-Muller cosine formula in doubles:
//   u1 = max(h1 * 2^-64, 2^-52), u2 = h2 * 2^-64,
//   value = float(sqrt(log(u1) * -2.0) * cos(u2 * 6.283185307179586)).
// log and cos are the C library's double-precision functions; every other step is exact or
// correctly rounded, so the draws are reproducible bit for bit.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::rotation {

// Returns the next draw and advances `state` by one step.
float next_gaussian(std::uint64_t& state);

// Fills `out` with the next out.size() draws, advancing `state` past them: the same values as calling
// next_gaussian that many times, computed faster (see gaussian.cpp).
void next_gaussians(std::uint64_t& state, std::span<float> out);

namespace detail {

// The floating-point half of a draw, from its two hash values.
float gaussian_from_hashes(std::uint64_t h1, std::uint64_t h2);

// h rounded to the nearest double, ties to even: static_cast<double>(h) without a branch.
double hash_to_double(std::uint64_t h);

} // namespace detail

} // namespace vorn::rotation
