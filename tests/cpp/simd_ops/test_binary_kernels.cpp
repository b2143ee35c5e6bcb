// Every ISA level of the 1-bit kernels against the scalar reference, over sizes that hit every
// tail, with special float values. Results must be identical, never merely close.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "simd_ops/binary.hpp"
#include "simd_ops/kernels.hpp"

namespace vorn::simd_ops {
namespace {

// Sizes on and around multiples of 8, 16, 32 and 64, so every vector loop and its scalar tail is
// run; 0 checks empty input.
const std::size_t tail_sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};

// Each byte is the low 8 bits of one 64-bit draw, so a fixed seed gives the same bytes on every
// run and a failure reproduces.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937_64& rng) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    return bytes;
}

// Gaussian values sprinkled with NaN, infinities, -0.0 and huge magnitudes.
std::vector<float> random_floats(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              3e38f,
                              1e-40f};
    std::vector<float> values(n);
    for (auto& v : values) {
        // About one value in sixteen is one of the six specials; the rest are normal draws scaled
        // by 100.
        v = rng() % 16 == 0 ? specials[rng() % 6] : normal(rng) * 100.0f;
    }
    return values;
}

// Compares the stored bits rather than using ==, so a NaN result matches only the same NaN bits,
// and -0.0 does not match +0.0.
bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

class BinaryKernelLevels : public ::testing::TestWithParam<Isa> {};

TEST_P(BinaryKernelLevels, HammingMatchesScalar) {
    // A level this CPU cannot run is reported as skipped, not passed.
    if (!isa_supported(GetParam())) {
        GTEST_SKIP() << isa_name(GetParam()) << " not supported here";
    }
    const BinaryKernels& k = binary_kernels(GetParam());
    std::mt19937_64 rng(1);
    for (std::size_t n : tail_sizes) {
        const auto a = random_bytes(n, rng);
        const auto b = random_bytes(n, rng);
        EXPECT_EQ(k.hamming(a.data(), b.data(), n), hamming_scalar(a.data(), b.data(), n)) << "n=" << n;
        // All bits different counts every bit once.
        std::vector<std::uint8_t> inverted(a);
        for (auto& x : inverted) {
            x = static_cast<std::uint8_t>(~x);
        }
        // Against its own complement every bit differs, so the count is exactly 8 * n; for n = 9
        // that is 72.
        EXPECT_EQ(k.hamming(a.data(), inverted.data(), n), 8 * n);
    }
}

TEST_P(BinaryKernelLevels, BatchHammingMatchesScalar) {
    if (!isa_supported(GetParam())) {
        GTEST_SKIP();
    }
    const BinaryKernels& k = binary_kernels(GetParam());
    std::mt19937_64 rng(2);
    for (std::size_t width : tail_sizes) {
        // Zero rows checks that an empty batch runs at all; 17 rows leaves an odd remainder after
        // any block of rows.
        for (std::size_t rows : {0, 1, 3, 4, 5, 17}) {
            const auto codes = random_bytes(width * rows, rng);
            // A query shorter than the stride (width 9 gives n 4), so rows must be stepped by
            // width while only n bytes are compared.
            for (std::size_t n : {width, width / 2}) {
                const auto query = random_bytes(n, rng);
                std::vector<std::uint32_t> got(rows), want(rows);
                k.batch_hamming(query.data(), n, codes.data(), width, rows, got.data());
                scalar_kernels.batch_hamming(query.data(), n, codes.data(), width, rows, want.data());
                EXPECT_EQ(got, want) << "width=" << width << " rows=" << rows << " n=" << n;
            }
        }
    }
}

