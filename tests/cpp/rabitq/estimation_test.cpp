/*
 * Tests the quantizer's squared-distance estimate between a query and a quantized record. It
 * checks pinned golden bits, a near-zero estimate for a vector's own code, exact values for the
 * centroid's own record, closeness to the true distance, the square-root relation with NaN clamped
 * to zero, and dimension errors. A local reference_estimate recomputes the estimate from unpacked
 * codes and the plain rotation, so the packed-stream path can be compared with it bit for bit,
 * both through the quantizer and through a PreparedQuery. The slot tests check that a preparation
 * is tied to the exact query bits and the current centroid, is reused only while both still hold,
 * and never leaks between threads that share one slot.
 */
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/apply_rotation.hpp"
#include "rabitq/prepared_query_slot.hpp"
#include "rabitq/quantizer.hpp"
#include "support/samples.hpp"

namespace vorn::rabitq {
namespace {

using vorn::test::sample_floats;

// Comparing bit patterns makes -0.0 differ from +0.0 and makes a NaN equal to itself, which
// EXPECT_EQ on float values would not do.
std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

// Config is total bits per component plus an empty fixed scale. The Result is dereferenced
// directly, so every shape passed here must be one with_config accepts.
RaBitQQuantizer make(std::size_t dimension, std::size_t total_bits, std::uint64_t seed = 1) {
    return *RaBitQQuantizer::with_config(dimension, seed, RaBitQConfig{total_bits, std::nullopt});
}

// Returns the squared distance, not its root, summed in double so it is far more precise than the
// float estimate it checks. It loops over a's length, so b must be at least as long.
double true_l2(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        s += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    }
    return s;
}

// Pins the estimate's exact bits for one query against golden_vector quantized around
// golden_centroid at 1, 4 and 8 total bits. Any change to rotation, code search, packing or
// summation order shows up here.
TEST(Estimate, GoldenValues) {
    const std::vector<float> query = {1.5f,
                                      0.9324149489402771f,
                                      -0.3408031463623047f,
                                      -1.3561081886291504f,
                                      -1.345137596130371f,
                                      -0.31619369983673096f,
                                      0.9520393013954163f,
                                      1.4997879266738892f};
    // Each pair is total bits and the expected estimate as a raw float bit pattern, compared
    // through bits().
    const std::pair<std::size_t, std::uint32_t> table[] = {{1, 0x41f0e3c0}, {4, 0x41d07849}, {8, 0x41c416e4}};
    for (const auto& [total_bits, expected] : table) {
        SCOPED_TRACE(total_bits);
        RaBitQQuantizer q = make(8, total_bits);
        // An ASSERT failure inside the loop ends the whole test, not only this width.
        ASSERT_TRUE(q.set_centroid(vorn::test::golden_centroid).has_value());
        const QuantizedVector code = *q.quantize(vorn::test::golden_vector);
        EXPECT_EQ(bits(*q.approximate_l2_sqr(query, code)), expected);
    }
}

// A record queried with the vector it came from must estimate about zero. The bound is relative to
// f_add, the squared norm of the rotated residual (see quantization_test), so it scales with the
// vector's distance from the centroid.
TEST(Estimate, OwnCodeGivesNearZero) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        SCOPED_TRACE(total_bits);
        const std::size_t d = 32;
        // The seed equals total_bits, so each width gets a different quantizer. Salt 100 keeps the
        // centroid distinct from every v.
        RaBitQQuantizer q = make(d, total_bits, total_bits);
        ASSERT_TRUE(q.set_centroid(sample_floats(d, 100)).has_value());
        const std::vector<float> v = sample_floats(d, static_cast<std::uint32_t>(total_bits));
        const QuantizedVector code = *q.quantize(v);
        const float est = *q.approximate_l2_sqr(v, code);
        // Non-negativity follows from the clamp at 0.0 that reference_estimate also applies.
        EXPECT_GE(est, 0.0f);
        EXPECT_LE(est, 1e-4f * code.f_add());
    }
}

// The centroid's own record has f_add 0 and f_rescale -0.0, so the estimate is exactly the float
// squared norm of the centred query.
TEST(Estimate, CentroidRecordGivesCentredQueryNorm) {
    const std::size_t d = 12;
    RaBitQQuantizer q = make(d, 4, 6);
    const std::vector<float> c = sample_floats(d, 1);
    ASSERT_TRUE(q.set_centroid(c).has_value());
    const QuantizedVector code = *q.quantize(c);
    for (std::uint32_t salt : {2u, 3u, 4u}) {
        const std::vector<float> query = sample_floats(d, salt);
        // Float sum in index order starting from +0.0, the same order the estimate uses, so the
        // bits can match exactly. f_rescale -0.0 makes the inner-product term a zero that adds
        // nothing.
        float expected = 0.0f;
        for (std::size_t i = 0; i < d; ++i) {
            const float diff = query[i] - c[i];
            expected = expected + diff * diff;
        }
        EXPECT_EQ(bits(*q.approximate_l2_sqr(query, code)), bits(expected));
    }
}

