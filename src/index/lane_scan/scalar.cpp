// Scalar lane scan: the reference every other level must match. One code at a time, its sum over the
// dimensions in index order, each term looked up in the query's plain table of 2^bits terms per
// dimension (any code width).
#include "index/lane_scan/finish.hpp"
#include "index/storage/lane_codes.hpp"

namespace vorn::index {

namespace {

// The value of dimension i of a code whose first word is at `words` (its words 16 apart).
std::uint32_t lane_value(const std::uint32_t* words, std::size_t i, std::size_t bits) {
    const std::size_t at = i * bits;
    const std::size_t word = at / 32;
    const std::size_t shift = at % 32;
    std::uint64_t pair = words[word * kBlockLanes];
    if (shift + bits > 32) {
        pair |= std::uint64_t{words[(word + 1) * kBlockLanes]} << 32;
    }
    return static_cast<std::uint32_t>(pair >> shift) & ((std::uint32_t{1} << bits) - 1);
}

std::size_t scan_scalar(const LaneScan& scan, const LaneQuery& query, LaneRange range, ScanBound bound,
                        Candidate* out) {
    const std::size_t entries = std::size_t{1} << scan.bits;
    std::size_t written = 0;
    for (std::size_t code = 0; code < range.count; ++code) {
        const std::size_t block = code / kBlockLanes;
        const std::size_t lane = code % kBlockLanes;
        const std::uint32_t* words = range.words + block * scan.words_per_code * kBlockLanes + lane;
        float ip = 0.0f;
        for (std::size_t i = 0; i < scan.dimension; ++i) {
            ip = ip + query.table[i * entries + lane_value(words, i, scan.bits)];
        }
        const float* factors = range.factors + block * scan.factors_per_code * kBlockLanes + lane;
        const float distance = finish_distance(scan.finish, ip, query.norm, factors, kBlockLanes);
        if (within(distance, bound)) {
            out[written++] = {distance, static_cast<std::uint32_t>(code)};
        }
    }
    return written;
}

} // namespace

const LaneScanKernels scalar_lane_scan_kernels = {0, 8, scan_scalar};

} // namespace vorn::index
