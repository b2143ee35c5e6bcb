// The three indexes against the per-call functions: every distance bit for bit what
// RaBitQQuantizer::approximate_l2_sqr, ternary::asymmetric_cosine_distance / asymmetric_inner_product and
// simd_ops' Hamming count give for the stored record, ranked by (distance, id) with NaN last, over
// dimensions that hit every tail of the 32-dimension groups and the 16-code blocks, every RaBitQ bit
// count, duplicate vectors (ties broken by id) and queries holding NaN, infinities and signed zeros.
// Then the edges of k, the independence from the thread count, add_records against add, and indexes
// built over borrowed arrays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "index/kinds/binary_index.hpp"
#include "index/kinds/rabitq_index.hpp"
#include "index/kinds/ternary_index.hpp"
#include "index/search/top_k.hpp"
#include "simd_ops/hamming_kernels.hpp"
#include "support/kernel_cases.hpp"
#include "ternary/kernels.hpp"

namespace vorn::index {
namespace {

// Each test builds an index and recomputes the expected answer independently: it calls the
// per-record function on separately quantized records, then ranks with rank. Ids are compared
// exactly, and distances through first_difference. rank sorts with ranks_before, so the expected
// order of ties and NaN comes from that comparison. Inputs come from rows_with_copies, which
// plants duplicate rows, and special_queries, which adds extreme queries; each test seeds its own
// engine. kDimensions takes 8, 16, 32, 64 and 128 with their neighbours on both sides. The later
// tests cover refused arguments, thread independence and borrowed storage.
constexpr std::size_t kDimensions[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The expected answer from one distance per stored code: the k best by (distance, id) (descending:
// largest first), padded with id -1 and the worst distance.
template <class Distance>
Neighbors<Distance> rank(const std::vector<std::vector<Distance>>& distances, std::size_t k, bool descending,
                         Distance padding) {
    // The result is flattened query-major: queries and k, then k distances and k ids for each
    // query in turn.
    Neighbors<Distance> out{distances.size(), k, {}, {}};
    for (const std::vector<Distance>& row : distances) {
        std::vector<Scored<Distance>> scored;
        for (std::size_t id = 0; id < row.size(); ++id) {
            Distance key = row[id];
            // For float distances, a descending ranking negates the key so that the ascending
            // ranks_before order puts the largest first. The distance stored is read back from
            // row, so it keeps its sign. Unsigned Hamming counts are never negated.
            if constexpr (std::is_same_v<Distance, float>) {
                key = descending ? -key : key;
            }
            scored.push_back({key, static_cast<std::int64_t>(id)});
        }
        // Ids are distinct within a row, so ties in distance are settled by id and the result does
        // not depend on std::sort being unstable.
        std::sort(scored.begin(), scored.end(),
                  [](const auto& a, const auto& b) { return ranks_before(a, b); });
        // Slots past the number of stored records get id -1 and the padding distance. For 5
        // records and k = 7, slots 5 and 6 are padded.
        for (std::size_t j = 0; j < k; ++j) {
            if (j < scored.size()) {
                out.distances.push_back(row[static_cast<std::size_t>(scored[j].id)]);
                out.ids.push_back(scored[j].id);
            } else {
                out.distances.push_back(padding);
                out.ids.push_back(-1);
            }
        }
    }
    return out;
}

// queries and k are asserted first because comparing ids and distances only means something when
// both results have the same shape. The flag is passed to first_difference, and only the ternary
// test sets it.
void expect_same(const Neighbors<float>& got, const Neighbors<float>& want, bool nan_may_differ = false) {
    ASSERT_EQ(got.queries, want.queries);
    ASSERT_EQ(got.k, want.k);
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(test::first_difference(got.distances, want.distances, nan_may_differ), "");
}

// Rows of Gaussian values where every row appears `copies` times in a row (ties between neighbouring
// ids), scaled by `scale`.
std::vector<float> rows_with_copies(std::size_t n, std::size_t d, std::size_t copies, std::mt19937_64& rng,
                                    float scale = 1.0f) {
    // A row r with r % copies == 0 draws fresh values; every other row copies the row before it.
    // With copies 3, rows 0 to 2 are equal, rows 3 to 5 are equal, and so on; copies 1 makes every
    // row fresh. Only fresh rows draw from the engine.
    std::vector<float> rows(n * d);
    std::normal_distribution<float> normal;
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < d; ++i) {
            rows[r * d + i] = r % copies == 0 ? normal(rng) * scale : rows[(r - 1) * d + i];
        }
    }
    return rows;
}

// Queries: plain, all -0.0, one NaN, one +inf, one huge value (overflowing sums), and one that copies a
// stored row (many estimates near 0).
std::vector<float> special_queries(std::size_t d, const std::vector<float>& rows, std::mt19937_64& rng) {
    // Builds six queries, 6*d floats in all: one Gaussian, one all -0.0, three Gaussian rows with
    // NaN, +inf or 3e38 at rng() % d, and a copy of stored row 0.
    std::vector<float> queries = test::gaussian_floats(d, rng);
    queries.insert(queries.end(), d, -0.0f);
    for (float special : {kNaN, kInf, 3e38f}) {
        std::vector<float> q = test::gaussian_floats(d, rng);
        q[rng() % d] = special;
        queries.insert(queries.end(), q.begin(), q.end());
    }
    queries.insert(queries.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(d));
    return queries;
}

// A failed fit is recorded as a test failure, but the quantizer is still returned and the caller
// goes on with it.
rabitq::RaBitQQuantizer fitted_quantizer(std::size_t d, std::size_t bits, const std::vector<float>& rows) {
    rabitq::RaBitQQuantizer q =
        *rabitq::RaBitQQuantizer::with_config(d, 7 + d, rabitq::RaBitQConfig{bits, {}});
    EXPECT_TRUE(q.fit(rows, rows.size() / d).has_value());
    return q;
}

// ---- RaBitQ

TEST(RaBitQIndex, EveryDistanceIsTheQuantizersEstimate) {
    // For each dimension and each bit count from 1 to 8, every record is quantized again on its
    // own and scored with approximate_l2_sqr. The index is filled on 2 threads and searched on 1,
    // and must return those exact values ranked ascending with +inf padding.
    std::mt19937_64 rng(1);
    for (std::size_t d : kDimensions) {
        for (std::size_t bits = 1; bits <= 8; ++bits) {
            SCOPED_TRACE(testing::Message() << "d=" << d << " bits=" << bits);
            // d = 1 gives 53 records, three blocks of 16 and 5 over; d = 7 gives 69, four blocks
            // and 5 over.
            const std::size_t n = 16 * (d % 5) + 37; // partial last blocks
            const std::vector<float> rows = rows_with_copies(n, d, 3, rng);
            const rabitq::RaBitQQuantizer quantizer = fitted_quantizer(d, bits, rows);
            RaBitQIndex index(quantizer);
            ASSERT_TRUE(index.add(rows, n, 2).has_value());
            ASSERT_EQ(index.size(), n);
            std::vector<rabitq::QuantizedVector> records;
            for (std::size_t r = 0; r < n; ++r) {
                records.push_back(*quantizer.quantize(std::span(rows).subspan(r * d, d)));
            }
            const std::vector<float> queries = special_queries(d, rows, rng);
            const std::size_t count = queries.size() / d;
            std::vector<std::vector<float>> distances(count);
            for (std::size_t q = 0; q < count; ++q) {
                for (const rabitq::QuantizedVector& record : records) {
                    distances[q].push_back(
                        *quantizer.approximate_l2_sqr(std::span(queries).subspan(q * d, d), record));
                }
            }
            // k = n asks for every record, so the whole ranking is compared, ties and NaN
            // included.
            for (std::size_t k : {std::size_t{1}, std::size_t{10}, n}) {
                expect_same(*index.search(queries, count, k, 1), rank(distances, k, false, kInf));
            }
        }
    }
}

TEST(RaBitQIndex, AddRecordsEqualsAddAndRefusesForeignRecords) {
    std::mt19937_64 rng(2);
    // The same 40 fresh rows of dimension 45 are stored once by add on 3 threads and once by
    // add_records from separately quantized views. Code words must be equal, and factors equal bit
    // for bit, which also matches NaN and -0.0.
    for (std::size_t bits : {1, 3, 8}) {
        const std::size_t d = 45;
        const std::vector<float> rows = rows_with_copies(40, d, 1, rng);
        const rabitq::RaBitQQuantizer quantizer = fitted_quantizer(d, bits, rows);
        RaBitQIndex added(quantizer);
        ASSERT_TRUE(added.add(rows, 40, 3).has_value());
        std::vector<rabitq::QuantizedVector> records;
        for (std::size_t r = 0; r < 40; ++r) {
            records.push_back(*quantizer.quantize(std::span(rows).subspan(r * d, d)));
        }
        RaBitQIndex from_records(quantizer);
        const std::vector<rabitq::QuantizedVectorView> views(records.begin(), records.end());
        ASSERT_TRUE(from_records.add_records(views).has_value());
        EXPECT_TRUE(std::ranges::equal(added.code_words(), from_records.code_words()));
        EXPECT_TRUE(std::ranges::equal(added.factors(), from_records.factors(),
                                       [](float a, float b) { return test::same_bits(a, b); }));

        // A record of another dimension or bit count is refused, and nothing of the batch is appended.
        const rabitq::RaBitQQuantizer other_d =
            fitted_quantizer(d + 1, bits, rows_with_copies(3, d + 1, 1, rng));
        // bits % 8 + 1 always differs from bits: 1 becomes 2, 3 becomes 4 and 8 becomes 1.
        const rabitq::RaBitQQuantizer other_bits = fitted_quantizer(d, bits % 8 + 1, rows);
        const rabitq::QuantizedVector wrong_d = *other_d.quantize(std::vector<float>(d + 1, 1.0f));
        const rabitq::QuantizedVector wrong_bits = *other_bits.quantize(std::vector<float>(d, 1.0f));
        // Each mixed batch starts with a valid record, so the size check after both refusals shows
        // the valid one was not kept either.
        const rabitq::QuantizedVectorView mixed_d[] = {records[0], wrong_d};
        const rabitq::QuantizedVectorView mixed_bits[] = {records[0], wrong_bits};
        EXPECT_EQ(from_records.add_records(mixed_d).error().display(),
                  "dimension mismatch: expected 45, got 46");
        EXPECT_EQ(from_records.add_records(mixed_bits).error().display(),
                  "total_bits mismatch: expected " + std::to_string(bits) + ", got " +
                      std::to_string(bits % 8 + 1));
        EXPECT_EQ(from_records.size(), 40u);
    }
}

// ---- Ternary

TEST(TernaryIndex, EveryDistanceIsTheTernaryKernels) {
    // Each record is quantized on its own and scored with the ternary function for the metric.
    // Inner product ranks descending and pads with -inf; cosine ranks ascending and pads with
    // +inf.
    std::mt19937_64 rng(3);
    for (std::size_t d : kDimensions) {
        SCOPED_TRACE(testing::Message() << "d=" << d);
        // d = 1 gives 37 records and d = 8 gives 53.
        const std::size_t n = 16 * (d % 3) + 21;
        // normalize=false with wide thresholds: many all-zero records (norm 0) besides duplicates.
        const std::vector<float> rows = rows_with_copies(n, d, 2, rng, 0.6f);
        const ternary::TernaryQuantizer quantizer(d, 0.4f, -0.4f, false);
        std::vector<ternary::TernaryVector> records;
        for (std::size_t r = 0; r < n; ++r) {
            records.push_back(*quantizer.quantize(std::span(rows).subspan(r * d, d)));
        }
        std::vector<float> queries = special_queries(d, rows, rng);
        queries.insert(queries.end(), d, 0.0f); // a zero query: every cosine distance is 1
        const std::size_t count = queries.size() / d;
        for (TernaryMetric metric : {TernaryMetric::cosine, TernaryMetric::inner_product}) {
            TernaryIndex index(quantizer, metric);
            ASSERT_TRUE(index.add(rows, n, 2).has_value());
            std::vector<std::vector<float>> distances(count);
            for (std::size_t q = 0; q < count; ++q) {
                const std::span<const float> query = std::span(queries).subspan(q * d, d);
                for (const ternary::TernaryVector& record : records) {
                    distances[q].push_back(metric == TernaryMetric::cosine
                                               ? ternary::asymmetric_cosine_distance(query, record)
                                               : ternary::asymmetric_inner_product(query, record));
                }
            }
            const bool descending = metric == TernaryMetric::inner_product;
            // k = n + 3 makes the last three slots of every query padding.
            for (std::size_t k : {std::size_t{1}, std::size_t{7}, n + 3}) {
                expect_same(*index.search(queries, count, k, 1),
                            rank(distances, k, descending, descending ? -kInf : kInf),
                            /*nan_may_differ=*/true);
            }
        }
    }
}

TEST(TernaryIndex, AddRecordsEqualsAddAndDimensionZeroWorks) {
    std::mt19937_64 rng(4);
    const std::size_t d = 50;
    const std::vector<float> rows = rows_with_copies(30, d, 1, rng);
    const ternary::TernaryQuantizer quantizer(d);
    // The same 30 rows are stored by add and by add_records from pointers to separately quantized
    // records. Here factors are compared with ==, not bit for bit.
    TernaryIndex added(quantizer, TernaryMetric::cosine);
    ASSERT_TRUE(added.add(rows, 30, 2).has_value());
    std::vector<ternary::TernaryVector> records;
    std::vector<const ternary::TernaryVector*> pointers;
    for (std::size_t r = 0; r < 30; ++r) {
        records.push_back(*quantizer.quantize(std::span(rows).subspan(r * d, d)));
    }
    for (const auto& record : records) {
        pointers.push_back(&record);
    }
    TernaryIndex from_records(quantizer, TernaryMetric::cosine);
    ASSERT_TRUE(from_records.add_records(pointers).has_value());
    EXPECT_TRUE(std::ranges::equal(added.code_words(), from_records.code_words()));
    EXPECT_TRUE(std::ranges::equal(added.factors(), from_records.factors()));
    // A record of dimension 51 following a valid one is refused, and the size stays 30.
    const ternary::TernaryVector other =
        *ternary::TernaryQuantizer(d + 1).quantize(std::vector<float>(d + 1, 1.0f));
    const ternary::TernaryVector* mixed[] = {&records[0], &other};
    EXPECT_EQ(from_records.add_records(mixed).error().display(), "dimension mismatch: expected 50, got 51");
    EXPECT_EQ(from_records.size(), 30u);

    // Dimension 0: every record is empty, every query too; cosine distances are 1 and inner products 0.
    for (TernaryMetric metric : {TernaryMetric::cosine, TernaryMetric::inner_product}) {
        // Three empty records and two empty queries with k = 2. Every distance is equal, so each
        // query's ids come out in id order, 0 then 1.
        TernaryIndex empty_codes(ternary::TernaryQuantizer(0), metric);
        ASSERT_TRUE(empty_codes.add({}, 3, 1).has_value());
        const Neighbors<float> got = *empty_codes.search({}, 2, 2, 1);
        const float expected = metric == TernaryMetric::cosine ? 1.0f : 0.0f;
        EXPECT_EQ(got.ids, (std::vector<std::int64_t>{0, 1, 0, 1}));
        EXPECT_EQ(got.distances, std::vector<float>(4, expected));
    }
}

// ---- Binary

TEST(BinaryIndex, EveryDistanceIsTheHammingCount) {
    std::mt19937_64 rng(5);
    // nbits sits around byte and 64-bit boundaries, plus a long code of 1000 bits.
    for (std::size_t nbits : {1, 7, 8, 9, 63, 64, 65, 128, 129, 256, 1000}) {
        SCOPED_TRACE(nbits);
        BinaryIndex index = *BinaryIndex::create(nbits);
        const std::size_t w = index.code_bytes();
        const std::size_t n = 300;
        // Few distinct codes: many equal counts.
        std::vector<std::uint8_t> codes = test::random_bytes(n * w, rng);
        // Row r becomes a copy of row r % 17, leaving 17 distinct codes. Since 300 = 17*17 + 11,
        // codes 0 to 10 appear 18 times and codes 11 to 16 appear 17 times, so equal counts are
        // settled by id.
        for (std::size_t r = 0; r < n; ++r) {
            std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(r % 17 * w), w,
                        codes.begin() + static_cast<std::ptrdiff_t>(r * w));
        }
        ASSERT_TRUE(index.add(codes, n).has_value());
        const std::size_t count = 3;
        const std::vector<std::uint8_t> queries = test::random_bytes(count * w, rng);
        std::vector<std::vector<std::uint32_t>> distances(count);
        for (std::size_t q = 0; q < count; ++q) {
            for (std::size_t r = 0; r < n; ++r) {
                distances[q].push_back(
                    static_cast<std::uint32_t>(simd_ops::hamming_scalar(&queries[q * w], &codes[r * w], w)));
            }
        }
        // k = n + 2 pads two slots per query with -1 and INT32_MAX. The unsigned reference is
        // compared after a cast to the index's int32 distances.
        for (std::size_t k : {std::size_t{1}, std::size_t{10}, n, n + 2}) {
            const Neighbors<std::int32_t> got = *index.search(queries, count, k, 1);
            const Neighbors<std::uint32_t> want = rank<std::uint32_t>(distances, k, false, INT32_MAX);
            EXPECT_EQ(got.ids, want.ids);
            EXPECT_TRUE(
                std::ranges::equal(got.distances, want.distances, [](std::int32_t a, std::uint32_t b) {
                    return a == static_cast<std::int32_t>(b);
                }));
        }
    }
}

// nbits 12 takes 2 bytes per code, as the errors show: 3 codes need 6 bytes and 1 query needs 2.
// The upper bound 2147483640 is INT32_MAX - 7, the largest multiple of 8 within int32.
TEST(BinaryIndex, RefusesBadSizesAndPadsWhenEmpty) {
    EXPECT_EQ(BinaryIndex::create(0).error().display(), "invalid config: nbits -- must be > 0");
    EXPECT_EQ(BinaryIndex::create(2147483641).error().display(),
              "invalid config: nbits -- must be <= 2147483640");
    BinaryIndex index = *BinaryIndex::create(12);
    // An empty index pads every slot: 2 queries with k = 2 give four ids of -1 and four INT32_MAX
    // distances.
    const Neighbors<std::int32_t> empty = *index.search(std::vector<std::uint8_t>(4), 2, 2, 2);
    EXPECT_EQ(empty.ids, std::vector<std::int64_t>(4, -1));
    EXPECT_EQ(empty.distances, std::vector<std::int32_t>(4, INT32_MAX));
    EXPECT_EQ(index.add(std::vector<std::uint8_t>(5), 3).error().display(),
              "dimension mismatch: expected 6, got 5");
    // The refused add leaves the index empty.
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.search(std::vector<std::uint8_t>(3), 1, 1, 1).error().display(),
              "dimension mismatch: expected 2, got 3");
    EXPECT_EQ(index.search(std::vector<std::uint8_t>(2), 1, 0, 1).error().display(),
              "invalid config: k -- must be >= 1");
}

