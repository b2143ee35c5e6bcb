// The float operations every AVX-512 kernel builds its lane type from: sixteen 32-bit floats per
// register. Separate multiply and add instructions (no fused multiply-add): each product is rounded
// before it is used, as the scalar kernels round it.
//
// Included only by *_avx512.cpp files. `Local` is a type from the including file's anonymous namespace
// (usually the derived lane type itself): it gives every member function internal linkage, so no copy
// compiled with wider target flags can be picked by the linker for another file.
#pragma once

// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>

namespace vorn::lanes {

template <class Local>
struct F32x16 {
    using reg = __m512;
    static constexpr std::size_t lanes = 16;
    static reg load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    static reg set1(float x) { return _mm512_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    static reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
    // The second operand when either is NaN or both are zero, as the x86 instruction does.
    static reg max(reg a, reg b) { return _mm512_max_ps(a, b); }
    static reg abs(reg a) { return _mm512_abs_ps(a); }
    // The largest lane, in a tree of maxima; for lanes that hold no NaN.
    static float largest_lane(reg a) { return _mm512_reduce_max_ps(a); }

    // Loads and stores of a whole vector, or of the first `count` lanes of the last partial vector of an
    // array (the tail from first_lanes): there the lanes past the end read zeros and are not written.
    struct whole {};
    using tail = __mmask16;
    static tail first_lanes(std::size_t count) { return static_cast<__mmask16>((1u << count) - 1); }
    static reg load(const float* p, whole) { return _mm512_loadu_ps(p); }
    static reg load(const float* p, tail m) { return _mm512_maskz_loadu_ps(m, p); }
    static void store(float* p, whole, reg v) { _mm512_storeu_ps(p, v); }
    static void store(float* p, tail m, reg v) { _mm512_mask_storeu_ps(p, m, v); }
};

} // namespace vorn::lanes
