// The 16-lane count compare of the two AVX-512 Hamming scan files. `Local` is a type from the including
// file's anonymous namespace, so the two files' copies stay apart.
#pragma once

// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

namespace vorn::index::lanes {

template <class Local>
struct U32x16 {
    using reg = __m512i;
    static constexpr std::size_t lanes = 16;
    static reg load(const std::uint32_t* p) { return _mm512_load_si512(p); }
    static reg set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static unsigned below(reg counts, reg worst) {
        return static_cast<unsigned>(_mm512_cmplt_epu32_mask(counts, worst));
    }
};

} // namespace vorn::index::lanes