// With 8 bits and a fitted centroid, each of five query and vector pairs must estimate within 2%
// of the exact double distance.
TEST(Estimate, TracksTrueDistance) {
    const std::size_t d = 64;
    RaBitQQuantizer q = make(d, 8, 11);
    ASSERT_TRUE(q.fit(sample_floats(4 * d, 50), 4).has_value());
    for (std::uint32_t salt = 1; salt <= 5; ++salt) {
        const std::vector<float> v = sample_floats(d, salt);
        const std::vector<float> query = sample_floats(d, salt + 100);
        const double exact = true_l2(query, v);
        EXPECT_NEAR(*q.approximate_l2_sqr(query, *q.quantize(v)), exact, 0.02 * exact) << salt;
    }
}

// No centroid is set. The distance must be exactly sqrt of the squared estimate, which pins that
// it is derived from it.
TEST(Estimate, DistanceIsRootOfSquaredDistance) {
    const std::size_t d = 10;
    RaBitQQuantizer q = make(d, 3, 2);
    const QuantizedVector code = *q.quantize(sample_floats(d, 7));
    for (std::uint32_t salt : {8u, 9u}) {
        const std::vector<float> query = sample_floats(d, salt);
        EXPECT_EQ(bits(*q.approximate_distance(query, code)),
                  bits(std::sqrt(*q.approximate_l2_sqr(query, code))));
    }
    // A NaN estimate is clamped to 0.0, so the distance is 0.0 and never NaN.
    std::vector<float> nan_query(d, 0.0f);
    // One NaN component makes the centred query's norm NaN. std::fmax(NaN, 0.0f) returns 0.0f, so
    // both calls give +0.0.
    nan_query[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(bits(*q.approximate_l2_sqr(nan_query, code)), bits(0.0f));
    EXPECT_EQ(bits(*q.approximate_distance(nan_query, code)), bits(0.0f));
}

// Queries of lengths 0, 5 and 7 against dimension 6 must fail with a DimensionMismatch naming both
// lengths.
TEST(Estimate, Errors) {
    const std::size_t d = 6;
    const RaBitQQuantizer q = make(d, 4);
    const QuantizedVector code = *q.quantize(sample_floats(d, 1));
    // Pulls the DimensionMismatch out of a failed Result. A success or another error type records
    // a failure and returns {0, 0}, so the checks that follow fail instead of crashing.
    auto mismatch = [](const Result<float>& r) -> DimensionMismatch {
        EXPECT_FALSE(r.has_value());
        if (r.has_value()) {
            return {0, 0};
        }
        const auto* e = std::get_if<DimensionMismatch>(&r.error().value());
        EXPECT_NE(e, nullptr);
        return e ? *e : DimensionMismatch{0, 0};
    };
    for (std::size_t n : {0u, 5u, 7u}) {
        const std::vector<float> query(n, 1.0f);
        // The squared and the plain distance must report the same mismatch.
        for (const Result<float>& r :
             {q.approximate_l2_sqr(query, code), q.approximate_distance(query, code)}) {
            const DimensionMismatch e = mismatch(r);
            EXPECT_EQ(e.expected, d);
            EXPECT_EQ(e.got, n);
        }
    }
    // A record from a smaller quantizer is refused instead of being read past its codes.
    const QuantizedVector small = *make(4, 4).quantize(sample_floats(4, 2));
    // The query length matches here, so got reports the record's dimension, 4.
    const DimensionMismatch e = mismatch(q.approximate_l2_sqr(sample_floats(d, 3), small));
    EXPECT_EQ(e.expected, d);
    EXPECT_EQ(e.got, 4u);
    // The query length is checked first.
    EXPECT_EQ(mismatch(q.approximate_distance(sample_floats(5, 3), small)).got, 5u);
}

// The estimate as written before records were packed: rotate with the plain reference, then one sum
// over the unpacked combined codes.
float reference_estimate(const RaBitQQuantizer& q, const std::vector<float>& query,
                         const QuantizedVector& record) {
    const std::size_t d = q.dimension();
    std::vector<float> centred(d);
    for (std::size_t i = 0; i < d; ++i) {
        // Without a centroid the query is used as is; subtracting +0.0 keeps every bit, -0.0
        // included.
        centred[i] = query[i] - (q.centroid() ? (*q.centroid())[i] : 0.0f);
    }
    // Transposing rotation_transposed back gives the matrix apply_rotation expects, so the query
    // is rotated exactly as the records were.
    const std::vector<float> rotated =
        apply_rotation(centred, transpose_rotation(q.rotation_transposed(), d), d);
    const std::vector<std::uint16_t> codes = record.codes();
    // Centre of the combined codes: for 4 total bits, ex_bits is 3 and c = 8 - 0.5 = 7.5, mapping
    // codes 0..15 onto -7.5..7.5.
    const float c = static_cast<float>(1u << record.ex_bits()) + -0.5f;
    float ip = 0.0f;
    float qn = 0.0f;
    // Two separate float sums, each in index order from +0.0; the packed estimate must reproduce
    // this order to match the bits.
    for (std::size_t i = 0; i < d; ++i) {
        ip = ip + rotated[i] * (static_cast<float>(codes[i]) - c);
    }
    for (std::size_t i = 0; i < d; ++i) {
        qn = qn + centred[i] * centred[i];
    }
    // Adds qn and f_add first, then the scaled inner product, then clamps at 0.0, which also turns
    // a NaN into 0.0.
    return std::fmax((qn + record.f_add()) + (ip * record.f_rescale()), 0.0f);
}

// The estimate reads the packed streams directly, eight codes at a time; every width and dimensions
// around the groups of eight give the reference's bits, through the plain call and a prepared query. A
// record of a larger quantizer is read on its first `dimension` codes.
TEST(Estimate, PackedCodesGiveTheReferenceBits) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        // The dimensions straddle multiples of eight, so every count of leftover codes after full
        // groups is read.
        for (std::size_t d : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 65u, 127u}) {
            SCOPED_TRACE(testing::Message() << "total_bits " << total_bits << " d " << d);
            RaBitQQuantizer q = make(d, total_bits, d);
            ASSERT_TRUE(q.set_centroid(sample_floats(d, 40)).has_value());
            const QuantizedVector own = *q.quantize(sample_floats(d, 41));
            // Same seed, dimension d + 5: only its first d codes are read, and a record larger
            // than the quantizer is accepted rather than refused.
            const QuantizedVector wider = *make(d + 5, total_bits, d).quantize(sample_floats(d + 5, 42));
            const std::vector<float> query = sample_floats(d, 43);
            // One preparation serves both records, so it must carry nothing specific to a record.
            const PreparedQuery prepared = *q.prepare_query(query);
            for (const QuantizedVector* record : {&own, &wider}) {
                const float expected = reference_estimate(q, query, *record);
                EXPECT_EQ(bits(*q.approximate_l2_sqr(query, *record)), bits(expected));
                EXPECT_EQ(bits(*approximate_l2_sqr(prepared, *record)), bits(expected));
                EXPECT_EQ(bits(*approximate_distance(prepared, *record)), bits(std::sqrt(expected)));
            }
        }
    }
}

