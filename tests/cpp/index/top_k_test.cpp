// The total order of every answer (NaN after every number, -0.0 equal to +0.0, ties by id), the bounded
// top k that keeps it, the merge of per-thread bests, and exact re-ranking.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "index/search/rerank.hpp"
#include "index/search/top_k.hpp"

namespace vorn::index {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::int64_t> ids_of(const std::vector<Scored<float>>& pairs) {
    std::vector<std::int64_t> ids;
    for (const auto& p : pairs) {
        ids.push_back(p.id);
    }
    return ids;
}

TEST(TopK, KeepsTheBestUnderTheTotalOrder) {
    // (distance, id) offered in id order; the answer is by distance, NaN last, zeros equal, ties by id.
    const float distances[] = {kNaN, 2.0f, -0.0f, kInf, 0.0f, kNaN, -kInf, 2.0f, 1.0f};
    const struct {
        std::size_t k;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {1, {6}},
        {4, {6, 2, 4, 8}},
        {7, {6, 2, 4, 8, 1, 7, 3}},
        {9, {6, 2, 4, 8, 1, 7, 3, 0, 5}},
    };
    for (const auto& c : cases) {
        TopK<float> top(c.k);
        for (std::size_t id = 0; id < std::size(distances); ++id) {
            top.offer(distances[id], static_cast<std::int64_t>(id));
        }
        EXPECT_EQ(ids_of(top.take_sorted()), c.ids) << "k=" << c.k;
    }
}

TEST(TopK, BoundOffersEverythingUntilFull) {
    TopK<float> top(2);
    EXPECT_TRUE(top.bound().everything);
    top.offer(kNaN, 0);
    EXPECT_TRUE(top.bound().everything);
    top.offer(3.0f, 1);
    EXPECT_FALSE(top.bound().everything);
    EXPECT_TRUE(std::isnan(top.bound().worst)); // any number still ranks before it
    top.offer(5.0f, 2);
    EXPECT_EQ(top.bound().worst, 5.0f);
    top.offer(5.0f, 3); // equal distance, larger id: loses
    EXPECT_EQ(ids_of(top.take_sorted()), (std::vector<std::int64_t>{1, 2}));
}

TEST(TopK, MergeOfPartsEqualsOneScan) {
    const std::vector<Scored<float>> a = {{-0.0f, 4}, {1.0f, 0}, {kNaN, 2}};
    const std::vector<Scored<float>> b = {{0.0f, 3}, {1.0f, 1}, {kNaN, 5}};
    const std::vector<Scored<float>> parts[] = {a, b};
    EXPECT_EQ(ids_of(merge_best<float>(parts, 5)), (std::vector<std::int64_t>{3, 4, 0, 1, 2}));
    EXPECT_EQ(ids_of(merge_best<float>(parts, 10)), (std::vector<std::int64_t>{3, 4, 0, 1, 2, 5}));
}

TEST(Rerank, ExactDistancesInIndexOrderThenTheBestByDistanceAndId) {
    // Two queries of dimension 2, three candidates each; the second query ran short (id -1).
    const std::vector<float> queries = {0.0f, 0.0f, 1e8f, 1.0f};
    Neighbors<float> candidates{2, 3, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, kInf}, {7, 3, 9, 2, 5, -1}};
    const std::vector<float> rows = {3.0f, 4.0f, 0.0f, 5.0f, 5.0f, 0.0f,  // query 0: 25, 25, 25
                                     1e8f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}; // query 1: 1, 1e16, unread
    const Neighbors<float> got = *rerank_exact(queries, 2, candidates, rows, 3, 2);
    EXPECT_EQ(got.ids, (std::vector<std::int64_t>{3, 7, 9, 2, 5, -1}));
    EXPECT_EQ(got.distances, (std::vector<float>{25.0f, 25.0f, 25.0f, 1.0f, 1e16f, kInf}));
    // +0.0 start, rounding after each step: 1e8^2 + 1 loses the 1.
    const Neighbors<float> one =
        *rerank_exact(std::vector<float>{1e4f, 1.0f}, 2, Neighbors<float>{1, 1, {0.0f}, {0}},
                      std::vector<float>{0.0f, 0.0f}, 1, 1);
    EXPECT_EQ(one.distances[0], 1e8f);
    EXPECT_EQ(rerank_exact(queries, 2, candidates, std::vector<float>(11), 3, 1).error().display(),
              "dimension mismatch: expected 12, got 11");
    EXPECT_EQ(rerank_exact(queries, 3, candidates, rows, 3, 1).error().display(),
              "dimension mismatch: expected 6, got 4");
}

} // namespace
} // namespace vorn::index
