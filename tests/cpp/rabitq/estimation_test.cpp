#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/quantizer.hpp"

namespace vorn::rabitq {
namespace {

std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

RaBitQQuantizer make(std::size_t dimension, std::size_t total_bits, std::uint64_t seed = 1) {
    return *RaBitQQuantizer::with_config(dimension, seed, RaBitQConfig{total_bits, std::nullopt});
}

std::vector<float> sample(std::size_t n, std::uint32_t salt) {
    std::vector<float> v(n);
    std::uint32_t x = 0x85ebca6bu ^ (salt * 0x27d4eb2fu);
    for (float& e : v) {
        x = x * 1664525u + 1013904223u;
        e = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 22);
    }
    return v;
}

double true_l2(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        s += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    }
    return s;
}

TEST(Estimate, GoldenValues) {
    const std::vector<float> vector = {0.5910404324531555f,  1.8185948133468628f, -1.059672236442566f,
                                       -1.5455290079116821f, 1.4579380750656128f, 1.1698343753814697f,
                                       -1.7593915462493896f, -0.7164585590362549f};
    const std::vector<float> centroid = {0.25f,
                                         0.13507556915283203f,
                                         -0.10403671115636826f,
                                         -0.24749812483787537f,
                                         -0.16341090202331543f,
                                         0.07091554999351501f,
                                         0.2400425672531128f,
                                         0.1884755641222f};
    const std::vector<float> query = {1.5f,
                                      0.9324149489402771f,
                                      -0.3408031463623047f,
                                      -1.3561081886291504f,
                                      -1.345137596130371f,
                                      -0.31619369983673096f,
                                      0.9520393013954163f,
                                      1.4997879266738892f};
    const std::pair<std::size_t, std::uint32_t> table[] = {{1, 0x41f0e3c0}, {4, 0x41d07849}, {8, 0x41c416e4}};
    for (const auto& [total_bits, expected] : table) {
        SCOPED_TRACE(total_bits);
        RaBitQQuantizer q = make(8, total_bits);
        ASSERT_TRUE(q.set_centroid(centroid).has_value());
        const QuantizedVector code = *q.quantize(vector);
        EXPECT_EQ(bits(*q.approximate_l2_sqr(query, code)), expected);
    }
}

TEST(Estimate, OwnCodeGivesNearZero) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        SCOPED_TRACE(total_bits);
        const std::size_t d = 32;
        RaBitQQuantizer q = make(d, total_bits, total_bits);
        ASSERT_TRUE(q.set_centroid(sample(d, 100)).has_value());
        const std::vector<float> v = sample(d, static_cast<std::uint32_t>(total_bits));
        const QuantizedVector code = *q.quantize(v);
        const float est = *q.approximate_l2_sqr(v, code);
        EXPECT_GE(est, 0.0f);
        EXPECT_LE(est, 1e-4f * code.f_add);
    }
}

// The centroid's own record has f_add 0 and f_rescale -0.0, so the estimate is exactly the float
// squared norm of the centred query.
TEST(Estimate, CentroidRecordGivesCentredQueryNorm) {
    const std::size_t d = 12;
    RaBitQQuantizer q = make(d, 4, 6);
    const std::vector<float> c = sample(d, 1);
    ASSERT_TRUE(q.set_centroid(c).has_value());
    const QuantizedVector code = *q.quantize(c);
    for (std::uint32_t salt : {2u, 3u, 4u}) {
        const std::vector<float> query = sample(d, salt);
        float expected = 0.0f;
        for (std::size_t i = 0; i < d; ++i) {
            const float diff = query[i] - c[i];
            expected = expected + diff * diff;
        }
        EXPECT_EQ(bits(*q.approximate_l2_sqr(query, code)), bits(expected));
    }
}

TEST(Estimate, TracksTrueDistance) {
    const std::size_t d = 64;
    RaBitQQuantizer q = make(d, 8, 11);
    ASSERT_TRUE(q.fit(sample(4 * d, 50), 4).has_value());
    for (std::uint32_t salt = 1; salt <= 5; ++salt) {
        const std::vector<float> v = sample(d, salt);
        const std::vector<float> query = sample(d, salt + 100);
        const double exact = true_l2(query, v);
        EXPECT_NEAR(*q.approximate_l2_sqr(query, *q.quantize(v)), exact, 0.02 * exact) << salt;
    }
}

TEST(Estimate, DistanceIsRootOfSquaredDistance) {
    const std::size_t d = 10;
    RaBitQQuantizer q = make(d, 3, 2);
    const QuantizedVector code = *q.quantize(sample(d, 7));
    for (std::uint32_t salt : {8u, 9u}) {
        const std::vector<float> query = sample(d, salt);
        EXPECT_EQ(bits(*q.approximate_distance(query, code)),
                  bits(std::sqrt(*q.approximate_l2_sqr(query, code))));
    }
    // A NaN estimate is clamped to 0.0, so the distance is 0.0 and never NaN.
    std::vector<float> nan_query(d, 0.0f);
    nan_query[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(bits(*q.approximate_l2_sqr(nan_query, code)), bits(0.0f));
    EXPECT_EQ(bits(*q.approximate_distance(nan_query, code)), bits(0.0f));
}

TEST(Estimate, Errors) {
    const std::size_t d = 6;
    const RaBitQQuantizer q = make(d, 4);
    const QuantizedVector code = *q.quantize(sample(d, 1));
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
        for (const Result<float>& r :
             {q.approximate_l2_sqr(query, code), q.approximate_distance(query, code)}) {
            const DimensionMismatch e = mismatch(r);
            EXPECT_EQ(e.expected, d);
            EXPECT_EQ(e.got, n);
        }
    }
    // A record from a smaller quantizer is refused instead of being read past its codes.
    const QuantizedVector small = *make(4, 4).quantize(sample(4, 2));
    const DimensionMismatch e = mismatch(q.approximate_l2_sqr(sample(d, 3), small));
    EXPECT_EQ(e.expected, d);
    EXPECT_EQ(e.got, 4u);
    // The query length is checked first.
    EXPECT_EQ(mismatch(q.approximate_distance(sample(5, 3), small)).got, 5u);
    // Surplus codes are ignored: only the first `dimension` are read.
    QuantizedVector longer = code;
    longer.codes.push_back(99);
    EXPECT_EQ(bits(*q.approximate_l2_sqr(sample(d, 4), longer)),
              bits(*q.approximate_l2_sqr(sample(d, 4), code)));
}

} // namespace
} // namespace vorn::rabitq
