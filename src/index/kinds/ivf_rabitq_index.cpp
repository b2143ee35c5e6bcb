#include "index/kinds/ivf_rabitq_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "index/lane_scan/kernels.hpp"
#include "index/search/shared_search.hpp"
#include "index/search/top_k.hpp"
#include "index/search/top_k_buffer.hpp"
#include "index/threads/parallel.hpp"
#include "rabitq/packed_codes.hpp"
#include "rabitq/rotation_kernels.hpp"

namespace vorn::index {

namespace {

constexpr std::size_t kFactorsPerCode = 2; // f_add, f_rescale
constexpr std::size_t kEncodeRows = 256;   // rows a thread encodes at a time
constexpr std::size_t kEncodeTasks = 16;   // tasks between interrupt checks: a few milliseconds
constexpr std::size_t kQueryBatch = 1024;  // queries whose probes are grouped by list together

// count * dimension, or SIZE_MAX when that overflows (no buffer can have that length).
std::size_t elements(std::size_t count, std::size_t dimension) {
    std::size_t n = 0;
    return __builtin_mul_overflow(count, dimension, &n) ? SIZE_MAX : n;
}

VQuantError not_trained() {
    return VQuantError::other("the index is not trained: call train first");
}

// A record's combined codes as a stream of `bits` bits per dimension (lane_codes.hpp), and its factors.
void record_to_stream(rabitq::QuantizedVectorView record, std::size_t d, std::size_t bits,
                      std::uint32_t* stream, std::size_t words, float* factors) {
    std::fill(stream, stream + words, 0u);
    const rabitq::detail::CombinedCodeGroups groups(record.binary_codes(), record.extended_codes(),
                                                    record.ex_bits());
    for (std::size_t first = 0; first < d; first += 8) {
        const rabitq::detail::CodeGroup group = groups.group(first / 8);
        for (std::size_t j = 0; j < 8 && first + j < d; ++j) {
            put_stream_value(stream, first + j, bits, group.code(j));
        }
    }
    factors[0] = record.f_add();
    factors[1] = record.f_rescale();
}

// What every list scan of one search shares: the per-call estimate's code weights and the kernels.
struct EstimateScan {
    float weights[256];
    LaneScan scan;
    const LaneScanKernels& kernels;

    EstimateScan(std::size_t d, std::size_t bits, const LaneScanKernels& lane_kernels)
        : scan{d, bits, stream_words(d, bits), kFactorsPerCode, Finish::l2_estimate, weights, 0.0f},
          kernels(lane_kernels) {
        // weight[v] = float(v) - c, the centred code value the per-call estimate multiplies by.
        const float centre = rabitq::detail::code_centre(bits - 1);
        for (std::size_t v = 0; v < (std::size_t{1} << bits); ++v) {
            weights[v] = static_cast<float>(v) - centre;
        }
        scan.centre = centre;
    }
};

// One probed list of one query: where its estimates go.
struct Probe {
    const float* query;
    std::uint32_t list;
    std::uint32_t slot; // the query's place in the batch
};

// Buffers of one thread's searches, kept from call to call: a query per call would otherwise allocate
// and clear them (tens of kilobytes with thousands of lists) every time.
struct SearchBuffers {
    CentroidSearch::Scratch coarse;
    std::vector<const float*> rows;
    std::vector<std::uint32_t> lists;
    std::vector<Probe> probes;
    std::vector<float> centred;
    std::vector<float> rotated;
    std::vector<float> table;
    std::vector<Candidate> candidates;
};

// Not inlined, so that the compiler keeps the returned address instead of recomputing the
// thread_local's address (a dynamic loader call in a shared library) at every use.
[[gnu::noinline]] SearchBuffers& thread_search_buffers() {
    thread_local SearchBuffers buffers;
    return buffers;
}

// At least n elements (grown, never shrunk or cleared).
template <class T>
T* at_least(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
    return v.data();
}

// Asks for a list's codes and factors to be brought into the cache while the list before it is scanned.
void prefetch_list(const LaneCodes& codes) {
    static constexpr std::size_t kMostBytes = 32 * 1024; // a long list's start; its scan prefetches the rest
    const auto ask = [](const void* data, std::size_t bytes) {
        const char* at = static_cast<const char*>(data);
        for (std::size_t offset = 0; offset < std::min(bytes, kMostBytes); offset += 64) {
            __builtin_prefetch(at + offset);
        }
    };
    ask(codes.words().data(), codes.words().size_bytes());
    ask(codes.factors().data(), codes.factors().size_bytes());
}

// One thread's scans of lists for queries.
class ListScanner {
public:
    // Probes prepared together: their centring runs as that many independent sums side by side.
    static constexpr std::size_t kGroup = 8;

