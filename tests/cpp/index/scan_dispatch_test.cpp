// Every level of the lane scan and the Hamming scan against the scalar level, bit for bit: dimensions
// that hit every tail of the 32-dimension groups, every code width (looked up or computed in the
// lanes), every finish, code counts that leave partial lane groups and blocks, bounds of every kind,
// and query values holding NaN, infinities, signed zeros, denormals and extremes. As in the other
// families, the one freedom is which NaN comes out when two NaNs meet in an addition.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "index/hamming_scan/kernels.hpp"
#include "index/lane_scan/kernels.hpp"
#include "index/storage/lane_codes.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::index {
namespace {

// Checks that every instruction-set level of the lane scan and the Hamming scan returns the same
// candidates as the scalar level, given the same random codes, query and bound. run_scan builds
// the lane table from the query, scans the packed codes under one bound and splits the returned
// candidates into parallel distance and index lists. expect_same_as_scalar first scans at scalar
// with the everything bound, takes its bounds from those real distances, and then compares the
// level with scalar under each bound. The Hamming test follows the same pattern with byte codes
// and count bounds, and each suite skips levels the machine cannot run.
const bool lane_reported = test::report_family(lane_scan_kernels.family());
const bool hamming_reported = test::report_family(hamming_scan_kernels.family());

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ScanResult {
    std::vector<float> distances;
    std::vector<std::uint32_t> indices;
};

ScanResult run_scan(const LaneScanKernels& kernels, const LaneScan& scan, const LaneCodes& codes,
                    const std::vector<float>& q, float norm, ScanBound bound) {
    // The table is sized by lane_table_floats for this scan before build_lane_table fills it from
    // the query, so both must be given the same kernels and scan.
    std::vector<float> table(lane_table_floats(kernels, scan));
    build_lane_table(kernels, scan, q.data(), table.data());
    // Room for one candidate per code plus one spare slot; only the first n entries the scan
    // reports are read back.
    std::vector<Candidate> out(codes.size() + 1);
    const std::size_t n =
        kernels.scan(scan, LaneQuery{table.data(), norm},
                     LaneRange{codes.words().data(), codes.factors().data(), codes.size(), codes.blocks()},
                     bound, out.data());
    ScanResult result;
    for (std::size_t i = 0; i < n; ++i) {
        result.distances.push_back(out[i].distance);
        result.indices.push_back(out[i].index);
    }
    return result;
}

// `n` codes of random values, with factors as the indexes store them (vn: square roots of counts, zero
// included).
LaneCodes random_codes(std::size_t d, std::size_t bits, std::size_t factors, std::size_t n,
                       std::mt19937_64& rng) {
    LaneCodes codes(d, bits, factors);
    // All n codes exist as zeros first, and set_code then overwrites each one in place.
    codes.append_zeros(n);
    std::vector<std::uint32_t> stream(codes.words_per_code());
    std::normal_distribution<float> normal;
    for (std::size_t c = 0; c < n; ++c) {
        // Each code's stream starts from all-zero words, not from the previous code's values.
        std::fill(stream.begin(), stream.end(), 0u);
        for (std::size_t i = 0; i < d; ++i) {
            // The mask keeps each value within the code width, for example bits=3 gives mask 7 and
            // values 0 to 7.
            put_stream_value(stream.data(), i, bits, static_cast<std::uint32_t>(rng() & ((1u << bits) - 1)));
        }
        // With one factor the first factor is the square root of 0 to 3, so 0, 1, √2 or √3;
        // otherwise it is a non-negative magnitude scaled by 10, and the second factor is a signed
        // value scaled by 3.
        const float f[2] = {factors == 1 ? std::sqrt(static_cast<float>(rng() % 4))
                                         : std::fabs(normal(rng)) * 10.0f,
                            normal(rng) * 3.0f};
        codes.set_code(c, stream.data(), f);
    }
    return codes;
}

class LaneScanLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }

    void expect_same_as_scalar(const LaneScan& scan, const LaneCodes& codes, const std::vector<float>& q,
                               float norm) {
        const LaneScanKernels& level = lane_scan_kernels.at(GetParam());
        const LaneScanKernels& scalar = lane_scan_kernels.at(Isa::scalar);
        // The scalar scan under the everything bound must return every code, and its distances
        // supply the bounds tried below.
        const ScanResult all = run_scan(scalar, scan, codes, q, norm, {true, 0.0f});
        ASSERT_EQ(all.distances.size(), codes.size());
        // Bounds: everything, a middle distance, the smallest, NaN (every number passes), -inf (nothing).
        std::vector<float> sorted = all.distances;
        std::sort(sorted.begin(), sorted.end());
        // With 86 codes, middle is sorted[43]; the empty guards fall back to 0.
        const float middle = sorted.empty() ? 0.0f : sorted[sorted.size() / 2];
        const float smallest = sorted.empty() ? 0.0f : sorted.front();
        for (const ScanBound bound :
             {ScanBound{true, 0.0f}, ScanBound{false, middle}, ScanBound{false, smallest},
              ScanBound{false, kNaN}, ScanBound{false, -kInf}}) {
            const ScanResult want = run_scan(scalar, scan, codes, q, norm, bound);
            const ScanResult got = run_scan(level, scan, codes, q, norm, bound);
            // Indices must match exactly, while distances are compared bit for bit, with NaN
            // payloads allowed to differ.
            EXPECT_EQ(got.indices, want.indices) << "bound " << bound.everything << " " << bound.worst;
            EXPECT_EQ(test::first_difference(got.distances, want.distances, /*nan_may_differ=*/true), "");
        }
    }
};