// ---- Shared edges

TEST(Indexes, EmptyIndexPadsAndBadArgumentsAreRefused) {
    const rabitq::RaBitQQuantizer quantizer =
        *rabitq::RaBitQQuantizer::with_config(4, 1, rabitq::RaBitQConfig{});
    RaBitQIndex index(quantizer);
    // queries holds 8 floats, two queries of dimension 4. Three queries would need 12 floats, so
    // both search and add for 3 are refused. Two queries with k = 3 on the empty index give six
    // padded slots at +inf.
    const std::vector<float> queries(8, 1.0f);
    const Neighbors<float> got = *index.search(queries, 2, 3, 2);
    EXPECT_EQ(got.ids, std::vector<std::int64_t>(6, -1));
    EXPECT_EQ(got.distances, std::vector<float>(6, kInf));
    EXPECT_EQ(index.search(queries, 2, 0, 1).error().display(), "invalid config: k -- must be >= 1");
    EXPECT_EQ(index.search(queries, 3, 1, 1).error().display(), "dimension mismatch: expected 12, got 8");
    EXPECT_EQ(index.add(queries, 3, 1).error().display(), "dimension mismatch: expected 12, got 8");
    EXPECT_EQ(index.size(), 0u);
    // Zero queries yield an empty result rather than an error.
    EXPECT_EQ(index.search({}, 0, 5, 1)->distances.size(), 0u);

    TernaryIndex ternary_index(ternary::TernaryQuantizer(4), TernaryMetric::inner_product);
    const Neighbors<float> ip = *ternary_index.search(queries, 2, 1, 1);
    EXPECT_EQ(ip.ids, std::vector<std::int64_t>(2, -1));
    // The empty inner-product index pads with -inf, the worst value when ranking largest first.
    EXPECT_EQ(ip.distances, std::vector<float>(2, -kInf));
    // One row of dimension 4 given 8 floats is refused: the size must match exactly, not merely
    // suffice.
    EXPECT_EQ(ternary_index.add(queries, 1, 1).error().display(), "dimension mismatch: expected 4, got 8");
}