TEST(PreparedQuery, KeepsTheQueryAndRefusesShortRecords) {
    RaBitQQuantizer q = make(9, 4);
    const std::vector<float> query = sample_floats(9, 1);
    const PreparedQuery prepared = *q.prepare_query(query);
    // The preparation remembers its dimension and the exact query it was made from.
    EXPECT_EQ(prepared.dimension(), 9u);
    EXPECT_TRUE(prepared.made_from(query));
    std::vector<float> changed = query;
    changed[3] = -changed[3];
    EXPECT_FALSE(prepared.made_from(changed));
    std::vector<float> signed_zero = query;
    signed_zero[0] = 0.0f;
    const PreparedQuery with_zero = *q.prepare_query(signed_zero);
    // made_from compares bits, so a preparation from +0.0 is not handed out for -0.0.
    signed_zero[0] = -0.0f; // equal as a float, different bits
    EXPECT_FALSE(with_zero.made_from(signed_zero));
    EXPECT_FALSE(prepared.made_from(sample_floats(8, 1)));
    // A query whose length is not the dimension gets no preparation at all.
    EXPECT_FALSE(q.prepare_query(sample_floats(8, 1)).has_value());

    // A record shorter than the prepared query is refused with expected 9 and got 4, unlike the
    // wider record above.
    const Result<float> short_record =
        approximate_l2_sqr(prepared, *make(4, 4).quantize(sample_floats(4, 2)));
    ASSERT_FALSE(short_record.has_value());
    const auto* e = std::get_if<DimensionMismatch>(&short_record.error().value());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expected, 9u);
    EXPECT_EQ(e->got, 4u);
}

