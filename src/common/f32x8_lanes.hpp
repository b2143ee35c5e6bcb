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
    static reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
    // The second operand when either is NaN or both are zero, as the x86 instruction does.
    static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
    static reg abs(reg a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    // The largest lane, in a tree of maxima; for lanes that hold no NaN.
    static float largest_lane(reg a) {
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
    }

    // Loads and stores of a whole vector, or of the first `count` lanes of the last partial vector of an
    // array (the tail from first_lanes): there the lanes past the end read zeros and are not written.
    struct whole {};
    using tail = __m256i; // all ones in the lanes below count
    static tail first_lanes(std::size_t count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static reg load(const float* p, whole) { return _mm256_loadu_ps(p); }
    static reg load(const float* p, tail m) { return _mm256_maskload_ps(p, m); }
    static void store(float* p, whole, reg v) { _mm256_storeu_ps(p, v); }
    static void store(float* p, tail m, reg v) { _mm256_maskstore_ps(p, m, v); }
};

} // namespace vorn::lanes
