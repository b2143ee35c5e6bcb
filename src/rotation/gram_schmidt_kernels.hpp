// Per-ISA kernels of the modified Gram-Schmidt process behind orthogonal_rotation_matrix.
//
// Row i of the matrix is reduced against rows 0 .. i-1 in order: dot = -0.0 + v[0]*r[0] + v[1]*r[1]
// + ... (each product rounded, then added, k increasing), then v[k] = v[k] - dot*r[k] for every k
// (product rounded, then subtracted). The reduced row is then divided by its norm, the rounded square
// root of -0.0 + v[0]*v[0] + ..., or replaced by e_(i mod n) when that norm is at most 1e-10f or NaN.
//
// The vector kernels put one new row in each SIMD lane: the rows of a pass are independent while they
// are reduced against the rows finished before the pass, and inside the pass each finished row is
// removed from the rows after it at once (same order of basis rows for every row). No lane ever splits
// or reorders its sums, so every level gives the scalar kernel's bits. Interfaces take plain pointers
// and sizes so that each ISA's file can be compiled with its own target flags.
//
// A kernel asks its InterruptCheck before each group of rows it takes together and every
// kBasisRowsPerCheck basis rows while it reduces them, so that at most 64 * 64 reductions of a row of n
// floats separate two questions (a fraction of a second at n = 65,536). Asking reads nothing of the
// matrix, so it changes no bit of it.
#pragma once

#include <cstddef>

#include "common/dispatch.hpp"
#include "common/interrupt.hpp"

namespace vorn::rotation {

struct GramSchmidtKernels {
    // Scratch the kernel needs, in rows of n floats (0 for the scalar kernel); see scratch_floats.
    std::size_t scratch_rows;
    // Finishes rows [start, start + count) of the row-major matrix (n columns, n >= 1) in place, rows
    // [0, start) being finished already: each row in turn is reduced against every earlier row of the
    // matrix, then normalised or replaced by its fallback unit vector. `scratch` holds
    // scratch_floats(kernels, n) floats and must not overlap the matrix. Returns false as soon as
    // `interrupt` asks to stop, the rows from `start` on then unspecified; true when every row is done.
    bool (*orthonormalise_rows)(float* matrix, std::size_t start, std::size_t count, std::size_t n,
                                float* scratch, const InterruptCheck& interrupt);
};

// Basis rows a kernel removes from its rows between two questions to its InterruptCheck.
inline constexpr std::size_t kBasisRowsPerCheck = 64;

// The vector kernels stream every pass through their scratch once per earlier row, so they align it
// to 64 bytes themselves (a vector access that splits a cache line costs two): the scratch holds
// scratch_rows * n floats plus the 16 this may skip.
constexpr std::size_t scratch_floats(const GramSchmidtKernels& kernels, std::size_t n) {
    return kernels.scratch_rows == 0 ? 0 : kernels.scratch_rows * n + 16;
}

extern const GramSchmidtKernels scalar_gram_schmidt_kernels;
extern const GramSchmidtKernels avx2_gram_schmidt_kernels;
extern const GramSchmidtKernels avx512_gram_schmidt_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<GramSchmidtKernels> gram_schmidt_kernels;

// Shared by every level (compiled at the baseline): row i (n floats at v) has been reduced and
// `sum_of_squares` is -0.0 + v[0]*v[0] + ... in index order. Divides the row by the square root of
// that sum (true division), or replaces it by e_(i mod n) when the root is at most 1e-10f or NaN.
void finish_row(float* v, std::size_t i, std::size_t n, float sum_of_squares);

} // namespace vorn::rotation
