// One-row-per-lane modified Gram-Schmidt, shared by the AVX2 and AVX-512 files.
//
// A pass takes up to `lanes * chains` consecutive rows and transposes them into scratch, column k at
// scratch + k * stride with row j in lane j, so that one vector load reads column k of `lanes` rows.
// The pass then
//   1. reduces all its rows against the rows finished before it, one basis row per sweep over the
//      columns; the sweep that subtracts basis row b-1 also accumulates every lane's dot product with
//      row b, and the last one the sums of squares, so each column is loaded and stored once per
//      basis row;
//   2. finishes its rows in order: row j is copied back and normalised (finish_row), then removed from
//      the lanes after it by one dot sweep and one update sweep (which also gives the next row's sum of
//      squares).
// Every lane therefore sees the basis rows in the same order as the row-at-a-time process, and each of
// its sums runs from -0.0 over k = 0, 1, ... with every product rounded before it is added: the scalar
// kernel's bits. `chains` vectors of lanes run side by side so that the additions of independent sums
// overlap instead of waiting for each other.
//
// Register variables carry their lane shape: _f32xn holds V::lanes floats.
//
// Included only by the ISA files. Everything here is a template over a lane type that each file defines
// in an anonymous namespace, so every instantiation stays local to its file and no code compiled with
// wider target flags can be picked by the linker for the baseline build. For the same reason nothing
// here calls into the standard library, and the InterruptCheck is asked through its out-of-line
// requested().
#pragma once

#include <cstddef>
#include <cstdint>

#include "rotation/gram_schmidt_kernels.hpp"

