// Every ISA level of the rescale-search stages against the scalar stages, over magnitude counts that hit
// every tail. Results must be identical: the same levels and integer sums, the same candidate keys and
// the same chosen candidate. (The whole search at every level is checked against
// the priority-queue definition in rescale_search_test.cpp.)
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/rescale_kernels.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::rabitq::rescale {
namespace {

using test::tail_sizes;

const bool reported = test::report_family(rescale_kernels.family());

// Normalised Gaussian magnitudes with repeated values and zeros among them.
std::vector<float> magnitudes(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> a(n);
    float sum = 0.0f;
    for (float& x : a) {
        const auto pick = rng() % 8;
        x = std::fabs(pick == 0 ? 0.0f : pick == 1 ? 0.5f : normal(rng));
        sum = sum + x * x;
    }
    const float norm = sum > 0.0f ? std::sqrt(sum) : 1.0f;
    for (float& x : a) {
        x = x / norm;
    }
    return a;
}

// The search range and key format best_rescale_factor sets up for these magnitudes.
struct SearchSetup {
    SearchRange range;
    ScaleKeyFormat format;
};

SearchSetup search_setup(const std::vector<float>& a, std::size_t ex_bits) {
    const double fraction[] = {0.0, 0.15, 0.20, 0.52, 0.59, 0.71, 0.75, 0.77};
    const float max_a = a.empty() ? 1.0f : std::max(*std::max_element(a.begin(), a.end()), 1e-3f);
    SearchSetup s{};
    s.range.max_code = (1 << ex_bits) - 1;
    s.range.t_end = static_cast<double>(s.range.max_code + 10) / max_a;
    s.range.t_start = s.range.t_end * fraction[ex_bits];
    s.format = {std::bit_cast<std::uint64_t>(s.range.t_start * (1.0 - 0x1p-50)),
                static_cast<unsigned>(a.size() > 1 ? std::bit_width(a.size() - 1) : 0)};
    return s;
}

// The keys each level lists from the scalar start levels.
std::vector<std::uint64_t> listed(const RescaleKernels& kernels, const std::vector<float>& a,
                                  const SearchSetup& s) {
    std::vector<std::int32_t> levels(a.size());
    const StartLevels start = scalar_rescale_kernels.start_levels(a.data(), a.size(), s.range, levels.data());
    std::vector<std::uint64_t> keys(a.size() * 140 + 8);
    keys.resize(kernels.list_candidates(a.data(), levels.data(), a.size(), s.range, start.longest_run,
                                        s.format, keys.data()));
    return keys;
}

class StageLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }
    const RescaleKernels& level() const { return rescale_kernels.at(GetParam()); }
};

// The normalised magnitudes, bit for bit, and their largest element, with NaN, infinities, signed zeros
// and denormals among the components and as the norm; the element past the end stays untouched.
TEST_P(StageLevels, Magnitudes) {
    std::mt19937_64 rng(2);
    for (std::size_t n : tail_sizes) {
        const std::vector<float> r = test::floats_with_specials(n, rng);
        for (const float norm : {1.0f, 3.75f, 1e-30f, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " norm " << norm);
            std::vector<float> want(n + 1, -7.0f), got(n + 1, -7.0f);
            const float want_largest = scalar_rescale_kernels.magnitudes(r.data(), n, norm, want.data());
            const float got_largest = level().magnitudes(r.data(), n, norm, got.data());
            EXPECT_EQ(test::first_difference(got, want), "");
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got_largest), std::bit_cast<std::uint32_t>(want_largest));
        }
    }
}

// Start levels, their integer sums and the smallest positive magnitude are exact at every level; the
// grid product, summed out of order at the vector levels, agrees because these sums are exact.
TEST_P(StageLevels, StartLevels) {
    std::mt19937_64 rng(3);
    for (std::size_t n : tail_sizes) {
        for (std::size_t ex_bits : {1u, 3u, 7u}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " ex_bits " << ex_bits);
            const std::vector<float> a = magnitudes(n, rng);
            const SearchSetup s = search_setup(a, ex_bits);
            std::vector<std::int32_t> want_levels(n + 1, -7), got_levels(n + 1, -7);
            const StartLevels want =
                scalar_rescale_kernels.start_levels(a.data(), n, s.range, want_levels.data());
            const StartLevels got = level().start_levels(a.data(), n, s.range, got_levels.data());
            EXPECT_EQ(got_levels, want_levels); // the guard element past the end untouched
            EXPECT_EQ(got.level_products, want.level_products);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.grid_dot),
                      std::bit_cast<std::uint64_t>(want.grid_dot));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got.min_positive),
                      std::bit_cast<std::uint32_t>(want.min_positive));
            EXPECT_TRUE(got.plain);
            EXPECT_EQ(got.longest_run, want.longest_run);
            EXPECT_NEAR(got.magnitude_sum, want.magnitude_sum, 1e-12);
            EXPECT_NEAR(got.magnitude_sq_sum, want.magnitude_sq_sum, 1e-12);
        }
    }
    // A negative, infinite or NaN magnitude anywhere, the tail included, is reported.
    for (const float odd :
         {-0.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        for (std::size_t n : {1u, 9u, 17u}) {
            std::vector<float> a(n, 0.25f);
            a[n - 1] = odd;
            std::vector<std::int32_t> levels(n);
            EXPECT_FALSE(level().start_levels(a.data(), n, SearchRange{3.0, 20.0, 7}, levels.data()).plain)
                << odd << " n " << n;
        }
    }
}