    ListScanner(const EstimateScan& estimate, const rabitq::RaBitQQuantizer& quantizer,
                const CentroidSearch& centroids, const InvertedLists& lists, SearchBuffers& buffers)
        : estimate_(estimate), quantizer_(quantizer), centroids_(centroids), lists_(lists), buffers_(buffers),
          centred_(at_least(buffers.centred, kGroup * quantizer.dimension())),
          rotated_(at_least(buffers.rotated, quantizer.dimension())),
          table_(at_least(buffers.table, lane_table_floats(estimate.kernels, estimate.scan))) {}

    // Offers the estimates of every probe's list that can enter its query's best.
    void scan(std::span<const Probe> probes, std::vector<TopKBuffer>& best) {
        for (std::size_t first = 0; first < probes.size(); first += kGroup) {
            const std::size_t n = std::min(kGroup, probes.size() - first);
            float norms[kGroup];
            centre(probes.subspan(first, n), norms);
            for (std::size_t g = 0; g < n; ++g) {
                if (first + g + 1 < probes.size()) {
                    prefetch_list(lists_.codes(probes[first + g + 1].list));
                }
                scan_one(probes[first + g], centred_ + g * quantizer_.dimension(), norms[g],
                         best[probes[first + g].slot]);
            }
        }
    }

private:
    // The per-call estimate's centring under each probe's list centroid, q - c, and its squared norm,
    // each a sum in index order (the probes' sums advance side by side).
    void centre(std::span<const Probe> probes, float* norms) {
        const std::size_t d = quantizer_.dimension();
        const float* queries[kGroup];
        const float* centroids[kGroup];
        for (std::size_t g = 0; g < probes.size(); ++g) {
            queries[g] = probes[g].query;
            centroids[g] = centroids_.centroid(probes[g].list).data();
            norms[g] = 0.0f;
        }
        for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t g = 0; g < probes.size(); ++g) {
                const float c = queries[g][i] - centroids[g][i];
                centred_[g * d + i] = c;
                norms[g] = norms[g] + c * c;
            }
        }
    }

    void scan_one(const Probe& probe, const float* centred, float norm, TopKBuffer& best) {
        const LaneCodes& codes = lists_.codes(probe.list);
        if (codes.size() == 0) {
            return;
        }
        const std::size_t d = quantizer_.dimension();
        rabitq::rotation_kernels.active().apply_transposed(centred, quantizer_.rotation_transposed().data(),
                                                           d, d, rotated_);
        build_lane_table(estimate_.kernels, estimate_.scan, rotated_, table_);
        Candidate* candidates = at_least(buffers_.candidates, codes.size());
        // Ids do not grow along a list's codes, so a code whose distance equals the worst kept one may
        // still win on its id: the kernel reports distances up to and including the worst.
        const Bound<float> bound = best.bound();
        const ScanBound scan_bound =
            bound.everything || !(bound.worst < std::numeric_limits<float>::infinity())
                ? ScanBound{true, 0.0f}
                : ScanBound{false, std::nextafter(bound.worst, std::numeric_limits<float>::infinity())};
        const std::size_t found = estimate_.kernels.scan(
            estimate_.scan, LaneQuery{table_, norm},
            LaneRange{codes.words().data(), codes.factors().data(), codes.size(), codes.blocks()}, scan_bound,
            candidates);
        const std::span<const std::int64_t> ids = lists_.ids(probe.list);
        for (std::size_t c = 0; c < found; ++c) {
            best.offer(candidates[c].distance, ids[candidates[c].index]);
        }
    }

    const EstimateScan& estimate_;
    const rabitq::RaBitQQuantizer& quantizer_;
    const CentroidSearch& centroids_;
    const InvertedLists& lists_;
    SearchBuffers& buffers_;
    float* centred_;
    float* rotated_;
    float* table_;
};

} // namespace

