// The k best (distance, id) pairs of a stream whose ids come in any order (the lists of a partitioned
// index), under the total order of top_k.hpp. For the large k of a search that is re-ranked afterwards
// (hundreds of candidates), a heap pays a logarithmic sift for each of the many pairs that enter while
// the bound is still loose; this buffer takes them in O(1) and, whenever it holds 2k, keeps the k best
// with one linear selection. The bound is the k-th best kept at the last selection: any pair ranking
// after it cannot be among the k best (k pairs rank before it), so a scan may drop pairs whose distance
// exceeds it; pairs with an equal distance are kept, since their id decides.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/search/top_k.hpp"

namespace vorn::index {

class TopKBuffer {
public:
    explicit TopKBuffer(std::size_t k) : k_(k) { pairs_.reserve(2 * k); }

    // Everything while fewer than k pairs were ever kept; afterwards a distance d may be dropped when
    // d > worst (a NaN worst bounds nothing, since NaNs rank last).
    Bound<float> bound() const { return bounded_ ? Bound<float>{false, worst_} : Bound<float>{}; }

    void offer(float distance, std::int64_t id) {
        pairs_.push_back({rank_key(distance), distance, id});
        if (pairs_.size() == 2 * k_) {
            keep_best();
        }
    }

    // The k best, best first; the buffer is left empty.
    std::vector<Scored<float>> take_sorted() {
        if (pairs_.size() > k_) {
            keep_best();
        }
        std::sort(pairs_.begin(), pairs_.end(), before);
        std::vector<Scored<float>> sorted(std::min(k_, pairs_.size()));
        for (std::size_t j = 0; j < sorted.size(); ++j) {
            sorted[j] = {pairs_[j].distance, pairs_[j].id};
        }
        pairs_.clear();
        return sorted;
    }

private:
    // A pair with its distance as an unsigned key in the same order as ranks_before: both zeros one key,
    // every NaN one key above +inf, negative values below positive ones (the usual flip of the sign-magnitude
    // bits). Keys and ids compare as integers, without the NaN tests of float comparisons.
    struct Keyed {
        std::uint32_t key;
        float distance;
        std::int64_t id;
    };

    static std::uint32_t rank_key(float distance) {
        if (distance != distance) {
            return UINT32_MAX;
        }
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(distance == 0.0f ? 0.0f : distance);
        return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    }

    static bool before(const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key < b.key : a.id < b.id;
    }

    void keep_best() {
        std::nth_element(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(k_ - 1), pairs_.end(),
                         before);
        worst_ = pairs_[k_ - 1].distance;
        bounded_ = true;
        pairs_.resize(k_);
    }

    std::size_t k_;
    std::vector<Keyed> pairs_;
    bool bounded_ = false;
    float worst_ = 0.0f;
};

} // namespace vorn::index
