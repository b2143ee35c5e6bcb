// The per-query tables of the lane scan (layout in lane_scan/kernels.hpp). Every entry is q_i * weight[v],
// the product the per-call kernels round; entries for the fields that share one index repeat it.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "index/lane_scan/kernels.hpp"

namespace vorn::index {

namespace {

bool looks_up(const LaneScanKernels& kernels, const LaneScan& scan) {
    return scan.bits <= kernels.lookup_bits;
}

std::size_t index_bits(const LaneScanKernels& kernels, const LaneScan& scan) {
    return kernels.index_bits == 0 ? scan.bits : kernels.index_bits;
}

} // namespace

std::size_t lane_table_floats(const LaneScanKernels& kernels, const LaneScan& scan) {
    if (!looks_up(kernels, scan)) {
        return scan.dimension;
    }
    return scan.dimension << index_bits(kernels, scan);
}

void build_lane_table(const LaneScanKernels& kernels, const LaneScan& scan, const float* q, float* table) {
    const std::size_t d = scan.dimension;
    if (!looks_up(kernels, scan)) {
        for (std::size_t i = 0; i < d; ++i) {
            table[i] = q[i];
        }
        return;
    }
    const std::size_t bits = index_bits(kernels, scan);
    const std::size_t entries = std::size_t{1} << bits;
    // The dimensions that share one index: the largest power of two of fields that fits in it.
    const std::size_t fields = std::bit_floor(std::max<std::size_t>(1, bits / scan.bits));
    const std::uint32_t mask = (std::uint32_t{1} << scan.bits) - 1;
    // Each distinct product once per dimension, then spread over the entries (a partitioned index builds
    // a table per probed list, so this runs often).
    float products[256];
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t v = 0; v <= mask; ++v) {
            products[v] = q[i] * scan.weights[v];
        }
        const std::size_t shift = i % fields * scan.bits;
        float* entry = table + i * entries;
        for (std::size_t index = 0; index < entries; ++index) {
            entry[index] = products[(index >> shift) & mask];
        }
    }
}

} // namespace vorn::index
