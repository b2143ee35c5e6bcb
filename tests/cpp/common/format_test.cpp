#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "common/format.hpp"

namespace {

struct FormatCase {
    float value;
    int digits;
    const char* text;
};

// Names each case in the test log by what it checks, instead of the struct's raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.value << " to " << c.digits << " digits is \"" << c.text << '"';
}

class FormatFixedTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatFixedTest, PrintsCorrectlyRoundedDigits) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(vorn::format_fixed(c.value, c.digits), c.text)
        << "value " << c.value << ", digits " << c.digits;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFixedTest,
    ::testing::Values(
        // Exact ties round to the even digit.
        FormatCase{0.125f, 2, "0.12"}, FormatCase{0.375f, 2, "0.38"}, FormatCase{0.625f, 2, "0.62"},
        FormatCase{0.875f, 2, "0.88"}, FormatCase{-0.125f, 2, "-0.12"}, FormatCase{2.5f, 0, "2"},
        FormatCase{3.5f, 0, "4"}, FormatCase{0.5f, 0, "0"},
        // Rounding works from the float's exact value: 0.015f, 1.005f, 2.675f and 0.00005f lie just
        // below the decimal their literal names and round down, 0.025f and 0.00015f just above it.
        FormatCase{0.015f, 2, "0.01"}, FormatCase{1.005f, 2, "1.00"}, FormatCase{2.675f, 2, "2.67"},
        FormatCase{0.00005f, 4, "0.0000"}, FormatCase{0.025f, 2, "0.03"}, FormatCase{0.00015f, 4, "0.0002"},
        FormatCase{0.19999998807907104f, 2, "0.20"}, FormatCase{0.1f, 4, "0.1000"},
        FormatCase{1.0f / 3.0f, 4, "0.3333"}, FormatCase{0.3828125f, 2, "0.38"}, FormatCase{0.0f, 2, "0.00"},
        FormatCase{-0.0f, 2, "-0.00"}, FormatCase{1.0f, 2, "1.00"}, FormatCase{123456.789f, 2, "123456.79"},
        FormatCase{1e30f, 0, "1000000015047466219876688855040"},
        FormatCase{0.1f, 20, "0.10000000149011611938"}, FormatCase{7.25f, -3, "7"},
        // Non-finite values.
        FormatCase{kNaN, 2, "NaN"}, FormatCase{-kNaN, 4, "NaN"}, FormatCase{kInf, 2, "inf"},
        FormatCase{-kInf, 4, "-inf"}));

// glibc's printf rounds the exact binary value correctly (ties to even); every dyadic value k / 2^m
// with a few fractional bits hits exact ties at the chosen digit counts, which is where a naive
// formatter goes wrong.
TEST(FormatFixed, MatchesCorrectlyRoundedPrintfOnDyadicValues) {
    ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
    char expected[128];
    for (int m = 1; m <= 12; ++m) {
        for (int k = -3000; k <= 3000; k += 7) {
            const float value = std::ldexp(static_cast<float>(k), -m);
            for (int digits = 0; digits <= 6; ++digits) {
                std::snprintf(expected, sizeof expected, "%.*f", digits, static_cast<double>(value));
                ASSERT_EQ(vorn::format_fixed(value, digits), expected)
                    << "value " << value << ", digits " << digits;
            }
        }
    }
}

} // namespace
