// The partitioned RaBitQ index against the per-call functions: every stored code and factor is what a
// quantizer centred on the code's list centroid makes, every distance is that quantizer's
// approximate_l2_sqr, and a search ranks exactly the codes of the nprobe lists that the plain scan
// over every centroid names, by (distance, id): over dimensions around the lane widths, every bit count,
// duplicated rows (ties) and queries holding NaN, infinities and huge values. Then the independence of
// thread counts, empty lists, one list, the errors, and an add that stops half way.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "index/kinds/ivf_rabitq_index.hpp"
#include "index/search/top_k.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::index {
namespace {

// Infinity is the distance expected_search gives each slot past the codes it scored (with id -1),
// and also one of the special values planted in queries.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every index in these tests starts from this quantizer, varying only d and the bit count; the
// dereference expects with_config to accept every d from 1 to 129 and every bit count from 1 to 8
// used here.
rabitq::RaBitQQuantizer quantizer(std::size_t d, std::size_t bits) {
    return *rabitq::RaBitQQuantizer::with_config(d, 5 + d, rabitq::RaBitQConfig{bits, {}});
}

// Rows around a few centres, every third row a copy of the one before (ties between ids).
std::vector<float> clustered_rows(std::size_t n, std::size_t d, std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    // Four centres of d coordinates each, scaled by 3 so that rows drawn around different centres
    // lie well apart compared with their unit noise.
    std::vector<float> centres(4 * d);
    for (float& c : centres) {
        c = normal(rng) * 3.0f;
    }
    std::vector<float> rows(n * d);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < d; ++i) {
            // Row r sits around centre r % 4 unless r % 3 == 2, when it copies row r - 1 exactly
            // (r is then at least 2): rows 0 and 1 lie around centres 0 and 1, row 2 repeats row
            // 1, row 5 repeats row 4 (centre 0), so each copy ties its source in distance and the
            // ranking must break the tie by id.
            rows[r * d + i] = r % 3 == 2 ? rows[(r - 1) * d + i] : centres[(r % 4) * d + i] + normal(rng);
        }
    }
    return rows;
}

// Six queries: two Gaussian ones, an exact copy of row 0, and three Gaussian ones with one random
// coordinate replaced by NaN, positive infinity or 3e38, a finite value near the float maximum
// whose square overflows float.
std::vector<float> queries_with_specials(std::size_t d, const std::vector<float>& rows,
                                         std::mt19937_64& rng) {
    std::vector<float> queries = test::gaussian_floats(2 * d, rng);
    queries.insert(queries.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(d));
    for (const float special : {kNaN, kInf, 3e38f}) {
        std::vector<float> q = test::gaussian_floats(d, rng);
        q[rng() % d] = special;
        queries.insert(queries.end(), q.begin(), q.end());
    }
    return queries;
}

// EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
// value; a failed train is reported and the test goes on with the untrained index.
IVFRaBitQIndex trained_index(std::size_t d, std::size_t bits, std::size_t nlist,
                             const std::vector<float>& rows, std::size_t threads = 1) {
    IVFRaBitQIndex index = *IVFRaBitQIndex::create(quantizer(d, bits), nlist);
    EXPECT_TRUE(index.train(rows, rows.size() / d, threads).has_value());
    return index;
}

// A copy of the index's quantizer centred on the centroid of `list`.
rabitq::RaBitQQuantizer centred_quantizer(const IVFRaBitQIndex& index, std::size_t list) {
    rabitq::RaBitQQuantizer centred = index.quantizer();
    // Centroids are stored one after another, nlist rows of d floats, so list l's centroid starts
    // at l * d.
    const std::span<const float> c = index.centroids().subspan(list * index.dimension(), index.dimension());
    // set_centroid takes an owned vector, so the span is copied first; only the local copy of the
    // quantizer is changed.
    EXPECT_TRUE(centred.set_centroid(std::vector<float>(c.begin(), c.end())).has_value());
    return centred;
}

