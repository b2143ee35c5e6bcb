// Per-ISA kernels of the rotation y = R x, reading R from its transposed (column-major) copy.
//
// Every output element is one sum: y[i] = +0.0 + R[i][0]*x[0] + R[i][1]*x[1] + ..., each product
// rounded before it is added, k increasing. The transposed copy stores column k of R contiguously, so
// the vector kernels load R[i][k] for a run of consecutive rows i with one instruction and keep one
// output element per lane; each lane adds its own terms in order, so every level gives the scalar
// kernel's bits. Interfaces take plain pointers and sizes so that each ISA's file can be compiled with
// its own target flags.
#pragma once

#include <cstddef>

#include "common/dispatch.hpp"

namespace vorn::rabitq {

struct RotationKernels {
    // y[i] = +0.0 + sum over k < dimension of transposed[k * rows + i] * x[k], for i < rows.
    void (*apply_transposed)(const float* x, const float* transposed, std::size_t rows, std::size_t dimension,
                             float* y);
};

extern const RotationKernels scalar_rotation_kernels;
extern const RotationKernels avx2_rotation_kernels;
extern const RotationKernels avx512_rotation_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<RotationKernels> rotation_kernels;

} // namespace vorn::rabitq