namespace vorn::rotation::lanes {

// What a sweep does at each column k to every active lane v (the lane's row value v[k]):
enum : unsigned {
    kUpdate = 1,  // v[k] = v[k] - update_dots[lane] * update_row[k], stored back
    kDot = 2,     // dots_out[lane] = -0.0 + sum over k of v[k] * dot_row[k] (v[k] after the update)
    kSquares = 4, // squares_out[lane] = -0.0 + sum over k of v[k] * v[k] (v[k] after the update)
};

struct SweepArgs {
    float* columns; // lane 0 of the first active vector in column 0; column k at columns + k * stride
    std::size_t stride;
    std::size_t n;
    const float* update_row;
    const float* update_dots; // one per active lane; may be the same array as dots_out
    const float* dot_row;
    float* dots_out;
    float* squares_out;
};

template <class V, int Chains, unsigned Ops>
void sweep(const SweepArgs& a) {
    using reg = typename V::reg;
    constexpr std::size_t L = V::lanes;
    reg update_dots_f32xn[Chains];
    reg dots_f32xn[Chains];
    reg squares_f32xn[Chains];
    for (int c = 0; c < Chains; ++c) {
        update_dots_f32xn[c] = (Ops & kUpdate) ? V::load(a.update_dots + c * L) : V::set1(0.0f);
        dots_f32xn[c] = V::set1(-0.0f);
        squares_f32xn[c] = V::set1(-0.0f);
    }
    for (std::size_t k = 0; k < a.n; ++k) {
        float* column = a.columns + k * a.stride;
        const reg update_row_f32xn = (Ops & kUpdate) ? V::set1(a.update_row[k]) : V::set1(0.0f);
        const reg dot_row_f32xn = (Ops & kDot) ? V::set1(a.dot_row[k]) : V::set1(0.0f);
        for (int c = 0; c < Chains; ++c) {
            reg v_f32xn = V::load(column + c * L);
            if constexpr ((Ops & kUpdate) != 0) {
                v_f32xn = V::sub(v_f32xn, V::mul(update_dots_f32xn[c], update_row_f32xn));
                V::store(column + c * L, v_f32xn);
            }
            if constexpr ((Ops & kDot) != 0) {
                dots_f32xn[c] = V::add(dots_f32xn[c], V::mul(v_f32xn, dot_row_f32xn));
            }
            if constexpr ((Ops & kSquares) != 0) {
                squares_f32xn[c] = V::add(squares_f32xn[c], V::mul(v_f32xn, v_f32xn));
            }
        }
    }
    for (int c = 0; c < Chains; ++c) {
        if constexpr ((Ops & kDot) != 0) {
            V::store(a.dots_out + c * L, dots_f32xn[c]);
        }
        if constexpr ((Ops & kSquares) != 0) {
            V::store(a.squares_out + c * L, squares_f32xn[c]);
        }
    }
}

// sweep<V, chains, Ops> for a chain count known only at run time (1 .. V::chains).
template <class V, unsigned Ops, int Chains = V::chains>
void sweep_chains(std::size_t chains, const SweepArgs& a) {
    if constexpr (Chains > 1) {
        if (chains < static_cast<std::size_t>(Chains)) {
            sweep_chains<V, Ops, Chains - 1>(chains, a);
            return;
        }
    }
    sweep<V, Chains, Ops>(a);
}

// The kernel behind GramSchmidtKernels::orthonormalise_rows; scratch holds lanes * chains * n + 16
// floats, of which it uses the 64-byte aligned part. `interrupt` is asked before each pass and every
// kBasisRowsPerCheck basis rows of its first stage (the one that grows with the matrix); the second
// stage is a fixed lanes * chains sweeps.
template <class V>
bool orthonormalise_rows(float* matrix, std::size_t start, std::size_t count, std::size_t n,
                         float* unaligned_scratch, const InterruptCheck& interrupt) {
    constexpr std::size_t L = V::lanes;
    constexpr std::size_t W = V::lanes * V::chains;
    const std::uintptr_t misalignment = reinterpret_cast<std::uintptr_t>(unaligned_scratch) % 64;
    float* scratch = unaligned_scratch + (misalignment == 0 ? 0 : (64 - misalignment) / sizeof(float));
    alignas(64) float dots[W];
    alignas(64) float squares[W];
    const std::size_t end = start + count;
    for (std::size_t first = start; first < end; first += W) {
        if (interrupt.requested()) {
            return false;
        }
        const std::size_t rows = end - first < W ? end - first : W;
        const std::size_t chains = (rows + L - 1) / L;
        for (std::size_t j = 0; j < rows; ++j) {
            const float* row = matrix + (first + j) * n;
            for (std::size_t k = 0; k < n; ++k) {
                scratch[k * W + j] = row[k];
            }
        }
        // Lanes past the last row compute on zeros and are never copied back.
        for (std::size_t j = rows; j < chains * L; ++j) {
            for (std::size_t k = 0; k < n; ++k) {
                scratch[k * W + j] = 0.0f;
            }
        }

        if (first == 0) {
            sweep_chains<V, kSquares>(chains, {scratch, W, n, nullptr, nullptr, nullptr, nullptr, squares});
        } else {
            sweep_chains<V, kDot>(chains, {scratch, W, n, nullptr, nullptr, matrix, dots, nullptr});
            for (std::size_t b = 1; b < first; ++b) {
                sweep_chains<V, kUpdate | kDot>(
                    chains, {scratch, W, n, matrix + (b - 1) * n, dots, matrix + b * n, dots, nullptr});
                if (b % kBasisRowsPerCheck == 0 && interrupt.requested()) {
                    return false;
                }
            }
            sweep_chains<V, kUpdate | kSquares>(
                chains, {scratch, W, n, matrix + (first - 1) * n, dots, nullptr, nullptr, squares});
        }

        for (std::size_t j = 0; j < rows; ++j) {
            float* row = matrix + (first + j) * n;
            for (std::size_t k = 0; k < n; ++k) {
                row[k] = scratch[k * W + j];
            }
            finish_row(row, first + j, n, squares[j]);
            if (j + 1 == rows) {
                break;
            }
            // Vectors holding only finished lanes are skipped; finished lanes that share a vector with
            // unfinished ones are overwritten with values nobody reads.
            const std::size_t skip = (j + 1) / L;
            float* columns = scratch + skip * L;
            sweep_chains<V, kDot>(chains - skip,
                                  {columns, W, n, nullptr, nullptr, row, dots + skip * L, nullptr});
            sweep_chains<V, kUpdate | kSquares>(
                chains - skip, {columns, W, n, row, dots + skip * L, nullptr, nullptr, squares + skip * L});
        }
    }
    return true;
}

} // namespace vorn::rotation::lanes