// The answer of a search built from the per-call functions: the codes of the nprobe lists the plain
// scan names, each estimated by a quantizer centred on its list, ranked by (distance, id).
Neighbors<float> expected_search(const IVFRaBitQIndex& index, const std::vector<float>& rows,
                                 const std::vector<float>& queries, std::size_t k, std::size_t nprobe) {
    const std::size_t d = index.dimension();
    // The list of each row by the index's own assignment; row r is taken to have id r, which holds
    // because every caller passes exactly the rows added, in the order added.
    const std::vector<std::int64_t> lists = *index.assign(rows, rows.size() / d, 1);
    const CentroidSearch centroids(index.centroids(), d);
    CentroidSearch::Scratch scratch;
    Neighbors<float> out{queries.size() / d, k, {}, {}};
    for (std::size_t q = 0; q < out.queries; ++q) {
        const std::span<const float> query = std::span(queries).subspan(q * d, d);
        std::vector<std::uint32_t> probes(nprobe);
        // The nprobe centroids nearest the query by a full scan; every caller here keeps nprobe at
        // most nlist.
        centroids.nearest_by_scan(query.data(), nprobe, probes.data(), scratch);
        std::vector<Scored<float>> scored;
        for (std::size_t r = 0; r < lists.size(); ++r) {
            // Rows whose list was not probed cannot appear in the index's answer.
            if (std::find(probes.begin(), probes.end(), lists[r]) == probes.end()) {
                continue;
            }
            const rabitq::RaBitQQuantizer centred =
                centred_quantizer(index, static_cast<std::size_t>(lists[r]));
            // Quantized afresh under its list's centroid: the code the index is expected to have
            // stored for this row.
            const rabitq::QuantizedVector record = *centred.quantize(std::span(rows).subspan(r * d, d));
            scored.push_back({*centred.approximate_l2_sqr(query, record), static_cast<std::int64_t>(r)});
        }
        // Orders by distance and then by id, so duplicated rows, whose distances tie, come out in
        // id order.
        std::sort(scored.begin(), scored.end(),
                  [](const auto& a, const auto& b) { return ranks_before(a, b); });
        // Fewer scored codes than k leave the tail as (infinity, -1): with k = n + 3 there are at
        // most n codes, so at least the last three slots of each query are padding.
        for (std::size_t j = 0; j < k; ++j) {
            out.distances.push_back(j < scored.size() ? scored[j].distance : kInf);
            out.ids.push_back(j < scored.size() ? scored[j].id : -1);
        }
    }
    return out;
}

// Ids must match exactly; distances are compared by first_difference, which yields an empty string
// when the two vectors agree.
void expect_same(const Neighbors<float>& got, const Neighbors<float>& want) {
    ASSERT_EQ(got.queries, want.queries);
    ASSERT_EQ(got.k, want.k);
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(test::first_difference(got.distances, want.distances), "");
}

TEST(IVFRaBitQIndex, EveryDistanceIsTheEstimateUnderItsListCentroid) {
    std::mt19937_64 rng(1);
    // Dimensions on either side of 16, 32 and 128, plus 1, each with every bit count from 1 to 8.
    for (const std::size_t d : {1, 15, 16, 17, 31, 32, 33, 127, 128, 129}) {
        for (std::size_t bits = 1; bits <= 8; ++bits) {
            SCOPED_TRACE(testing::Message() << "d=" << d << " bits=" << bits);
            // Row counts vary with d: d = 17 gives 40 + 3 = 43 rows, d = 33 gives 45.
            const std::size_t n = 40 + d % 7;
            const std::vector<float> rows = clustered_rows(n, d, rng);
            IVFRaBitQIndex index = trained_index(d, bits, 5, rows);
            // Added on two threads while the expected answer is built on one, so the stored codes
            // must not depend on the thread count.
            ASSERT_TRUE(index.add(rows, n, 2).has_value());
            const std::vector<float> queries = queries_with_specials(d, rows, rng);
            const std::size_t count = queries.size() / d;
            // nprobe 5 equals nlist here, so every list is read.
            for (const std::size_t nprobe : {1, 2, 5}) {
                for (const std::size_t k : {std::size_t{1}, std::size_t{7}, n + 3}) {
                    expect_same(*index.search(queries, count, k, nprobe, 1),
                                expected_search(index, rows, queries, k, nprobe));
                }
            }
        }
    }
}

