// The exact nearest-centroid search against the plain scan over every centroid, at every level of the
// score kernels, on data built to break a screening step: ties (duplicated centroids, midpoints),
// distances one ulp apart, data far from the origin, huge and tiny magnitudes, NaN and infinities. Then
// k-means: the same centroids at every level and thread count, its errors, empty clusters repaired
// without NaN, and an interruption.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "index/centroid_scores/kernels.hpp"
#include "index/clustering/centroid_search.hpp"
#include "index/clustering/kmeans.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::index {
namespace {

// Checks CentroidSearch and train_kmeans on seeded data. adversarial turns each SearchCase into
// centroids and query points. The search tests compare the batched nearest, and nearest_from with
// lists from neighbours, against nearest_by_scan. Each test seeds its own mt19937_64, but
// gaussian_rows and adversarial draw from the engine passed in, so within a test each case's data
// depends on the cases drawn before it. The k-means tests go through train, which fixes the seed,
// and take the scalar kernels on one thread as the expected centroids. Holding report_family's
// result in a namespace-scope constant runs the call during static initialization, before any
// test.
const bool reported = test::report_family(centroid_score_kernels.family());

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One generated scenario: nlist centroids and between 65 and 105 query points of the given
// dimension. scale and offset set the magnitude range the search has to rank correctly.
struct SearchCase {
    const char* name;
    std::size_t dimension;
    std::size_t nlist;
    float scale;  // of the Gaussian values
    float offset; // added to every value
};

// With scale 1e30, a squared coordinate difference reaches about 1e60, beyond float's maximum near
// 3.4e38. Scale 1e-41 lies below the smallest normal float (about 1.2e-38), so those values are
// subnormal or zero. The near-list test skips every case with scale above 1e10.
const SearchCase kSearchCases[] = {
    {"plain", 16, 37, 1.0f, 0.0f},           {"one list", 33, 1, 1.0f, 0.0f},
    {"tails", 129, 70, 1.0f, 0.0f},          {"dimension 1", 1, 20, 1.0f, 0.0f},
    {"far from origin", 31, 50, 1.0f, 1e4f}, {"huge", 17, 40, 1e18f, 0.0f},
    {"past the bound", 8, 40, 1e30f, 0.0f},  {"tiny", 15, 40, 1e-20f, 0.0f},
    {"subnormal", 9, 30, 1e-41f, 0.0f},      {"many lists", 32, 300, 1.0f, 0.0f},
};

// Draws n*d values row-major from the engine passed in, so each call advances it and the order of
// calls fixes every later value.
std::vector<float> gaussian_rows(std::size_t n, std::size_t d, float scale, float offset,
                                 std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> rows(n * d);
    for (float& v : rows) {
        v = normal(rng) * scale + offset;
    }
    return rows;
}

// Centroids with duplicates and near-duplicates (one ulp apart), and points that hit them: copies of
// centroids, midpoints of pairs (equal distances), values with specials.
struct Adversarial {
    std::vector<float> centroids;
    std::vector<float> points;
};

// Points are 60 Gaussian rows, then a copy and a mirror-pair midpoint for up to 20 centroids, then
// five rows with one special coordinate. For nlist 37 that is 60 + 40 + 5 = 105 points; for nlist
// 1 it is 65.
Adversarial adversarial(const SearchCase& c, std::mt19937_64& rng) {
    const std::size_t d = c.dimension;
    Adversarial data{gaussian_rows(c.nlist, d, c.scale, c.offset, rng), {}};
    // Parity picks the kind of near-duplicate: j = 4 becomes an exact copy of row 3, and j = 1
    // moves each coordinate of row 0 one ulp towards +inf.
    for (std::size_t j = 1; j < c.nlist; j += 3) { // duplicates of the one before, or one ulp away
        for (std::size_t i = 0; i < d; ++i) {
            const float before = data.centroids[(j - 1) * d + i];
            data.centroids[j * d + i] = j % 2 == 0 ? before : std::nextafter(before, kInf);
        }
    }
    data.points = gaussian_rows(60, d, c.scale, c.offset, rng);
    // Centroid j is paired with its mirror nlist-1-j, so each midpoint lies about halfway between
    // two centroids and gives equal or near-equal distances. With nlist 37 and j = 0, the pair is
    // centroids 0 and 36. The bound j+1 < nlist adds nothing when nlist is 1.
    for (std::size_t j = 0; j + 1 < c.nlist && j < 20; ++j) {
        const float* a = data.centroids.data() + j * d;
        const float* b = data.centroids.data() + (c.nlist - 1 - j) * d;
        for (std::size_t i = 0; i < d; ++i) {
            data.points.push_back(a[i]);
        }
        for (std::size_t i = 0; i < d; ++i) {
            data.points.push_back(a[i] * 0.5f + b[i] * 0.5f);
        }
    }
    // Each special replaces the coordinate at rng() % d in an otherwise Gaussian row. 3e38 is near
    // float's maximum, so its square overflows to infinity.
    for (const float special : {kNaN, kInf, -kInf, 3e38f, -0.0f}) {
        std::vector<float> p = gaussian_rows(1, d, c.scale, c.offset, rng);
        p[rng() % d] = special;
        data.points.insert(data.points.end(), p.begin(), p.end());
    }
    return data;
}

// Parameterised over each kernel level; SetUp runs the support check for that level before the
// test body.
class CentroidSearchLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }
};

