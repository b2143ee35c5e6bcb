// The public 1-bit functions: packing, and the contracts of the batch functions (their own width and
// total_bits checks, and bit-identity with the single-code functions).
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "simd_ops/binary.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::simd_ops {
namespace {

// Sizes run across 8-element byte boundaries and the 127 to 129 and 255 to 256 edges; the output
// holds one spare byte preset to 0xAB so that any write past packed_size(n) shows.
TEST(PackBinary, MatchesBitRuleAcrossBlockSizes) {
    std::mt19937_64 rng(4);
    for (std::size_t n : {0, 1, 7, 8, 9, 127, 128, 129, 255, 256, 300}) {
        std::vector<std::uint8_t> bits(n);
        for (auto& b : bits) {
            // About a third of the inputs are zero and the rest are random bytes, which can also
            // be zero; only nonzero versus zero matters to the packer.
            b = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
        }
        std::vector<std::uint8_t> out(packed_size(n) + 1, 0xAB);
        ASSERT_TRUE(pack_binary_fast(bits, out).has_value());
        for (std::size_t k = 0; k < packed_size(n); ++k) {
            std::uint8_t want = 0;
            for (std::size_t j = 0; j < 8 && 8 * k + j < n; ++j) {
                // Element 8k+j lands in bit j of byte k, lowest bit first. Because want starts at
                // 0, the unused high bits of the last byte must come out clear; for n = 9, byte 1
                // holds only bits[8], in bit 0.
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

// Nine elements need two bytes, so a one-byte buffer is refused before anything is written. Three
// bytes are accepted: 0xFF for the first eight ones, 0x01 for the ninth, and the spare 0x77 is
// left as it was.
TEST(PackBinary, ShortBufferIsAMismatchAndWritesNothing) {
    const std::vector<std::uint8_t> bits(9, 1);
    std::vector<std::uint8_t> one(1, 0x5A);
    const auto result = pack_binary_fast(bits, one);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "dimension mismatch: expected 2, got 1");
    EXPECT_EQ(one[0], 0x5A);
    std::vector<std::uint8_t> three(3, 0x77);
    ASSERT_TRUE(pack_binary_fast(bits, three).has_value());
    EXPECT_EQ(three, (std::vector<std::uint8_t>{0xFF, 0x01, 0x77}));
}

// Each row is two bytes wider than the query needs, so the surplus bytes must not change the batch
// result. Only a NaN may differ in payload.
TEST(BatchAsymmetricL2, EachRowEqualsTheSingleCodeFunctionBitForBit) {
    std::mt19937_64 rng(6);
    for (std::size_t d : test::tail_sizes) {
        const std::vector<float> query = test::floats_with_specials(d, rng, 10.0f);
        const AsymmetricQuery prepared(query);
        const std::size_t width = packed_size(d) + 2;
        const std::size_t rows = 70;
        const auto codes = test::random_bytes(width * rows, rng);
        std::vector<float> got(rows);
        ASSERT_TRUE(
            batch_asymmetric_l2(prepared, CodeBatch::back_to_back(codes.data(), width, rows), got.data())
                .has_value());
        for (std::size_t r = 0; r < rows; ++r) {
            // The whole row of width bytes, surplus included, is passed, so the single-code
            // function accepts codes longer than needed.
            const Result<float> want = asymmetric_l2_squared(query, {codes.data() + r * width, width});
            ASSERT_TRUE(want.has_value());
            EXPECT_TRUE(test::same_bits(got[r], *want, /*nan_may_differ=*/true))
                << "d=" << d << " row " << r << ": " << got[r] << " vs " << *want;
        }
    }
}

// A 9-dimensional query needs 2 bytes per code; rows of width 1 fail as a whole and leave every
// output at 7.0.
TEST(BatchAsymmetricL2, ShortCodesAreAMismatchAndWriteNothing) {
    const std::vector<float> query(9, 1.0f);
    const AsymmetricQuery prepared(query);
    const std::vector<std::uint8_t> codes(3, 0xFF);
    std::vector<float> out(3, 7.0f);
    const Result<void> short_codes =
        batch_asymmetric_l2(prepared, CodeBatch::back_to_back(codes.data(), 1, 3), out.data());
    ASSERT_FALSE(short_codes.has_value());
    EXPECT_EQ(short_codes.error().display(), "dimension mismatch: expected 2, got 1");
    EXPECT_EQ(out, std::vector<float>(3, 7.0f));
    // No rows, or codes of the needed width, are fine; an empty query needs no bytes at all.
    EXPECT_TRUE(
        batch_asymmetric_l2(prepared, CodeBatch::back_to_back(codes.data(), 2, 0), out.data()).has_value());
    // An empty query needs no code bytes, so width 0 is accepted and every row scores zero.
    const AsymmetricQuery empty(std::vector<float>{});
    ASSERT_TRUE(
        batch_asymmetric_l2(empty, CodeBatch::back_to_back(codes.data(), 0, 2), out.data()).has_value());
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
}

// Codes that lie apart, each with its own size: the first short one is reported and nothing is written;
// codes of any greater size are fine.
TEST(BatchAsymmetricL2, GatheredCodesAreCheckedOneByOne) {
    const std::vector<float> query(9, 1.0f);
    const AsymmetricQuery prepared(query);
    const std::vector<std::uint8_t> full = {0xFF, 0x01, 0x55}, one = {0xFF}, empty;
    // The second code is one byte, so it is reported as short even though the third is empty. With
    // a count of 1, only the three-byte code is read, and its surplus byte is ignored.
    const std::uint8_t* pointers[] = {full.data(), one.data(), empty.data()};
    const std::size_t sizes[] = {full.size(), one.size(), empty.size()};
    std::vector<float> out(3, 7.0f);
    const Result<void> short_codes =
        batch_asymmetric_l2(prepared, CodeBatch::gathered(pointers, sizes, 3), out.data());
    ASSERT_FALSE(short_codes.has_value());
    EXPECT_EQ(short_codes.error().display(), "dimension mismatch: expected 2, got 1");
    EXPECT_EQ(out, std::vector<float>(3, 7.0f));
    ASSERT_TRUE(
        batch_asymmetric_l2(prepared, CodeBatch::gathered(pointers, sizes, 1), out.data()).has_value());
    EXPECT_EQ(out[0], *asymmetric_l2_squared(query, full));
}

// The sum of squares runs in index order from -0.0: 1e8 squared is 1e16, then the added 1 is lost
// to rounding. The empty query keeps the starting -0.0.
TEST(AsymmetricQuery, HoldsTheQueryItsNegationAndItsSumOfSquaresInIndexOrder) {
    const std::vector<float> query = {1e8f, 1.0f, -0.0f};
    const AsymmetricQuery prepared(query);
    EXPECT_EQ(prepared.dimension(), 3u);
    EXPECT_EQ(prepared.code_bytes(), 1u);
    EXPECT_EQ(prepared.sum_of_squares(), (-0.0f + 1e16f) + 1.0f);
    EXPECT_EQ(std::vector<float>(prepared.values(), prepared.values() + 3), query);
    EXPECT_TRUE(std::signbit(prepared.negated()[0]));
    EXPECT_FALSE(std::signbit(prepared.negated()[2]));
    EXPECT_TRUE(std::signbit(AsymmetricQuery(std::vector<float>{}).sum_of_squares()));
}

// With b bits each code is centred at (2^b - 1) / 2, for example 7.5 for 4 bits and 1.5 for 2
// bits, giving 2 * (3 - 1.5) = 3.
TEST(MultibitInnerProduct, CentresTheCodesAndRefusesTotalBitsAbove30) {
    const std::vector<float> ones = {1.0f, 1.0f, 1.0f};
    const std::vector<std::uint16_t> codes = {0, 15};
    EXPECT_EQ(*multibit_inner_product(ones, codes, 4), 0.0f); // (0 - 7.5) + (15 - 7.5)
    EXPECT_EQ(*multibit_inner_product(std::vector<float>{2.0f}, std::vector<std::uint16_t>{3}, 2), 3.0f);
    // Only as many query values as codes are used; here 1 * (1 - 0.5) = 0.5.
    EXPECT_EQ(*multibit_inner_product(ones, std::vector<std::uint16_t>{1}, 1), 0.5f); // surplus ignored
    EXPECT_EQ(*multibit_inner_product(std::vector<float>{2.0f}, std::vector<std::uint16_t>{1}, 0), 2.0f);
    // With no codes the sum stays at its -0.0 start.
    EXPECT_TRUE(std::signbit(*multibit_inner_product(ones, {}, 4)));
    // The expected value is written in float arithmetic, so 2^30 - 1 rounds the same way the
    // function's centring does.
    EXPECT_EQ(*multibit_inner_product(std::vector<float>{1.0f}, std::vector<std::uint16_t>{0}, 30),
              -(static_cast<float>(1u << 30) + -1.0f) * 0.5f);
    for (std::uint64_t bits : {std::uint64_t{31}, std::uint64_t{64}, ~std::uint64_t{0}}) {
        const Result<float> refused = multibit_inner_product(ones, codes, bits);
        ASSERT_FALSE(refused.has_value()) << bits;
        EXPECT_EQ(refused.error().display(), "total_bits must be at most 30");
    }
}

// Row by row: 0x0F^0x00 plus 0xFF^0x00 gives 4 + 8 = 12; 0x0F^0x00 plus 0xFF^0xFF gives 4;
// 0x0F^0x0F plus 0xFF^0x00 gives 8.
TEST(BatchHamming, ComparesTheCommonPrefixOfQueryAndEachRow) {
    const std::vector<std::uint8_t> query = {0x0F, 0xFF};
    const std::vector<std::uint8_t> codes = {0x00, 0x00, 0x00, 0xFF, 0x0F, 0x00};
    std::vector<std::uint32_t> out(3);
    ASSERT_TRUE(batch_hamming(query, CodeBatch::back_to_back(codes.data(), 2, 3), out.data()));
    EXPECT_EQ(out, (std::vector<std::uint32_t>{12, 4, 8}));
    ASSERT_TRUE(
        batch_hamming(std::span(query).first(1), CodeBatch::back_to_back(codes.data(), 2, 3), out.data()));
    // Compared over the one-byte query prefix, only the first byte of each row counts, so the
    // third row now matches exactly.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{4, 4, 0}));
    // Codes that lie apart are each compared over their own common prefix with the query.
    const std::uint8_t* pointers[] = {codes.data() + 4, codes.data(), codes.data() + 3};
    // The code at offset 4 is {0x0F, 0x00}, which gives 8; the one-byte code {0x00} gives 4; the
    // empty code gives 0.
    const std::size_t sizes[] = {2, 1, 0};
    ASSERT_TRUE(batch_hamming(query, CodeBatch::gathered(pointers, sizes, 3), out.data()));
    EXPECT_EQ(out, (std::vector<std::uint32_t>{8, 4, 0}));
}

} // namespace
} // namespace vorn::simd_ops