// The same candidates (the order of the listing is free), and nothing written past count + 8.
TEST_P(StageLevels, ListCandidates) {
    std::mt19937_64 rng(4);
    for (std::size_t n : tail_sizes) {
        for (std::size_t ex_bits = 1; ex_bits <= 7; ++ex_bits) {
            SCOPED_TRACE(testing::Message() << "n " << n << " ex_bits " << ex_bits);
            const std::vector<float> a = magnitudes(n, rng);
            const SearchSetup s = search_setup(a, ex_bits);
            std::vector<std::uint64_t> want = listed(scalar_rescale_kernels, a, s);
            std::vector<std::uint64_t> got = listed(level(), a, s);
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
        }
    }
}

// The same running sums and largest size, nothing written past the end.
TEST_P(StageLevels, BucketEnds) {
    std::mt19937_64 rng(8);
    for (std::size_t buckets : tail_sizes) {
        SCOPED_TRACE(buckets);
        std::vector<std::uint32_t> counts(buckets + 1, 7);
        for (std::size_t b = 0; b < buckets; ++b) {
            counts[b] = static_cast<std::uint32_t>(rng() % 5 == 0 ? rng() % 9 : rng() % 3);
        }
        std::vector<std::uint32_t> want = counts;
        std::vector<std::uint32_t> got = counts;
        EXPECT_EQ(level().bucket_ends(got.data(), buckets),
                  scalar_rescale_kernels.bucket_ends(want.data(), buckets));
        EXPECT_EQ(got, want);
    }
}

// The same extended codes at every scale, including negative, huge and NaN ones (a fixed rescale
// factor can be anything), and for NaN magnitudes and signed zeros; nothing written past the end.
TEST_P(StageLevels, ExtendedCodes) {
    std::mt19937_64 rng(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t n : tail_sizes) {
        std::vector<float> a = magnitudes(n, rng);
        std::vector<float> r(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto pick = rng() % 6;
            r[i] = pick == 0 ? -0.0f : pick == 1 ? 0.0f : pick < 4 ? -a[i] : a[i];
        }
        if (n > 3) {
            a[n - 2] = std::numeric_limits<float>::quiet_NaN();
            r[n - 3] = std::numeric_limits<float>::quiet_NaN();
        }
        for (std::size_t ex_bits : {1u, 3u, 7u}) {
            const std::int32_t max_code = (1 << ex_bits) - 1;
            for (const double t : {0.0, 3.5, 17.0 * (1 + static_cast<double>(ex_bits)), 1e12, -4.0, nan}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " ex_bits " << ex_bits << " t " << t);
                std::vector<std::uint16_t> want(n + 1, 0xBEEF), got(n + 1, 0xBEEF);
                scalar_rescale_kernels.extended_codes(a.data(), r.data(), n, t, max_code, want.data());
                level().extended_codes(a.data(), r.data(), n, t, max_code, got.data());
                EXPECT_EQ(got, want);
            }
        }
    }
}