// For every case, builds a search on this level's kernels and asks the batched nearest for all
// points at once. The output is point-major with k ids per point, so point p's answer sits in
// got[p*k, (p+1)*k) and is compared with a one-point scan. One Scratch serves every batched and
// scanned call across all k.
TEST_P(CentroidSearchLevels, NearestEqualsThePlainScan) {
    std::mt19937_64 rng(1);
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(c.name);
        const Adversarial data = adversarial(c, rng);
        const std::size_t d = c.dimension;
        const CentroidSearch search(data.centroids, d, centroid_score_kernels.at(GetParam()));
        const std::size_t count = data.points.size() / d;
        std::vector<const float*> rows(count);
        for (std::size_t p = 0; p < count; ++p) {
            rows[p] = data.points.data() + p * d;
        }
        CentroidSearch::Scratch scratch;
        // k covers one result, a short list and every centroid. For the one-list case all three
        // values are 1; for the plain case they are 1, 3 and 37.
        for (const std::size_t k : {std::size_t{1}, std::min<std::size_t>(3, c.nlist), c.nlist}) {
            std::vector<std::uint32_t> got(count * k);
            search.nearest(rows.data(), count, k, got.data(), scratch);
            for (std::size_t p = 0; p < count; ++p) {
                std::vector<std::uint32_t> want(k);
                search.nearest_by_scan(rows[p], k, want.data(), scratch);
                ASSERT_EQ(std::vector<std::uint32_t>(got.begin() + p * k, got.begin() + (p + 1) * k), want)
                    << "point " << p << " k " << k;
            }
        }
    }
}

// Centroid 5 holds +inf in coordinate 3. For each of 30 ordinary points, the top two ids from a
// one-point nearest must still equal the scan's.
TEST_P(CentroidSearchLevels, AnInfiniteCentroidSendsEverySearchToTheScan) {
    std::mt19937_64 rng(2);
    std::vector<float> centroids = gaussian_rows(20, 16, 1.0f, 0.0f, rng);
    centroids[5 * 16 + 3] = kInf;
    const CentroidSearch search(centroids, 16, centroid_score_kernels.at(GetParam()));
    const std::vector<float> points = gaussian_rows(30, 16, 1.0f, 0.0f, rng);
    CentroidSearch::Scratch scratch;
    for (std::size_t p = 0; p < 30; ++p) {
        const float* row = points.data() + p * 16;
        std::uint32_t got[2], want[2];
        search.nearest(&row, 1, 2, got, scratch);
        search.nearest_by_scan(row, 2, want, scratch);
        EXPECT_EQ(got[0], want[0]);
        EXPECT_EQ(got[1], want[1]);
    }
}