IVFRaBitQIndex::IVFRaBitQIndex(rabitq::RaBitQQuantizer quantizer, std::size_t nlist, KMeansOptions options)
    : quantizer_(std::move(quantizer)), nlist_(nlist), options_(options),
      lists_(nlist, quantizer_.dimension(), quantizer_.config().total_bits, kFactorsPerCode) {}

Result<IVFRaBitQIndex> IVFRaBitQIndex::create(rabitq::RaBitQQuantizer quantizer, std::size_t nlist,
                                              KMeansOptions options) {
    if (nlist == 0 || nlist > kMaxLists) {
        return fail(VQuantError::invalid_config("nlist", "must be 1-1048576"));
    }
    return IVFRaBitQIndex(std::move(quantizer), nlist, options);
}

std::size_t IVFRaBitQIndex::nbytes() const {
    return lists_.nbytes() + (search_ ? search_->nbytes() : 0);
}

std::span<const float> IVFRaBitQIndex::centroids() const {
    return search_ ? search_->centroids() : std::span<const float>();
}

std::vector<std::size_t> IVFRaBitQIndex::list_sizes() const {
    std::vector<std::size_t> sizes(nlist_);
    for (std::size_t l = 0; l < nlist_; ++l) {
        sizes[l] = lists_.list_size(l);
    }
    return sizes;
}

Result<void> IVFRaBitQIndex::train(std::span<const float> vectors, std::size_t count, std::size_t threads,
                                   const InterruptCheck& interrupt, const Progress& progress) {
    const std::size_t expected = elements(count, dimension());
    if (vectors.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, vectors.size()));
    }
    if (size() != 0) {
        return fail(VQuantError::other("cannot train an index that holds vectors: its codes belong to the "
                                       "current centroids"));
    }
    Result<std::vector<float>> centroids =
        train_kmeans(vectors, count, dimension(), nlist_, seed(), options_, threads, interrupt, progress);
    if (!centroids) {
        return fail(centroids.error());
    }
    search_ = std::make_shared<const CentroidSearch>(*centroids, dimension());
    return {};
}

Result<std::vector<std::int64_t>> IVFRaBitQIndex::assign(std::span<const float> vectors, std::size_t count,
                                                         std::size_t threads,
                                                         const InterruptCheck& interrupt) const {
    if (!is_trained()) {
        return fail(not_trained());
    }
    const std::size_t expected = elements(count, dimension());
    if (vectors.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, vectors.size()));
    }
    std::vector<std::uint32_t> lists(count);
    assign_rows(*search_, Rows{vectors.data(), nullptr, dimension()}, count, lists.data(), threads,
                interrupt);
    return std::vector<std::int64_t>(lists.begin(), lists.end());
}

Result<void> IVFRaBitQIndex::add(std::span<const float> vectors, std::size_t count, std::size_t threads,
                                 const InterruptCheck& interrupt, const Progress& progress) {
    if (!is_trained()) {
        return fail(not_trained());
    }
    const std::size_t d = dimension();
    const std::size_t expected = elements(count, d);
    if (vectors.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, vectors.size()));
    }
    const std::size_t total = 2 * count;
    std::vector<std::uint32_t> lists(count);
    assign_rows(*search_, Rows{vectors.data(), nullptr, d}, count, lists.data(), threads, interrupt,
                [&](std::size_t done) {
                    if (progress) {
                        progress(done, total);
                    }
                });

    // Every list grows once, to its final size; row r goes to the next free place of its list, so each
    // list keeps its rows in input order.
    const std::vector<std::size_t> old_sizes = list_sizes();
    std::vector<std::size_t> positions(count);
    std::vector<std::size_t> next = old_sizes;
    for (std::size_t r = 0; r < count; ++r) {
        positions[r] = next[lists[r]]++;
    }
    const std::size_t first_id = size();
    try {
        for (std::size_t l = 0; l < nlist_; ++l) {
            lists_.append_zeros(l, next[l] - old_sizes[l]);
        }
        const std::size_t bits = total_bits();
        const std::size_t words = stream_words(d, bits);
        const std::size_t tasks = (count + kEncodeRows - 1) / kEncodeRows;
        for (std::size_t first_task = 0; first_task < tasks; first_task += kEncodeTasks) {
            interrupt.stop_if_requested();
            const std::size_t end_task = std::min(tasks, first_task + kEncodeTasks);
            parallel_for(end_task - first_task, threads, [&](std::size_t t) {
                std::vector<std::uint32_t> stream(words);
                float factors[kFactorsPerCode];
                const std::size_t from = (first_task + t) * kEncodeRows;
                const std::size_t to = std::min(count, from + kEncodeRows);
                for (std::size_t r = from; r < to; ++r) {
                    const rabitq::QuantizedVector record = quantizer_.quantize_with_centroid(
                        vectors.subspan(r * d, d), search_->centroid(lists[r]));
                    record_to_stream(record, d, bits, stream.data(), words, factors);
                    lists_.set_code(lists[r], positions[r], stream.data(), factors,
                                    static_cast<std::int64_t>(first_id + r));
                }
            });
            if (progress) {
                progress(count + std::min(count, end_task * kEncodeRows), total);
            }
        }
        interrupt.stop_if_requested();
    } catch (...) {
        lists_.truncate(old_sizes);
        throw;
    }
    return {};
}