// The evaluation picks the same candidate at every level, whatever the window, from candidates put in
// order but for shuffles among neighbours at most `window` apart (like keys sharing a bucket): the
// scalar evaluation of the sorted candidates decides.
TEST_P(StageLevels, BestKey) {
    std::mt19937_64 rng(6);
    for (std::size_t n : tail_sizes) {
        for (std::size_t ex_bits = 1; ex_bits <= 7; ++ex_bits) {
            const std::vector<float> a = magnitudes(n, rng);
            const SearchSetup s = search_setup(a, ex_bits);
            std::vector<std::int32_t> levels(n);
            const StartLevels start =
                scalar_rescale_kernels.start_levels(a.data(), n, s.range, levels.data());
            std::vector<std::uint64_t> sorted = listed(scalar_rescale_kernels, a, s);
            std::sort(sorted.begin(), sorted.end());
            const std::size_t count = sorted.size();
            const double den = static_cast<double>(n) * 0.25 + static_cast<double>(start.level_products);
            std::vector<double> workspace(3 * (count + 2 * kSentinels));
            auto evaluate = [&](const RescaleKernels& kernels, const std::vector<std::uint64_t>& keys,
                                unsigned window) {
                std::vector<std::uint64_t> padded(count + 2 * kSentinels, kNoKey);
                std::fill(padded.begin(), padded.begin() + kSentinels, 0);
                std::copy(keys.begin(), keys.end(), padded.begin() + kSentinels);
                std::vector<float> payload(count + 2 * kSentinels, -1.0f);
                for (std::size_t k = 0; k < count; ++k) {
                    payload[kSentinels + k] = a[key_index(keys[k], s.format)];
                }
                return kernels.best_key(padded.data() + kSentinels, payload.data() + kSentinels, count,
                                        window, s.format, start.grid_dot, den, workspace.data());
            };
            const std::uint64_t want = evaluate(scalar_rescale_kernels, sorted, 0);
            if (count > 0) {
                EXPECT_NE(want, kNoKey);
            }
            for (unsigned window = 0; window <= kMaxBucketWindow; ++window) {
                SCOPED_TRACE(testing::Message()
                             << "n " << n << " ex_bits " << ex_bits << " window " << window);
                std::vector<std::uint64_t> shuffled = sorted;
                for (std::size_t first = 0; first < count; first += window + 1) {
                    const auto group = shuffled.begin() + static_cast<std::ptrdiff_t>(first);
                    std::shuffle(
                        group,
                        group + static_cast<std::ptrdiff_t>(std::min<std::size_t>(window + 1, count - first)),
                        rng);
                }
                EXPECT_EQ(evaluate(level(), shuffled, window), want);
            }
        }
    }
}

// Every length of the last partial vector at 4, 8 and 16 lanes, alone and after whole vectors (the tail
// sizes above end their vectors with 1, 3 or 7 lanes only): every stage that loads or stores per
// element agrees with the scalar one and writes nothing past the end.
TEST_P(StageLevels, EveryTailLength) {
    std::mt19937_64 rng(12);
    for (std::size_t n = 1; n <= 32; ++n) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const std::vector<float> a = magnitudes(n, rng);
        std::vector<float> r(n);
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = rng() % 2 == 0 ? -a[i] : a[i];
        }

        std::vector<float> want_a(n + 1, -7.0f), got_a(n + 1, -7.0f);
        const float want_largest = scalar_rescale_kernels.magnitudes(r.data(), n, 0.75f, want_a.data());
        EXPECT_EQ(std::bit_cast<std::uint32_t>(level().magnitudes(r.data(), n, 0.75f, got_a.data())),
                  std::bit_cast<std::uint32_t>(want_largest));
        EXPECT_EQ(test::first_difference(got_a, want_a), "");

        const SearchSetup s = search_setup(a, 3);
        std::vector<std::int32_t> want_levels(n + 1, -7), got_levels(n + 1, -7);
        const StartLevels want =
            scalar_rescale_kernels.start_levels(a.data(), n, s.range, want_levels.data());
        const StartLevels got = level().start_levels(a.data(), n, s.range, got_levels.data());
        EXPECT_EQ(got_levels, want_levels);
        EXPECT_EQ(got.level_products, want.level_products);
        EXPECT_EQ(got.longest_run, want.longest_run);
        std::vector<std::uint64_t> want_keys = listed(scalar_rescale_kernels, a, s);
        std::vector<std::uint64_t> got_keys = listed(level(), a, s);
        std::sort(want_keys.begin(), want_keys.end());
        std::sort(got_keys.begin(), got_keys.end());
        EXPECT_EQ(got_keys, want_keys);

        std::vector<std::uint32_t> want_ends(n + 1, 7), got_ends(n + 1, 7);
        for (std::size_t b = 0; b < n; ++b) {
            want_ends[b] = got_ends[b] = static_cast<std::uint32_t>(rng() % 4);
        }
        EXPECT_EQ(level().bucket_ends(got_ends.data(), n),
                  scalar_rescale_kernels.bucket_ends(want_ends.data(), n));
        EXPECT_EQ(got_ends, want_ends);

        std::vector<std::uint16_t> want_codes(n + 1, 0xBEEF), got_codes(n + 1, 0xBEEF);
        scalar_rescale_kernels.extended_codes(a.data(), r.data(), n, s.range.t_start, 7, want_codes.data());
        level().extended_codes(a.data(), r.data(), n, s.range.t_start, 7, got_codes.data());
        EXPECT_EQ(got_codes, want_codes);
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, StageLevels, ::testing::ValuesIn(rescale_kernels.family().levels),
                         test::level_name);

} // namespace
} // namespace vorn::rabitq::rescale