TEST(CentroidSearch, StartingFromANearListGivesTheSameNearest) {
    std::mt19937_64 rng(5);
    for (const SearchCase& c : kSearchCases) {
        // nlist < 2 drops the one-list case, and scale > 1e10 drops both the huge and the
        // past-the-bound cases.
        if (c.nlist < 2 || c.scale > 1e10f) { // past the bound every search scans; nothing to start from
            continue;
        }
        SCOPED_TRACE(c.name);
        const Adversarial data = adversarial(c, rng);
        const std::size_t d = c.dimension;
        const CentroidSearch search(data.centroids, d);
        CentroidSearch::Scratch scratch;
        // kept runs from one neighbour per list up to nlist-1, which lists every other centroid.
        for (const std::size_t kept : {std::size_t{1}, std::size_t{5}, c.nlist - 1}) {
            const CentroidSearch::Neighbours neighbours = search.neighbours(kept, 2, InterruptCheck());
            std::size_t settled = 0;
            for (std::size_t p = 0; p < data.points.size() / d; ++p) {
                const float* row = data.points.data() + p * d;
                std::uint32_t want = 0;
                search.nearest_by_scan(row, 1, &want, scratch);
                // Starts once from the true nearest and once from the arbitrary list p % nlist.
                // nearest_from may decline by returning false; only accepted answers are counted,
                // and each must equal the scan.
                for (const std::uint32_t near : {want, static_cast<std::uint32_t>(p % c.nlist)}) {
                    std::uint32_t got = 0;
                    if (search.nearest_from(row, near, neighbours, &got, scratch)) {
                        ++settled;
                        ASSERT_EQ(got, want) << "point " << p << " from " << near << " kept " << kept;
                    }
                }
            }
            if (kept == c.nlist - 1) {
                EXPECT_GT(settled, 0u); // with every centroid listed, finite points always settle
            }
        }
    }
}

// Point (1, 1.1) is at squared distance 0.01 from both list 1 and list 3, 2.21 from list 0 and
// 31.21 from list 2. So with k = 2 the tie comes out in list order: 1, then 3.
TEST(CentroidSearch, TiesGoToTheLowerListAndNaNDistancesLast) {
    // Lists 1 and 3 are the same point; a NaN point gets list 0 (all distances NaN).
    const std::vector<float> centroids = {0.0f, 0.0f, 1.0f, 1.0f, 5.0f, 5.0f, 1.0f, 1.0f};
    const CentroidSearch search(centroids, 2);
    CentroidSearch::Scratch scratch;
    const float near[2] = {1.0f, 1.1f};
    const float nan[2] = {kNaN, 0.0f};
    const float* rows[2] = {near, nan};
    std::uint32_t lists[4];
    search.nearest(rows, 2, 2, lists, scratch);
    EXPECT_EQ(lists[0], 1u);
    EXPECT_EQ(lists[1], 3u);
    EXPECT_EQ(lists[2], 0u);
    EXPECT_EQ(lists[3], 1u);
}

// ---- k-means

std::vector<float> train(const std::vector<float>& rows, std::size_t d, std::size_t nlist,
                         std::size_t threads, const CentroidScoreKernels& kernels,
                         KMeansOptions options = {}) {
    // Seed 99, no progress callback, and the Result dereferenced directly, so each caller passes
    // data that trains.
    return *train_kmeans(rows, rows.size() / d, d, nlist, 99, options, threads, InterruptCheck(), {},
                         kernels);
}