Result<Neighbors<float>> IVFRaBitQIndex::search(std::span<const float> queries, std::size_t count,
                                                std::size_t k, std::size_t nprobe, std::size_t threads,
                                                const InterruptCheck& interrupt) const {
    if (!is_trained()) {
        return fail(not_trained());
    }
    if (k == 0) {
        return fail(VQuantError::invalid_config("k", "must be >= 1"));
    }
    if (nprobe == 0) {
        return fail(VQuantError::invalid_config("nprobe", "must be >= 1"));
    }
    const std::size_t d = dimension();
    const std::size_t expected = elements(count, d);
    if (queries.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, queries.size()));
    }
    Neighbors<float> out = padded_neighbors<float>(count, k, std::numeric_limits<float>::infinity());
    if (count == 0 || size() == 0) {
        return out;
    }
    nprobe = std::min(nprobe, nlist_);
    const EstimateScan estimate(d, total_bits(), lane_scan_kernels.active());
    const std::size_t kept = std::min(k, size());
    const std::size_t shares = std::clamp<std::size_t>(threads, 1, count);
    parallel_for(shares, shares, [&](std::size_t share) {
        const auto [share_first, share_end] = piece(count, shares, share);
        SearchBuffers& buffers = thread_search_buffers();
        ListScanner scanner(estimate, quantizer_, *search_, lists_, buffers);
        std::vector<const float*>& rows = buffers.rows;
        std::vector<std::uint32_t>& lists = buffers.lists;
        std::vector<Probe>& probes = buffers.probes;
        for (std::size_t first = share_first; first < share_end; first += kQueryBatch) {
            interrupt.stop_if_requested();
            const std::size_t n = std::min(kQueryBatch, share_end - first);
            rows.resize(n);
            for (std::size_t q = 0; q < n; ++q) {
                rows[q] = queries.data() + (first + q) * d;
            }
            lists.resize(n * nprobe);
            search_->nearest(rows.data(), n, nprobe, lists.data(), buffers.coarse);
            // Each query's lists nearest first: its best estimates come early, so the bound tightens at
            // once and the farther lists report few codes. (Grouping a batch's probes by list, so that
            // each list is read once per batch, measured slower on 1,000,000 codes in 4,096 lists,
            // nprobe 16, k 100: about 0.08 against 0.075 ms per query. A list is a few kilobytes, and a
            // query that meets its far lists first keeps many more candidates.)
            probes.resize(lists.size());
            for (std::size_t q = 0; q < n; ++q) {
                for (std::size_t r = 0; r < nprobe; ++r) {
                    probes[q * nprobe + r] =
                        Probe{rows[q], lists[q * nprobe + r], static_cast<std::uint32_t>(q)};
                }
            }
            std::vector<TopKBuffer> best(n, TopKBuffer(kept));
            scanner.scan(probes, best);
            for (std::size_t q = 0; q < n; ++q) {
                const std::vector<Scored<float>> row = best[q].take_sorted();
                for (std::size_t j = 0; j < row.size(); ++j) {
                    out.distances[(first + q) * k + j] = row[j].distance;
                    out.ids[(first + q) * k + j] = row[j].id;
                }
            }
        }
    });
    return out;
}

} // namespace vorn::index
