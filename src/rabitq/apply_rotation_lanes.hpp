// The rotation kernel of the vector levels, written once over a float lane type V.
//
// y[i] = +0.0 + R[i][0]*x[0] + R[i][1]*x[1] + ..., each product rounded before it is added, k
// increasing. The transposed copy stores column k of R contiguously, so one load brings R[i][k] for
// V::lanes consecutive rows and each lane keeps one output element. A block holds up to V::chains
// vectors of rows, all advanced by the same column before the next: their sums are independent, so
// the additions of one row overlap with the others' instead of waiting for the one before (an
// addition's latency is several cycles, its throughput one or two per cycle). The last vector of rows
// may be partial; it is read and written with masks, so nothing outside the matrix or the output is
// touched.
//
// Register variables carry their lane shape: _f32xn holds V::lanes floats.
//
// Included only by the ISA files. Everything here is a template over a lane type that each file
// defines in an anonymous namespace, so every instantiation stays local to its file and no code
// compiled with wider target flags can be picked by the linker for the baseline build. For the same
// reason nothing here calls into the standard library.
#pragma once

#include <cstddef>

#include "rabitq/rotation_kernels.hpp"

namespace vorn::rabitq::lanes {

// Rows [first, first + (Chains - 1) * L + last_lanes), last_lanes in 1 .. L (L only when !Partial).
template <class V, int Chains, bool Partial>
void rotate_block(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                  std::size_t first, std::size_t last_lanes, float* y) {
    using reg = typename V::reg;
    constexpr std::size_t L = V::lanes;
    const typename V::tail last = V::first_lanes(Partial ? last_lanes : L);
    reg sums_f32xn[Chains];
    for (int c = 0; c < Chains; ++c) {
        sums_f32xn[c] = V::set1(0.0f);
    }
    for (std::size_t k = 0; k < dimension; ++k) {
        const float* column = transposed + k * rows + first;
        const reg xk_f32xn = V::set1(x[k]);
        for (int c = 0; c < Chains; ++c) {
            const reg column_f32xn =
                (Partial && c == Chains - 1) ? V::load(column + c * L, last) : V::load(column + c * L);
            sums_f32xn[c] = V::add(sums_f32xn[c], V::mul(column_f32xn, xk_f32xn));
        }
    }
    for (int c = 0; c < Chains; ++c) {
        if (Partial && c == Chains - 1) {
            V::store(y + first + c * L, last, sums_f32xn[c]);
        } else {
            V::store(y + first + c * L, sums_f32xn[c]);
        }
    }
}

// rotate_block<V, chains, Partial> for a vector count known only at run time (1 .. V::chains).
template <class V, bool Partial, int Chains = V::chains>
void rotate_chains(std::size_t chains, const float* x, const float* transposed, std::size_t rows,
                   std::size_t dimension, std::size_t first, std::size_t last_lanes, float* y) {
    if constexpr (Chains > 1) {
        if (chains < static_cast<std::size_t>(Chains)) {
            rotate_chains<V, Partial, Chains - 1>(chains, x, transposed, rows, dimension, first, last_lanes,
                                                  y);
            return;
        }
    }
    rotate_block<V, Chains, Partial>(x, transposed, rows, dimension, first, last_lanes, y);
}

// The kernel behind RotationKernels::apply_transposed.
template <class V>
void apply_transposed(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                      float* y) {
    constexpr std::size_t L = V::lanes;
    constexpr std::size_t block = L * V::chains;
    std::size_t first = 0;
    for (; first + block <= rows; first += block) {
        rotate_block<V, V::chains, false>(x, transposed, rows, dimension, first, L, y);
    }
    const std::size_t left = rows - first;
    if (left == 0) {
        return;
    }
    const std::size_t chains = (left + L - 1) / L;
    const std::size_t last_lanes = left - (chains - 1) * L;
    if (last_lanes == L) {
        rotate_chains<V, false>(chains, x, transposed, rows, dimension, first, L, y);
    } else {
        rotate_chains<V, true>(chains, x, transposed, rows, dimension, first, last_lanes, y);
    }
}

} // namespace vorn::rabitq::lanes
