// The k best (distance, id) pairs of a stream, under the total order of neighbors.hpp: distances
// ascending, every NaN after every number, -0.0 equal to +0.0, ties by the smaller id. (A descending
// ranking is kept as the ascending one of the negated values: negation is exact and keeps NaN a NaN.)
//
// TopK is a bounded max-heap whose root is the worst pair kept. Scanners offer codes in increasing id
// order, so a new pair whose distance equals the root's loses to it (its id is larger): the scan may
// filter lanes with a strict comparison against bound() before the exact offer. While the heap is not
// full every pair must be offered, NaN included.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vorn::index {

template <class Distance>
struct Scored {
    Distance distance;
    std::int64_t id;
};

// a before b in the total order.
inline bool ranks_before(const Scored<float>& a, const Scored<float>& b) {
    const bool a_nan = std::isnan(a.distance);
    const bool b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) {
        return b_nan;
    }
    if (!a_nan && a.distance != b.distance) {
        return a.distance < b.distance;
    }
    return a.id < b.id;
}

inline bool ranks_before(const Scored<std::uint32_t>& a, const Scored<std::uint32_t>& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
}

// Which pairs a scan must offer: all of them while the heap fills, afterwards those whose distance
// ranks before the worst kept one's (a lane with an equal distance comes later, so it loses).
template <class Distance>
struct Bound {
    bool everything = true;
    Distance worst{};
};

template <class Distance>
class TopK {
public:
    explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

    std::size_t k() const { return k_; }
    std::size_t size() const { return heap_.size(); }

    Bound<Distance> bound() const {
        if (heap_.size() < k_) {
            return {};
        }
        return {false, heap_.front().distance};
    }

    void offer(Distance distance, std::int64_t id) {
        const Scored<Distance> pair{distance, id};
        if (heap_.size() < k_) {
            heap_.push_back(pair);
            std::push_heap(heap_.begin(), heap_.end(), worse_first);
        } else if (k_ != 0 && ranks_before(pair, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), worse_first);
            heap_.back() = pair;
            std::push_heap(heap_.begin(), heap_.end(), worse_first);
        }
    }

    // The pairs kept, best first; the heap is left empty.
    std::vector<Scored<Distance>> take_sorted() {
        std::vector<Scored<Distance>> sorted = std::move(heap_);
        heap_.clear();
        std::sort(sorted.begin(), sorted.end(),
                  [](const Scored<Distance>& a, const Scored<Distance>& b) { return ranks_before(a, b); });
        return sorted;
    }

private:
    // Heap order: the root ranks after every other pair.
    static bool worse_first(const Scored<Distance>& a, const Scored<Distance>& b) {
        return ranks_before(a, b);
    }

    std::size_t k_;
    std::vector<Scored<Distance>> heap_;
};

// The k best of several sorted lists (the parts of one query scanned by different threads), best first.
template <class Distance>
std::vector<Scored<Distance>> merge_best(std::span<const std::vector<Scored<Distance>>> parts,
                                         std::size_t k) {
    std::vector<Scored<Distance>> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    const auto before = [](const Scored<Distance>& a, const Scored<Distance>& b) {
        return ranks_before(a, b);
    };
    const std::size_t keep = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), before);
    all.resize(keep);
    return all;
}

} // namespace vorn::index