// Both ways of sharing work (by queries, by runs of codes) give the one-thread answer.
TEST(Indexes, ThreadCountNeverChangesTheAnswer) {
    std::mt19937_64 rng(6);
    const std::size_t d = 33;
    const std::size_t n = 5000;
    // 5000 rows of dimension 33, in runs of 4 duplicates, feed all three indexes.
    const std::vector<float> rows = rows_with_copies(n, d, 4, rng);
    RaBitQIndex rabitq_index(fitted_quantizer(d, 3, rows));
    TernaryIndex ternary_index(ternary::TernaryQuantizer(d), TernaryMetric::cosine);
    BinaryIndex binary_index = *BinaryIndex::create(d * 8);
    ASSERT_TRUE(rabitq_index.add(rows, n, 3).has_value());
    ASSERT_TRUE(ternary_index.add(rows, n, 7).has_value());
    std::vector<std::uint8_t> codes(n * d);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Each float becomes a byte of 0x0f or 0xf0 by its sign, giving 33 bytes per code for d*8
        // = 264 bits.
        codes[i] = static_cast<std::uint8_t>(rows[i] > 0.0f ? 0x0f : 0xf0);
    }
    ASSERT_TRUE(binary_index.add(codes, n).has_value());
    for (std::size_t count : {1, 2, 3, 8}) {
        const std::vector<float> queries = rows_with_copies(count, d, 1, rng);
        // The binary queries are the first stored codes, so each has at least four exact matches
        // at distance 0 from its run of duplicates.
        const std::vector<std::uint8_t> code_queries(codes.begin(),
                                                     codes.begin() + static_cast<std::ptrdiff_t>(count * d));
        // The one-thread results with k = 25 are the reference for 2, 3 and 7 threads.
        const Neighbors<float> rabitq_one = *rabitq_index.search(queries, count, 25, 1);
        const Neighbors<float> ternary_one = *ternary_index.search(queries, count, 25, 1);
        const Neighbors<std::int32_t> binary_one = *binary_index.search(code_queries, count, 25, 1);
        for (std::size_t threads : {2, 3, 7}) {
            SCOPED_TRACE(testing::Message() << "count=" << count << " threads=" << threads);
            expect_same(*rabitq_index.search(queries, count, 25, threads), rabitq_one);
            expect_same(*ternary_index.search(queries, count, 25, threads), ternary_one);
            const Neighbors<std::int32_t> binary = *binary_index.search(code_queries, count, 25, threads);
            EXPECT_EQ(binary.ids, binary_one.ids);
            EXPECT_EQ(binary.distances, binary_one.distances);
        }
    }
    // Adding on several threads stores the same codes.
    RaBitQIndex one_thread(rabitq_index.quantizer());
    // The earlier add on 3 threads must have stored the same codes as this add on 1 thread.
    ASSERT_TRUE(one_thread.add(rows, n, 1).has_value());
    EXPECT_TRUE(std::ranges::equal(one_thread.code_words(), rabitq_index.code_words()));
}