// A slot hands back its preparation for exactly the same query bits and centroid, and a fresh one
// otherwise: estimates through it always equal a fresh quantizer's, also after the centroid changed
// and after the caller's buffer was changed in place.
TEST(PreparedQuerySlot, ReusesOnlyWhatStillHolds) {
    const std::size_t d = 24;
    RaBitQQuantizer q = make(d, 5, 3);
    // Same dimension, bits and seed as q but never used through the slot, so its direct estimates
    // are the reference.
    RaBitQQuantizer fresh = make(d, 5, 3);
    const QuantizedVector record = *q.quantize(sample_floats(d, 1));
    PreparedQuerySlot slot;
    std::vector<float> query = sample_floats(d, 2);
    // Goes through the slot on every call, so it tests whatever preparation the slot returns for
    // q's current state and query.
    auto estimate = [&] { return bits(*approximate_l2_sqr(**slot.prepared(q, query), record)); };

    const auto first = *slot.prepared(q, query);
    // Equal handle addresses show the preparation was reused, not rebuilt.
    EXPECT_EQ(slot.prepared(q, query)->get(), first.get()); // same bits: kept
    EXPECT_EQ(estimate(), bits(*fresh.approximate_l2_sqr(query, record)));

    // The buffer's address stays the same, so the slot must compare contents to see the change.
    query[5] = query[5] + 1.0f; // changed in place
    EXPECT_NE(slot.prepared(q, query)->get(), first.get());
    EXPECT_EQ(estimate(), bits(*fresh.approximate_l2_sqr(query, record)));

    // The slot is not cleared, so it must itself notice that set_centroid and fit changed the
    // centroid.
    for (int round = 0; round < 2; ++round) { // set_centroid, then fit, without clear()
        const std::vector<float> centroid = sample_floats(d, 10 + static_cast<std::uint32_t>(round));
        if (round == 0) {
            ASSERT_TRUE(q.set_centroid(centroid).has_value());
            ASSERT_TRUE(fresh.set_centroid(centroid).has_value());
        } else {
            ASSERT_TRUE(q.fit(centroid, 1).has_value());
            ASSERT_TRUE(fresh.fit(centroid, 1).has_value());
        }
        EXPECT_EQ(estimate(), bits(*fresh.approximate_l2_sqr(query, record)));
    }
    // A failed change keeps the centroid, and the kept preparation stays valid.
    const auto kept = *slot.prepared(q, query);
    // A wrong-length centroid is rejected and the centroid stays, so the slot returns the same
    // preparation.
    ASSERT_FALSE(q.set_centroid(sample_floats(d - 1, 3)).has_value());
    EXPECT_EQ(slot.prepared(q, query)->get(), kept.get());

    // clear drops the cached preparation, so the next call builds a new one although query and
    // centroid are unchanged.
    slot.clear();
    EXPECT_NE(slot.prepared(q, query)->get(), kept.get());
    // A wrong-length query yields an error, not a preparation.
    EXPECT_FALSE(slot.prepared(q, sample_floats(d + 1, 2)).has_value());
}

// Threads sharing one quantizer and its slot, each with its own query, get their own answers however
// their calls interleave.
TEST(PreparedQuerySlot, ThreadsWithDifferentQueriesGetTheirOwnAnswers) {
    const std::size_t d = 32;
    RaBitQQuantizer q = make(d, 4, 9);
    ASSERT_TRUE(q.set_centroid(sample_floats(d, 5)).has_value());
    std::vector<QuantizedVector> records;
    for (std::uint32_t salt = 0; salt < 8; ++salt) {
        records.push_back(*q.quantize(sample_floats(d, 100 + salt)));
    }
    constexpr int kThreads = 4;
    std::vector<std::vector<float>> queries;
    std::vector<std::vector<std::uint32_t>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        queries.push_back(sample_floats(d, 200 + static_cast<std::uint32_t>(t)));
        for (const QuantizedVector& record : records) {
            // Expected bits come from single-threaded direct calls, before any thread touches the
            // slot.
            expected[t].push_back(bits(*q.approximate_l2_sqr(queries[t], record)));
        }
    }
    PreparedQuerySlot slot;
    // Atomic, so increments from concurrent threads are not lost; it is read only after every
    // join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round) {
                for (std::size_t r = 0; r < records.size(); ++r) {
                    // Fetched again for each record so calls from different threads interleave
                    // often; a preparation made for one thread's query must never reach another.
                    const auto prepared = *slot.prepared(q, queries[t]);
                    if (bits(*approximate_l2_sqr(*prepared, records[r])) != expected[t][r]) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace vorn::rabitq