TEST(KMeans, SameCentroidsAtEveryLevelAndThreadCount) {
    std::mt19937_64 rng(3);
    for (const std::size_t d : {1, 17, 64}) {
        SCOPED_TRACE(testing::Message() << "d=" << d);
        // Clusters of uneven sizes, more rows than a sample of 16 per centroid takes.
        std::vector<float> rows;
        // Twelve centres with spread 4, each followed by 10 + 25c noisy rows: 10, 35, up to 285,
        // for 1770 rows in all against 20 lists.
        for (std::size_t c = 0; c < 12; ++c) {
            const std::vector<float> centre = gaussian_rows(1, d, 4.0f, 0.0f, rng);
            for (std::size_t r = 0; r < 10 + 25 * c; ++r) {
                for (std::size_t i = 0; i < d; ++i) {
                    rows.push_back(centre[i] + std::normal_distribution<float>()(rng));
                }
            }
        }
        const KMeansOptions options{8, 16};
        const std::vector<float> want =
            train(rows, d, 20, 1, centroid_score_kernels.at(Isa::scalar), options);
        // Each supported level on 1, 2 and 3 threads must reproduce the scalar one-thread
        // centroids exactly, as judged by first_difference.
        for (const Isa level : centroid_score_kernels.family().levels) {
            if (!isa_supported(level)) {
                continue;
            }
            for (const std::size_t threads : {1, 2, 3}) {
                EXPECT_EQ(test::first_difference(
                              train(rows, d, 20, threads, centroid_score_kernels.at(level), options), want),
                          "")
                    << isa_name(level) << " threads " << threads;
            }
        }
    }
}

TEST(KMeans, EmptyClustersAreSplitNeverNaN) {
    // Three distinct points repeated: most of the 10 lists start as duplicates and come out empty.
    std::vector<float> rows;
    // v = 0, 1, 2 gives rows (v, -v, 0), 20 of each. With the three zero rows added there are 63
    // rows but only three distinct points for 10 lists.
    for (std::size_t r = 0; r < 60; ++r) {
        const float v = static_cast<float>(r % 3);
        rows.insert(rows.end(), {v, -v, 0.0f});
    }
    rows.insert(rows.end(), 3 * 3, 0.0f); // zeros: a split of an all-zero centroid
    const std::vector<float> centroids = train(rows, 3, 10, 1, centroid_score_kernels.active());
    // 10 lists of dimension 3 make 30 values, each of which must be finite.
    ASSERT_EQ(centroids.size(), 30u);
    for (const float v : centroids) {
        EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(KMeans, RefusesTooFewOrNonFiniteRows) {
    const std::vector<float> rows = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    // Three rows of dimension 2 cannot fill 4 lists.
    const Result<std::vector<float>> few = train_kmeans(rows, 3, 2, 4, 1, {}, 1);
    ASSERT_FALSE(few.has_value());
    EXPECT_EQ(few.error().display(), "too few training vectors: nlist = 4 needs at least 4, got 3");
    std::vector<float> bad = rows;
    // Index 3 is row 1, column 1 of the dimension-2 rows. nlist 2 passes the count check, so the
    // finiteness check is the one that reports.
    bad[3] = kNaN;
    const Result<std::vector<float>> nan = train_kmeans(bad, 3, 2, 2, 1, {}, 1);
    ASSERT_FALSE(nan.has_value());
    EXPECT_EQ(nan.error().display(), "training vectors must be finite: row 1 holds NaN");
}

TEST(KMeans, StopsWhenInterruptedAndReportsProgress) {
    std::mt19937_64 rng(4);
    const std::vector<float> rows = gaussian_rows(2000, 8, 1.0f, 0.0f, rng);
    // The callback requires progress never to go backwards; after training, the last done must
    // equal the last total.
    std::size_t last_done = 0, last_total = 0;
    (void)*train_kmeans(rows, 2000, 8, 10, 1, {}, 2, InterruptCheck(),
                        [&](std::size_t done, std::size_t total) {
                            EXPECT_GE(done, last_done);
                            last_done = done;
                            last_total = total;
                        });
    EXPECT_EQ(last_done, last_total);
    int polls = 0;
    // Returns true from its third poll onwards. The count travels through the void* argument, so
    // the lambda captures nothing.
    const auto stop_on_third = [](void* count) { return ++*static_cast<int*>(count) >= 3; };
    EXPECT_THROW((void)train_kmeans(rows, 2000, 8, 10, 1, {}, 2, InterruptCheck(stop_on_third, &polls)),
                 Interrupted);
}

// Registers one instance per level of the kernel family, named by level_name; SetUp skips the
// levels that fail the support check.
INSTANTIATE_TEST_SUITE_P(AllLevels, CentroidSearchLevels,
                         ::testing::ValuesIn(centroid_score_kernels.family().levels), test::level_name);

} // namespace
} // namespace vorn::index