TEST(IVFRaBitQIndex, StoredFactorsAreTheCentredQuantizersAndIdsRunOn) {
    std::mt19937_64 rng(2);
    const std::size_t d = 33;
    const std::vector<float> rows = clustered_rows(90, d, rng);
    IVFRaBitQIndex index = trained_index(d, 4, 6, rows);
    // Two adds on different thread counts: the second add's rows must take ids 50 to 89,
    // continuing the first.
    ASSERT_TRUE(index.add(std::span(rows).first(50 * d), 50, 1).has_value());
    ASSERT_TRUE(index.add(std::span(rows).subspan(50 * d), 40, 2).has_value());
    ASSERT_EQ(index.size(), 90u);
    const std::vector<std::int64_t> lists = *index.assign(rows, 90, 1);
    std::vector<bool> seen(90);
    for (std::size_t l = 0; l < index.nlist(); ++l) {
        const LaneCodes& codes = index.lists().codes(l);
        const std::span<const std::int64_t> ids = index.lists().ids(l);
        ASSERT_EQ(ids.size(), codes.size());
        for (std::size_t p = 0; p < ids.size(); ++p) {
            const std::size_t id = static_cast<std::size_t>(ids[p]);
            ASSERT_LT(id, 90u);
            EXPECT_EQ(lists[id], static_cast<std::int64_t>(l));
            EXPECT_TRUE(p == 0 || ids[p - 1] < ids[p]); // rows keep their order within a list
            seen[id] = true;
            const rabitq::RaBitQQuantizer centred = centred_quantizer(index, l);
            const rabitq::QuantizedVector record = *centred.quantize(std::span(rows).subspan(id * d, d));
            // Factors are stored per block of 16 codes, 16 f_add values followed by 16 f_rescale
            // values, so code p sits at lane p % 16 of block p / 16: for p = 17 f_add is at 32 + 1
            // = 33 and f_rescale at 49.
            const float* factors = codes.factors().data() + p / 16 * 2 * 16 + p % 16;
            EXPECT_TRUE(test::same_bits(factors[0], record.f_add()));
            EXPECT_TRUE(test::same_bits(factors[16], record.f_rescale()));
        }
    }
    // Every one of the 90 rows must appear in some list.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 90);
}

TEST(IVFRaBitQIndex, AllListsEqualsExhaustiveAndThreadsChangeNothing) {
    std::mt19937_64 rng(3);
    const std::size_t d = 24;
    const std::vector<float> rows = clustered_rows(600, d, rng);
    // Training on one thread and on two must give bit-identical centroids.
    const IVFRaBitQIndex one = trained_index(d, 2, 16, rows, 1);
    IVFRaBitQIndex two = trained_index(d, 2, 16, rows, 2);
    EXPECT_EQ(test::first_difference(std::vector<float>(two.centroids().begin(), two.centroids().end()),
                                     std::vector<float>(one.centroids().begin(), one.centroids().end())),
              "");
    ASSERT_TRUE(two.add(rows, 600, 2).has_value());
    const std::vector<float> queries = queries_with_specials(d, rows, rng);
    const std::size_t count = queries.size() / d;
    // nprobe 16 equals nlist, so this search must equal the exhaustive answer that expected_search
    // builds.
    const Neighbors<float> all = *two.search(queries, count, 20, 16, 1);
    expect_same(all, expected_search(two, rows, queries, 20, 16));
    expect_same(*two.search(queries, count, 20, 1000, 1), all); // nprobe past nlist reads every list
    // With only 3 of 16 lists probed, each thread count must give the one-thread answer exactly.
    for (const std::size_t threads : {2, 3, 8}) {
        expect_same(*two.search(queries, count, 20, 3, threads), *two.search(queries, count, 20, 3, 1));
    }
}

TEST(IVFRaBitQIndex, EmptyListsOneListAndShortIndexes) {
    std::mt19937_64 rng(4);
    const std::size_t d = 8;
    const std::vector<float> rows = clustered_rows(200, d, rng);
    // 50 lists, 5 rows added (one holding a NaN, one an infinity): most lists stay empty.
    IVFRaBitQIndex sparse = trained_index(d, 3, 50, rows);
    // Row 0 gets a NaN at coordinate 3 and row 1 negative infinity at coordinate 5; the add must
    // still accept them.
    std::vector<float> five(rows.begin(), rows.begin() + 5 * d);
    five[3] = kNaN;
    five[d + 5] = -kInf;
    ASSERT_TRUE(sparse.add(five, 5, 1).has_value());
    const std::vector<std::size_t> sizes = sparse.list_sizes();
    // Five rows fill at most five lists, so at least 45 of the 50 stay empty.
    EXPECT_GE(std::count(sizes.begin(), sizes.end(), 0u), 45);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 5u);
    // The queries are all 200 training rows; the expected search is built from the five added
    // rows, whose ids are 0 to 4, and k = 8 exceeds them, so every answer ends in padding.
    expect_same(*sparse.search(rows, 200, 8, 50, 1), expected_search(sparse, five, rows, 8, 50));
    // Probing 4 of 50 lists may find only empty ones, which the index must answer with padding as
    // well.
    expect_same(*sparse.search(rows, 200, 3, 4, 1), expected_search(sparse, five, rows, 3, 4));
    // One list: a flat index under one centroid.
    IVFRaBitQIndex single = trained_index(d, 1, 1, rows);
    ASSERT_TRUE(single.add(rows, 200, 1).has_value());
    expect_same(*single.search(rows, 200, 5, 1, 2), expected_search(single, rows, rows, 5, 1));
}

