// The float operations every AVX2 kernel builds its lane type from: eight 32-bit floats per register.
// Separate multiply and add instructions (no fused multiply-add): each product is rounded before it
// is used, as the scalar kernels round it.
//
// Included only by *_avx2.cpp files. `Local` is a type from the including file's anonymous namespace
// (usually the derived lane type itself): it gives every member function internal linkage, so no copy
// compiled with wider target flags can be picked by the linker for another file.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace vorn::lanes {

template <class Local>
struct F32x8 {
    using reg = __m256;
    static constexpr std::size_t lanes = 8;
    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static reg set1(float x) { return _mm256_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
};

} // namespace vorn::lanes