TEST_P(BinaryKernelLevels, BatchInnerProductMatchesScalarBitForBit) {
    if (!isa_supported(GetParam())) {
        GTEST_SKIP();
    }
    const BinaryKernels& k = binary_kernels(GetParam());
    std::mt19937_64 rng(3);
    for (std::size_t d : tail_sizes) {
        // Strides equal to or longer than the packed length of d values force the kernel to step
        // rows by width rather than by the packed length.
        const std::size_t need = packed_size(d);
        for (std::size_t width : {need, need + 1, need + 5}) {
            for (std::size_t rows : {0, 1, 7, 8, 9, 15, 16, 17, 33, 40}) {
                const auto query = random_floats(d, rng);
                const auto codes = random_bytes(width * rows, rng);
                std::vector<float> got(rows), want(rows);
                k.batch_inner_product(query.data(), d, codes.data(), width, rows, got.data());
                for (std::size_t r = 0; r < rows; ++r) {
                    // The scalar reference reads row r at byte offset r * width, the same layout
                    // the batch kernel is given.
                    want[r] = inner_product_scalar(query.data(), d, codes.data() + r * width);
                    // Checked row by row and bit for bit, because special queries make NaN and
                    // signed-zero results that == cannot compare.
                    EXPECT_TRUE(same_bits(got[r], want[r]))
                        << isa_name(GetParam()) << " d=" << d << " width=" << width << " row=" << r << ": "
                        << got[r] << " vs " << want[r];
                }
            }
        }
    }
}

// Each level gets its own test instances, named by isa_name, so a failure names the level.
INSTANTIATE_TEST_SUITE_P(AllLevels, BinaryKernelLevels,
                         ::testing::Values(Isa::scalar, Isa::avx2, Isa::avx512),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

TEST(InnerProductScalar, SumsSignedValuesInIndexOrderFromPositiveZero) {
    // 1e8 + 1 - 1e8 in float32 order gives 0, not 1: the order is visible.
    const float query[] = {1e8f, 1.0f, 1e8f};
    // Bits 0 and 1 are set and bit 2 is clear, so the signed terms are +1e8, +1 and -1e8, summed
    // in that order.
    const std::uint8_t codes[] = {0b011};
    EXPECT_EQ(inner_product_scalar(query, 3, codes), 1e8f + 1.0f - 1e8f);
    // With d = 0 nothing is added, and the start value must be +0.0.
    EXPECT_FALSE(std::signbit(inner_product_scalar(query, 0, codes)));
}

TEST(PackBinary, MatchesBitRuleAcrossBlockSizes) {
    std::mt19937_64 rng(4);
    for (std::size_t n : {0, 1, 7, 8, 9, 127, 128, 129, 255, 256, 300}) {
        std::vector<std::uint8_t> bits(n);
        for (auto& b : bits) {
            // About a third of the inputs are zero; any nonzero byte must pack as a 1 bit.
            b = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
        }
        // One sentinel byte past the packed length shows whether the packer writes beyond it.
        std::vector<std::uint8_t> out(packed_size(n) + 1, 0xAB);
        ASSERT_TRUE(pack_binary_fast(bits, out).has_value());
        for (std::size_t k = 0; k < packed_size(n); ++k) {
            std::uint8_t want = 0;
            // Element 8k + j goes to bit j of byte k, low bit first; the loop stops at n, so for n
            // = 9 byte 1 holds only element 8.
            for (std::size_t j = 0; j < 8 && 8 * k + j < n; ++j) {
                want |= static_cast<std::uint8_t>((bits[8 * k + j] != 0) << j);
            }
            EXPECT_EQ(out[k], want) << "n=" << n << " byte " << k;
        }
        EXPECT_EQ(out.back(), 0xAB); // bytes past the packed length are untouched
        std::vector<std::uint8_t> unpacked(n);
        unpack_binary(out, unpacked);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(unpacked[i], bits[i] != 0 ? 1 : 0);
        }
    }
}

// Nine values need two bytes: a one-byte buffer is refused with both lengths in the error, and its
// byte stays 0x5A.
TEST(PackBinary, ShortBufferIsAMismatchAndWritesNothing) {
    const std::vector<std::uint8_t> bits(9, 1);
    std::vector<std::uint8_t> one(1, 0x5A);
    const auto result = pack_binary_fast(bits, one);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "dimension mismatch: expected 2, got 1");
    EXPECT_EQ(one[0], 0x5A);
    std::vector<std::uint8_t> three(3, 0x77);
    ASSERT_TRUE(pack_binary_fast(bits, three).has_value());
    // A buffer longer than needed is allowed: eight ones give 0xFF, the ninth gives 0x01, and the
    // third byte stays 0x77.
    EXPECT_EQ(three, (std::vector<std::uint8_t>{0xFF, 0x01, 0x77}));
}

} // namespace
} // namespace vorn::simd_ops
