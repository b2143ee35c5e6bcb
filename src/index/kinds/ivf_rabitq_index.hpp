// A partitioned RaBitQ index: k-means lists, each vector encoded relative to its list's centroid, and
// a search that scans only the lists nearest each query.
//
// Everything is exact in the library's sense:
//   - train: the centroids are bit for bit the same on every CPU and for every thread count
//     (clustering/kmeans.hpp);
//   - add: a vector's list is its nearest centroid (float32 squared L2 summed in index order, ties to
//     the lower list, clustering/centroid_search.hpp), and its code and factors are bit for bit
//     q.quantize(row) of the quantizer q centred on that list's centroid;
//   - search: the nprobe lists nearest the query (the same rule), and every distance bit for bit
//     q.approximate_l2_sqr(query, code) under the code's list centroid; rows ordered by (distance, id)
//     and padded as the flat indexes pad (search/neighbors.hpp). With nprobe = nlist the answer is the
//     exhaustive ranking of all those estimates.
//
// The estimate centres the query on the list's centroid and then rotates it, R (query - c); rotating
// the query once and subtracting a rotated centroid, R query - R c, would round differently, so a
// search rotates the centred query once per probed list (O(d^2), a fraction of a microsecond in
// vector lanes over the rotation's rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/clustering/centroid_search.hpp"
#include "index/clustering/kmeans.hpp"
#include "index/search/neighbors.hpp"
#include "index/storage/inverted_lists.hpp"
#include "rabitq/quantizer.hpp"

namespace vorn::index {

class IVFRaBitQIndex {
public:
    // The most lists an index may have: the lists' bookkeeping alone grows with nlist.
    static constexpr std::size_t kMaxLists = std::size_t{1} << 20;

    // An untrained, empty index with `nlist` lists (1 .. kMaxLists, else InvalidConfig "nlist"). It keeps
    // the quantizer's rotation, bit count and seed; the quantizer's own centroid is never used.
    static Result<IVFRaBitQIndex> create(rabitq::RaBitQQuantizer quantizer, std::size_t nlist,
                                         KMeansOptions options = {});

    const rabitq::RaBitQQuantizer& quantizer() const { return quantizer_; }
    std::size_t nlist() const { return nlist_; }
    bool is_trained() const { return search_ != nullptr; }
    std::size_t size() const { return lists_.size(); }
    std::size_t dimension() const { return quantizer_.dimension(); }
    std::size_t total_bits() const { return quantizer_.config().total_bits; }
    std::uint64_t seed() const { return quantizer_.seed(); }
    const KMeansOptions& kmeans_options() const { return options_; }
    // Bytes held for codes, factors, ids and centroids (allocated capacity included).
    std::size_t nbytes() const;
    // The nlist x dimension centroids, row-major; empty before train.
    std::span<const float> centroids() const;
    std::vector<std::size_t> list_sizes() const;
    const InvertedLists& lists() const { return lists_; }

    // Learns the centroids from `count` row-major vectors (kmeans.hpp), on up to `threads` threads.
    // Errors: DimensionMismatch {count * dimension, vectors.size()}; an index that holds vectors (its
    // codes belong to the old centroids); the errors of train_kmeans. `interrupt` is asked and
    // `progress` told (rows assigned, iterations * sample rows) between pieces of about ten
    // milliseconds, on the caller's thread; an interruption (Interrupted) or a throwing progress leaves
    // the index as it was.
    Result<void> train(std::span<const float> vectors, std::size_t count, std::size_t threads,
                       const InterruptCheck& interrupt = InterruptCheck(), const Progress& progress = {});

    // Adds `count` row-major vectors with ids size() .. size() + count - 1, each to its nearest list and
    // encoded relative to that list's centroid. Errors: not trained; DimensionMismatch {count *
    // dimension, vectors.size()}. Progress counts (steps done, 2 * count): every row is assigned, then
    // encoded. An interruption or a throwing progress leaves the index as it was.
    Result<void> add(std::span<const float> vectors, std::size_t count, std::size_t threads,
                     const InterruptCheck& interrupt = InterruptCheck(), const Progress& progress = {});

    // The list of each of `count` row-major vectors (what add would choose). Errors as add's.
    Result<std::vector<std::int64_t>> assign(std::span<const float> vectors, std::size_t count,
                                             std::size_t threads,
                                             const InterruptCheck& interrupt = InterruptCheck()) const;

    // The k (>= 1) smallest estimates per query among the codes of the nprobe lists nearest it (nprobe
    // >= 1; more than nlist reads every list, as faiss does). Errors: not trained; InvalidConfig "k" or
    // "nprobe"; DimensionMismatch {count * dimension, queries.size()}. Queries are shared among up to
    // `threads` threads; the answer does not depend on it. `interrupt` is asked before each batch of
    // 1,024 queries of a thread's share (on the caller's thread when threads = 1).
    Result<Neighbors<float>> search(std::span<const float> queries, std::size_t count, std::size_t k,
                                    std::size_t nprobe, std::size_t threads,
                                    const InterruptCheck& interrupt = InterruptCheck()) const;

private:
    IVFRaBitQIndex(rabitq::RaBitQQuantizer quantizer, std::size_t nlist, KMeansOptions options);

    rabitq::RaBitQQuantizer quantizer_;
    std::size_t nlist_;
    KMeansOptions options_;
    std::shared_ptr<const CentroidSearch> search_; // null until trained
    InvertedLists lists_;
};

} // namespace vorn::index
