// Every level of the Hamming family against the scalar kernel, over sizes that hit every tail of the
// word, register and Harley-Seal block loops. Counts must be equal.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "simd_ops/hamming_kernels.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::simd_ops {
namespace {

const bool reported = test::report_family(hamming_kernels.family());

class HammingLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }
    const HammingKernels& kernels() const { return hamming_kernels.at(GetParam()); }
};

// The tail sizes, then sizes around whole Harley-Seal blocks (16 registers: 512 bytes with AVX2, 1024
// with AVX-512) and several blocks with a ragged end.
std::vector<std::size_t> hamming_sizes() {
    std::vector<std::size_t> sizes(std::begin(test::tail_sizes), std::end(test::tail_sizes));
    for (std::size_t n : {255, 256, 511, 512, 513, 1023, 1024, 1025, 1087, 2111, 4096 + 17}) {
        sizes.push_back(n);
    }
    return sizes;
}

TEST_P(HammingLevels, MatchesScalar) {
    std::mt19937_64 rng(1);
    for (std::size_t n : hamming_sizes()) {
        const auto a = test::random_bytes(n, rng);
        const auto b = test::random_bytes(n, rng);
        EXPECT_EQ(kernels().hamming(a.data(), b.data(), n), hamming_scalar(a.data(), b.data(), n))
            << "n=" << n;
        // Every bit different counts every bit once; identical inputs count nothing.
        std::vector<std::uint8_t> inverted(a);
        for (std::uint8_t& x : inverted) {
            x = static_cast<std::uint8_t>(~x);
        }
        EXPECT_EQ(kernels().hamming(a.data(), inverted.data(), n), 8 * n) << "n=" << n;
        EXPECT_EQ(kernels().hamming(a.data(), a.data(), n), 0u) << "n=" << n;
    }
}

TEST_P(HammingLevels, BatchMatchesScalar) {
    std::mt19937_64 rng(2);
    for (std::size_t width : test::tail_sizes) {
        for (std::size_t rows : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
            const auto codes = test::random_bytes(width * rows, rng);
            for (std::size_t n : {width, width / 2}) {
                const auto query = test::random_bytes(n, rng);
                std::vector<std::uint32_t> got(rows + 1, 0xDEADBEEF), want(rows + 1, 0xDEADBEEF);
                kernels().batch_hamming(query.data(), n, codes.data(), width, rows, got.data());
                scalar_hamming_kernels.batch_hamming(query.data(), n, codes.data(), width, rows, want.data());
                EXPECT_EQ(got, want) << "width=" << width << " rows=" << rows << " n=" << n;
            }
        }
    }
}

// Codes that lie apart, each of its own size (shorter than, equal to or longer than the query).
TEST_P(HammingLevels, GatheredMatchesScalar) {
    std::mt19937_64 rng(3);
    for (std::size_t n : test::tail_sizes) {
        const auto query = test::random_bytes(n, rng);
        std::vector<std::vector<std::uint8_t>> codes;
        std::vector<const std::uint8_t*> pointers;
        std::vector<std::size_t> sizes;
        for (std::size_t size : test::tail_sizes) {
            codes.push_back(test::random_bytes(size, rng));
        }
        for (const auto& code : codes) {
            pointers.push_back(code.data());
            sizes.push_back(code.size());
        }
        const std::size_t rows = codes.size();
        std::vector<std::uint32_t> got(rows + 1, 0xDEADBEEF), want(rows + 1, 0xDEADBEEF);
        kernels().gathered_hamming(query.data(), n, pointers.data(), sizes.data(), rows, got.data());
        for (std::size_t r = 0; r < rows; ++r) {
            want[r] = static_cast<std::uint32_t>(
                hamming_scalar(query.data(), codes[r].data(), std::min(n, sizes[r])));
        }
        EXPECT_EQ(got, want) << "n=" << n;
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, HammingLevels, ::testing::ValuesIn(hamming_kernels.family().levels),
                         test::level_name);

TEST(HammingScalar, CountsWordsAndTailBytes) {
    const std::uint8_t ones[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint8_t zeros[9] = {};
    EXPECT_EQ(hamming_scalar(ones, zeros, 9), 72u);
    EXPECT_EQ(hamming_scalar(ones, zeros, 0), 0u);
}

} // namespace
} // namespace vorn::simd_ops
