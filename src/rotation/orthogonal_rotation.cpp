#include "rotation/orthogonal_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <span>

#include "rotation/gaussian.hpp"
#include "rotation/gram_schmidt_kernels.hpp"

namespace vorn::rotation {

namespace {

constexpr float kCollapseThreshold = 1e-10f;

// Draws between two questions to the InterruptCheck (a few milliseconds of work): a multiple of the
// batch of next_gaussians, so that slicing changes no call of it.
constexpr std::size_t kDrawsPerCheck = std::size_t{1} << 16;

// m*n as an element count, or std::bad_alloc when it cannot be held: a product that wraps around
// would otherwise allocate a small buffer and write past it. Running out of memory is the one failure
// of matrix generation, so it is reported the way allocation failure is reported everywhere.
std::size_t checked_matrix_size(std::size_t n, std::size_t m) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, m, &total) || total > std::vector<float>().max_size()) {
        throw std::bad_alloc();
    }
    return total;
}

} // namespace

namespace detail {

std::vector<float> orthogonal_rotation_matrix_reference(std::size_t n, std::size_t m, std::uint64_t seed) {
    checked_matrix_size(n, m);
    if (n == 0) {
        return {};
    }
    std::uint64_t state = seed;
    std::vector<std::vector<float>> accepted;
    accepted.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<float> v(n);
        for (std::size_t k = 0; k < n; ++k) {
            v[k] = next_gaussian(state);
        }
        for (const std::vector<float>& r : accepted) {
            float dot = -0.0f;
            for (std::size_t k = 0; k < n; ++k) {
                dot = dot + v[k] * r[k];
            }
            for (std::size_t k = 0; k < n; ++k) {
                v[k] = v[k] - dot * r[k];
            }
        }
        float sum = -0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            sum = sum + v[k] * v[k];
        }
        const float norm = std::sqrt(sum);
        if (norm > kCollapseThreshold) {
            for (std::size_t k = 0; k < n; ++k) {
                v[k] = v[k] / norm;
            }
        } else {
            v.assign(n, 0.0f);
            v[i % n] = 1.0f;
        }
        accepted.push_back(std::move(v));
    }
    std::vector<float> out;
    out.reserve(m * n);
    for (const std::vector<float>& r : accepted) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

} // namespace detail

std::vector<float> orthogonal_rotation_matrix(std::size_t n, std::size_t m, std::uint64_t seed,
                                              const InterruptCheck& interrupt) {
    std::vector<float> out(checked_matrix_size(n, m));
    if (out.empty()) {
        return out;
    }
    // Every draw is consumed whatever happens to its row, so all rows can be drawn up front; row i is
    // then reduced in place and, once finished, is the i-th accepted row. Drawing a slice at a time
    // gives the same values: the generator state runs on from one slice to the next.
    std::uint64_t state = seed;
    const std::span<float> draws(out);
    for (std::size_t first = 0; first < draws.size(); first += kDrawsPerCheck) {
        interrupt.stop_if_requested();
        next_gaussians(state, draws.subspan(first, std::min(kDrawsPerCheck, draws.size() - first)));
    }
    // Rows are finished in place by the CPU's widest Gram-Schmidt kernel; every kernel gives the
    // bits of the row-at-a-time process.
    const GramSchmidtKernels& kernels = gram_schmidt_kernels.active();
    std::vector<float> scratch(scratch_floats(kernels, n));
    if (!kernels.orthonormalise_rows(out.data(), 0, m, n, scratch.data(), interrupt)) {
        throw Interrupted{};
    }
    return out;
}

} // namespace vorn::rotation