// An index over borrowed arrays reads them in place, and the first add copies them, leaving the
// borrowed bytes as they were.
TEST(Indexes, BorrowedArraysAreReadThenCopiedOnAdd) {
    std::mt19937_64 rng(7);
    const std::size_t d = 20;
    const std::vector<float> rows = rows_with_copies(70, d, 1, rng);
    // The first 50 rows fill the owned index; the other 20 are later added to both the owned and
    // the borrowed index.
    const std::span<const float> first_rows(rows.data(), 50 * d);
    const std::span<const float> more_rows(rows.data() + 50 * d, 20 * d);
    const std::vector<float> queries = rows_with_copies(3, d, 1, rng);

    RaBitQIndex owned(fitted_quantizer(d, 4, rows));
    ASSERT_TRUE(owned.add(first_rows, 50, 1).has_value());
    struct Arrays {
        std::vector<std::uint32_t> words;
        std::vector<float> factors;
    };
    // The RaBitQ words start one word into their buffer: borrowed memory need not be aligned.
    auto arrays = std::make_shared<Arrays>(Arrays{{0u}, {owned.factors().begin(), owned.factors().end()}});
    arrays->words.insert(arrays->words.end(), owned.code_words().begin(), owned.code_words().end());
    // The span skips the leading placeholder word, so it starts 4 bytes into the vector. saved
    // keeps a copy to show that the add leaves the borrowed arrays as they were.
    const std::span<const std::uint32_t> words(arrays->words.data() + 1, arrays->words.size() - 1);
    const Arrays saved = *arrays;
    // over_arrays receives the record count, the word and factor spans, and a shared owner that
    // keeps the arrays alive while the index reads them.
    RaBitQIndex borrowed = *RaBitQIndex::over_arrays(owned.quantizer(), 50, words, arrays->factors, arrays);
    // Equal data pointers show the index reads the borrowed words where they lie.
    EXPECT_EQ(borrowed.code_words().data(), words.data());
    expect_same(*borrowed.search(queries, 3, 10, 1), *owned.search(queries, 3, 10, 1));
    ASSERT_TRUE(borrowed.add(more_rows, 20, 2).has_value());
    ASSERT_TRUE(owned.add(more_rows, 20, 1).has_value());
    // After the add, the words live elsewhere, yet codes and search results must match the owned
    // index that received the same rows.
    EXPECT_NE(borrowed.code_words().data(), words.data());
    EXPECT_EQ(arrays.use_count(), 1); // the index let go of the borrowed arrays
    EXPECT_EQ(arrays->words, saved.words);
    EXPECT_TRUE(std::ranges::equal(arrays->factors, saved.factors,
                                   [](float a, float b) { return test::same_bits(a, b); }));
    EXPECT_TRUE(std::ranges::equal(borrowed.code_words(), owned.code_words()));
    expect_same(*borrowed.search(queries, 3, 10, 1), *owned.search(queries, 3, 10, 1));
    // Claiming 65 records over arrays filled for 50 is refused.
    EXPECT_EQ(
        RaBitQIndex::over_arrays(owned.quantizer(), 65, words, arrays->factors, arrays).error().display(),
        "dimension mismatch: expected " + std::to_string(words.size() / 4 * 5) + ", got " +
            std::to_string(words.size()));

    TernaryIndex ternary_owned(ternary::TernaryQuantizer(d), TernaryMetric::cosine);
    ASSERT_TRUE(ternary_owned.add(first_rows, 50, 1).has_value());
    // The ternary arrays are copied into the shared owner without an offset. After adding 20 rows,
    // both ternary indexes must hold equal codes and give equal answers.
    auto ternary_arrays = std::make_shared<Arrays>(
        Arrays{{ternary_owned.code_words().begin(), ternary_owned.code_words().end()},
               {ternary_owned.factors().begin(), ternary_owned.factors().end()}});
    TernaryIndex ternary_borrowed =
        *TernaryIndex::over_arrays(ternary_owned.quantizer(), TernaryMetric::cosine, 50,
                                   ternary_arrays->words, ternary_arrays->factors, ternary_arrays);
    ASSERT_TRUE(ternary_borrowed.add(more_rows, 20, 1).has_value());
    ASSERT_TRUE(ternary_owned.add(more_rows, 20, 1).has_value());
    EXPECT_TRUE(std::ranges::equal(ternary_borrowed.code_words(), ternary_owned.code_words()));
    expect_same(*ternary_borrowed.search(queries, 3, 10, 1), *ternary_owned.search(queries, 3, 10, 1));

    // 150 random bytes are 50 codes of 3 bytes for nbits 20. Adding the same bytes again makes 100
    // codes, with the new ones starting at byte 150, while the borrowed vector stays unchanged.
    auto code_bytes = std::make_shared<std::vector<std::uint8_t>>(test::random_bytes(50 * 3, rng));
    const std::vector<std::uint8_t> saved_codes = *code_bytes;
    BinaryIndex binary = *BinaryIndex::over_codes(20, 50, *code_bytes, code_bytes);
    EXPECT_EQ(binary.codes().data(), code_bytes->data());
    ASSERT_TRUE(binary.add(saved_codes, 50).has_value());
    EXPECT_EQ(*code_bytes, saved_codes);
    EXPECT_TRUE(std::ranges::equal(binary.codes().subspan(150), saved_codes));
    // 51 codes of 3 bytes would need 153 bytes.
    EXPECT_EQ(BinaryIndex::over_codes(20, 51, *code_bytes, code_bytes).error().display(),
              "dimension mismatch: expected 153, got 150");
}

} // namespace
} // namespace vorn::index