TEST_P(LaneScanLevels, RaBitQCodesOfEveryWidthMatchScalar) {
    std::mt19937_64 rng(11);
    for (std::size_t d : test::tail_sizes) {
        // d=0 is skipped here, though the ternary test below still runs it.
        if (d == 0) {
            continue;
        }
        for (std::size_t bits = 1; bits <= 8; ++bits) {
            SCOPED_TRACE(testing::Message() << "d=" << d << " bits=" << bits);
            // centre is 2^(bits-1) - 0.5, so for bits=3 it is 3.5 and the weights run
            // symmetrically from -3.5 to 3.5 in steps of 1.
            const float centre = std::ldexp(1.0f, static_cast<int>(bits - 1)) + -0.5f;
            std::vector<float> weights(std::size_t{1} << bits);
            for (std::size_t v = 0; v < weights.size(); ++v) {
                weights[v] = static_cast<float>(v) - centre;
            }
            // For example, d=33 gives 80 + 1 = 81 codes.
            const std::size_t n = 16 * 5 + d % 16; // several chains, partial lane groups
            const LaneCodes codes = random_codes(d, bits, 2, n, rng);
            const LaneScan scan{d,     bits, codes.words_per_code(), 2, Finish::l2_estimate, weights.data(),
                                centre};
            // The first query holds special values at scale 2 with norm 1000, and the second is
            // Gaussian with norm 5.
            expect_same_as_scalar(scan, codes, test::floats_with_specials(d, rng, 2.0f), std::fabs(1000.0f));
            expect_same_as_scalar(scan, codes, test::gaussian_floats(d, rng), 5.0f);
        }
    }
}

TEST_P(LaneScanLevels, TernaryCodesMatchScalarForBothFinishes) {
    std::mt19937_64 rng(12);
    // Two-bit codes map value 1 to +1, value 2 to -1, and values 0 and 3 to zero.
    const float weights[4] = {0.0f, 1.0f, -1.0f, 0.0f};
    for (std::size_t d : test::tail_sizes) {
        SCOPED_TRACE(testing::Message() << "d=" << d);
        const LaneCodes codes = random_codes(d, 2, 1, 16 * 9 + d % 7, rng); // 11 fields included
        for (Finish finish : {Finish::cosine, Finish::negated_inner_product}) {
            const LaneScan scan{d, 2, codes.words_per_code(), 1, finish, weights, 0.0f};
            // The norm values include zero and NaN, to compare how each finish treats them against
            // scalar.
            for (float norm : {3.5f, 0.0f, kNaN}) {
                expect_same_as_scalar(scan, codes, test::floats_with_specials(d, rng), norm);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, LaneScanLevels, ::testing::ValuesIn(lane_scan_kernels.family().levels),
                         test::level_name);

class HammingScanLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }
};

TEST_P(HammingScanLevels, EveryWidthAndBoundMatchesScalar) {
    std::mt19937_64 rng(13);
    const auto run = [](const HammingScanKernels& kernels, const std::vector<std::uint8_t>& query,
                        const std::vector<std::uint8_t>& codes, std::size_t w, std::size_t rows,
                        CountBound bound) {
        // One spare slot beyond rows, as in run_scan; only the n reported pairs are kept, as
        // (count, row).
        std::vector<CountCandidate> out(rows + 1);
        const std::size_t n = kernels.scan(query.data(), w, codes.data(), rows, bound, out.data());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
        for (std::size_t i = 0; i < n; ++i) {
            found.emplace_back(out[i].count, out[i].row);
        }
        return found;
    };
    for (std::size_t w : test::tail_sizes) {
        if (w == 0) {
            continue;
        }
        // Row counts sit just below, at and just above 16 and 256, plus a larger count of 600.
        for (std::size_t rows : {1, 15, 16, 17, 255, 256, 257, 600}) {
            const std::vector<std::uint8_t> query = test::random_bytes(w, rng);
            const std::vector<std::uint8_t> codes = test::random_bytes(w * rows, rng);
            const auto all = run(hamming_scan_kernels.at(Isa::scalar), query, codes, w, rows, {true, 0});
            // middle is taken from the entry in the middle of scalar's returned order, which need
            // not be the median count; rows is at least 1, so all is never empty.
            const std::uint32_t middle = all[all.size() / 2].first;
            for (const CountBound bound : {CountBound{true, 0}, CountBound{false, middle},
                                           CountBound{false, 0}, CountBound{false, 0xFFFFFFFFu}}) {
                EXPECT_EQ(run(hamming_scan_kernels.at(GetParam()), query, codes, w, rows, bound),
                          run(hamming_scan_kernels.at(Isa::scalar), query, codes, w, rows, bound))
                    << "w=" << w << " rows=" << rows << " bound=" << bound.worst;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, HammingScanLevels,
                         ::testing::ValuesIn(hamming_scan_kernels.family().levels), test::level_name);

} // namespace
} // namespace vorn::index
