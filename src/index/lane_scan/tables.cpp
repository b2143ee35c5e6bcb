// The per-query tables of the lane scan (layout in lane_scan/kernels.hpp). Every entry is q_i * weight[v],
// the product the per-call kernels round; entries for the fields that share one index repeat it.
#include <emmintrin.h>

#include <algorithm>
#include <array>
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

namespace {

// 1-bit codes in tables of sixteen entries per dimension (four dimensions share an index): the entry is
// q_i * weight[1] where the dimension's bit of the index is set, else q_i * weight[0]. Chosen with bit
// masks, four entries at a time, so each entry is one of the two products bit for bit. A partitioned
// index builds a table for every list it probes, so this runs often.
void build_one_bit_table16(const LaneScan& scan, const float* q, float* table) {
    // masks[s][index]: all ones where bit s of the index is set.
    alignas(16) static constexpr auto masks = [] {
        std::array<std::array<std::uint32_t, 16>, 4> m{};
        for (std::size_t s = 0; s < 4; ++s) {
            for (std::size_t index = 0; index < 16; ++index) {
                m[s][index] = ((index >> s) & 1) != 0 ? 0xffffffffu : 0u;
            }
        }
        return m;
    }();
    for (std::size_t i = 0; i < scan.dimension; ++i) {
        const __m128 clear = _mm_set1_ps(q[i] * scan.weights[0]);
        const __m128 set = _mm_set1_ps(q[i] * scan.weights[1]);
        const std::uint32_t* mask = masks[i % 4].data();
        for (std::size_t k = 0; k < 16; k += 4) {
            const __m128 m = _mm_load_ps(reinterpret_cast<const float*>(mask + k));
            _mm_storeu_ps(table + i * 16 + k, _mm_or_ps(_mm_and_ps(m, set), _mm_andnot_ps(m, clear)));
        }
    }
}

} // namespace

void build_lane_table(const LaneScanKernels& kernels, const LaneScan& scan, const float* q, float* table) {
    const std::size_t d = scan.dimension;
    if (looks_up(kernels, scan) && scan.bits == 1 && index_bits(kernels, scan) == 4) {
        build_one_bit_table16(scan, q, table);
        return;
    }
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
