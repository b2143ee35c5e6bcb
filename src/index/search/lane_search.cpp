#include "index/search/lane_search.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "index/search/shared_search.hpp"

namespace vorn::index {

namespace {

constexpr std::size_t kTableBudgetBytes = 256 * 1024; // tables of one batch of queries
constexpr std::size_t kRunBytes = 64 * 1024;          // codes scanned by a batch while in cache
constexpr std::size_t kMinBlocksPerThread = 64;       // below this a run is not worth a thread

class Searcher {
public:
    Searcher(const LaneCodes& codes, const LaneScan& scan, const LaneScanKernels& kernels, std::size_t k,
             const PrepareQuery& prepare)
        : codes_(codes), scan_(scan), kernels_(kernels), k_(std::min(k, codes.size())), prepare_(prepare),
          table_floats_(lane_table_floats(kernels, scan)) {
        const std::size_t block_bytes =
            (scan.words_per_code + scan.factors_per_code) * kBlockLanes * sizeof(float);
        run_blocks_ = std::max<std::size_t>(1, kRunBytes / block_bytes);
        first_run_blocks_ = block_count(k_);
        batch_ = std::max<std::size_t>(1, kTableBudgetBytes / std::max<std::size_t>(1, table_floats_ * 4));
    }

    std::size_t kept() const { return k_; }

    // The best of the share's blocks for each of its queries, best first: results[q - first_query].
    void run(const Share& share, ShareRows<float>& results, const InterruptCheck& interrupt) const {
        std::vector<float> values(scan_.dimension);
        std::vector<Candidate> candidates(std::max(run_blocks_, first_run_blocks_) * kBlockLanes);
        for (std::size_t first = share.first_query; first < share.end_query; first += batch_) {
            const std::size_t in_batch = std::min(batch_, share.end_query - first);
            std::vector<float> tables(in_batch * table_floats_);
            std::vector<float> norms(in_batch);
            std::vector<TopK<float>> best;
            best.reserve(in_batch);
            for (std::size_t j = 0; j < in_batch; ++j) {
                norms[j] = prepare_(first + j, values.data());
                build_lane_table(kernels_, scan_, values.data(), tables.data() + j * table_floats_);
                best.emplace_back(k_);
            }
            // The first run only fills the top k: until it is full every code is reported, so a long
            // first run would offer thousands of codes one by one.
            for (std::size_t block = share.first_unit, blocks = 0; block < share.end_unit; block += blocks) {
                blocks = std::min(block == share.first_unit ? first_run_blocks_ : run_blocks_,
                                  share.end_unit - block);
                const std::size_t first_code = block * kBlockLanes;
                const LaneRange range{codes_.words().data() + block * scan_.words_per_code * kBlockLanes,
                                      codes_.factors().data() + block * scan_.factors_per_code * kBlockLanes,
                                      std::min(blocks * kBlockLanes, codes_.size() - first_code),
                                      codes_.blocks() - block};
                for (std::size_t j = 0; j < in_batch; ++j) {
                    const Bound<float> bound = best[j].bound();
                    const std::size_t found =
                        kernels_.scan(scan_, LaneQuery{tables.data() + j * table_floats_, norms[j]}, range,
                                      ScanBound{bound.everything, bound.worst}, candidates.data());
                    for (std::size_t c = 0; c < found; ++c) {
                        best[j].offer(candidates[c].distance,
                                      static_cast<std::int64_t>(first_code + candidates[c].index));
                    }
                }
                // A run for a batch of queries: at most milliseconds (the tables of a batch fill 256 KiB).
                // The throw stays here, out of the hot path's calls: it was measured 0.4 us cheaper per
                // call of a small index than a call to stop_if_requested.
                if (interrupt.requested()) [[unlikely]] {
                    throw Interrupted{};
                }
            }
            for (std::size_t j = 0; j < in_batch; ++j) {
                results[first + j - share.first_query] = best[j].take_sorted();
            }
        }
    }

private:
    const LaneCodes& codes_;
    const LaneScan& scan_;
    const LaneScanKernels& kernels_;
    std::size_t k_;
    const PrepareQuery& prepare_;
    std::size_t table_floats_;
    std::size_t run_blocks_;
    std::size_t first_run_blocks_;
    std::size_t batch_;
};

} // namespace

Neighbors<float> search_lanes(const LaneCodes& codes, const LaneScan& scan, const LaneScanKernels& kernels,
                              std::size_t count, std::size_t k, std::size_t threads,
                              const PrepareQuery& prepare, const InterruptCheck& interrupt) {
    const bool negated = scan.finish == Finish::negated_inner_product;
    Neighbors<float> out = padded_neighbors<float>(
        count, k, negated ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity(),
        interrupt);
    if (count == 0 || codes.size() == 0) {
        return out;
    }
    const auto write_row = [&](std::size_t q, const std::vector<Scored<float>>& row) {
        for (std::size_t j = 0; j < row.size(); ++j) {
            out.distances[q * k + j] = negated ? -row[j].distance : row[j].distance;
            out.ids[q * k + j] = row[j].id;
        }
    };
    const Searcher searcher(codes, scan, kernels, k, prepare);
    share_search<float>(
        count, searcher.kept(), codes.blocks(), threads, kMinBlocksPerThread,
        [&](const Share& share, ShareRows<float>& rows) { searcher.run(share, rows, interrupt); }, write_row,
        interrupt);
    return out;
}

} // namespace vorn::index
