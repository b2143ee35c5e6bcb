// What every scalar-versus-variant test shares: sizes that hit every tail of every vector width, float
// values that expose a changed order or a lost sign, exact comparison, and the skip and report of the
// levels this CPU lacks (never silent).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/dispatch.hpp"

namespace vorn::test {

// Around every multiple of 8, 16, 32 and 64: covers the tails of byte, 8-lane and 16-lane loops.
inline constexpr std::size_t tail_sizes[] = {0,  1,  7,  8,  9,  15,  16,  17, 31,
                                             32, 33, 63, 64, 65, 127, 128, 129};

// NaN, both infinities, both zeros, the smallest and largest denormals, the extremes of the normal
// range and values whose sums lose low bits when reordered.
inline const std::vector<float>& special_floats() {
    using limits = std::numeric_limits<float>;
    static const std::vector<float> values = {
        limits::quiet_NaN(),
        limits::infinity(),
        -limits::infinity(),
        0.0f,
        -0.0f,
        limits::denorm_min(),
        -limits::denorm_min(),
        1.1e-38f,
        -1e-40f,
        limits::min(),
        limits::max(),
        limits::lowest(),
        3e38f,
        1e8f,
        -1e-8f,
    };
    return values;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937_64& rng) {
    std::vector<std::uint8_t> bytes(n);
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    return bytes;
}

// Gaussian values times `scale`, about one in eight replaced by a special value.
inline std::vector<float> floats_with_specials(std::size_t n, std::mt19937_64& rng, float scale = 1.0f) {
    std::normal_distribution<float> normal;
    const std::vector<float>& specials = special_floats();
    std::vector<float> values(n);
    for (float& v : values) {
        v = rng() % 8 == 0 ? specials[rng() % specials.size()] : normal(rng) * scale;
    }
    return values;
}

inline std::vector<float> gaussian_floats(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> values(n);
    for (float& v : values) {
        v = normal(rng);
    }
    return values;
}

// Same bits, signed zeros and NaN payloads included. With nan_may_differ, any NaN matches any NaN:
// where a NaN meets another NaN IEEE-754 leaves open which one comes out, and the compiler may swap the
// operands of a commutative addition.
inline bool same_bits(float a, float b, bool nan_may_differ = false) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
           (nan_may_differ && std::isnan(a) && std::isnan(b));
}

// Empty when `got` and `want` hold the same bits element for element, else where they first differ.
inline std::string first_difference(const std::vector<float>& got, const std::vector<float>& want,
                                    bool nan_may_differ = false) {
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!same_bits(got[i], want[i], nan_may_differ)) {
            return "element " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " +
                   std::to_string(want[i]);
        }
    }
    return {};
}

// Names the test instances of a level-parameterised suite after the level.
inline std::string level_name(const ::testing::TestParamInfo<Isa>& info) {
    return isa_name(info.param);
}

// Prints the family's line ("hamming: runs avx512_vpopcntdq; lacks none") when the test program starts.
class FamilyReport : public ::testing::Environment {
public:
    explicit FamilyReport(const KernelFamily& family) : family_(family) {}
    void SetUp() override { std::cout << "[ kernels  ] " << describe_family(family_) << "\n"; }

private:
    KernelFamily family_; // a copy: families are handed out by value
};

// For a namespace-scope initialiser: `const bool reported = report_family(hamming_kernels.family());`.
inline bool report_family(const KernelFamily& family) {
    ::testing::AddGlobalTestEnvironment(new FamilyReport(family));
    return true;
}

} // namespace vorn::test

// Skips the current test, saying which features the CPU lacks, when it cannot run `level`.
#define VORN_SKIP_UNLESS_SUPPORTED(level)                                                                    \
    do {                                                                                                     \
        if (!::vorn::isa_supported(level)) {                                                                 \
            GTEST_SKIP() << ::vorn::isa_name(level) << " not run: this CPU lacks "                           \
                         << ::vorn::missing_features(level, ::vorn::cpu_features());                         \
        }                                                                                                    \
    } while (false)