TEST(IVFRaBitQIndex, ErrorsLeaveTheIndexAsItWas) {
    std::mt19937_64 rng(5);
    const std::size_t d = 4;
    const std::vector<float> rows = clustered_rows(30, d, rng);
    // nlist must lie between 1 and 1048576.
    EXPECT_EQ(IVFRaBitQIndex::create(quantizer(d, 1), 0).error().display(),
              "invalid config: nlist -- must be 1-1048576");
    IVFRaBitQIndex index = *IVFRaBitQIndex::create(quantizer(d, 1), 40);
    // Add and search are both refused until the index is trained.
    EXPECT_EQ(index.add(rows, 30, 1).error().display(), "the index is not trained: call train first");
    EXPECT_EQ(index.search(rows, 30, 1, 1, 1).error().display(),
              "the index is not trained: call train first");
    // Training 40 lists needs at least 40 rows; 30 are refused, and the index stays untrained.
    EXPECT_EQ(index.train(rows, 30, 1).error().display(),
              "too few training vectors: nlist = 40 needs at least 40, got 30");
    EXPECT_FALSE(index.is_trained());
    // The count and the span must agree: 29 rows of 4 floats are 116, but the span holds 120.
    EXPECT_EQ(index.train(rows, 29, 1).error().display(), "dimension mismatch: expected 116, got 120");

    IVFRaBitQIndex trained = trained_index(d, 1, 3, rows);
    // k and nprobe of 0 are refused even on a trained index.
    EXPECT_EQ(trained.search(rows, 30, 0, 1, 1).error().display(), "invalid config: k -- must be >= 1");
    EXPECT_EQ(trained.search(rows, 30, 1, 0, 1).error().display(), "invalid config: nprobe -- must be >= 1");
    ASSERT_TRUE(trained.add(rows, 30, 1).has_value());
    EXPECT_FALSE(trained.train(rows, 30, 1).has_value()); // it holds vectors

    // An add that stops between pieces, by interrupt or by a throwing progress, leaves nothing behind.
    const std::vector<float> many = clustered_rows(20000, d, rng);
    const Neighbors<float> before = *trained.search(rows, 30, 5, 2, 1);
    int polls = 0;
    // A check that answers no on its first poll and yes on its second, counting its polls in
    // `polls`.
    const auto stop_on_second = [](void* count) { return ++*static_cast<int*>(count) >= 2; };
    EXPECT_THROW((void)trained.add(many, 20000, 2, InterruptCheck(stop_on_second, &polls)), Interrupted);
    // Progress reports done out of total; this callback throws once done passes half, here past
    // 10000 of 20000.
    const auto throw_half_way = [](std::size_t done, std::size_t total) {
        if (done > total / 2) {
            throw std::runtime_error("stop");
        }
    };
    EXPECT_THROW((void)trained.add(many, 20000, 2, InterruptCheck(), throw_half_way), std::runtime_error);
    // Neither stopped add kept any of its rows: still the original 30, with the same answers.
    EXPECT_EQ(trained.size(), 30u);
    expect_same(*trained.search(rows, 30, 5, 2, 1), before);
    const auto always = [](void*) { return true; };
    // A check that always answers yes stops the search too.
    EXPECT_THROW((void)trained.search(rows, 30, 5, 2, 1, InterruptCheck(always)), Interrupted);
    ASSERT_TRUE(trained.add(many, 20000, 2).has_value()); // and it still adds
    // 30 + 20000: only the rows of this completed add are counted.
    EXPECT_EQ(trained.size(), 20030u);
}

} // namespace
} // namespace vorn::index
