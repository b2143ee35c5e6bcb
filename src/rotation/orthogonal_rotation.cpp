#include "rotation/orthogonal_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "rotation/gaussian.hpp"

namespace vorn::rotation {

namespace {

constexpr float kCollapseThreshold = 1e-10f;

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

float dot_from_negative_zero(const float* v, const float* r, std::size_t n) {
    float dot = -0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        dot = dot + v[k] * r[k];
    }
    return dot;
}

// Normalises a reduced row in place, or replaces it by e_(i mod n) when it has collapsed (norm at or
// below the threshold, or NaN).
void finish_row(float* v, std::size_t i, std::size_t n) {
    // Squares are never -0.0, so starting this sum from -0.0 or +0.0 gives the same bits.
    const float norm = std::sqrt(dot_from_negative_zero(v, v, n));
    if (norm > kCollapseThreshold) {
        for (std::size_t k = 0; k < n; ++k) {
            v[k] = v[k] / norm;
        }
    } else {
        std::fill(v, v + n, 0.0f);
        v[i % n] = 1.0f;
    }
}

} // namespace

namespace detail {

void project_out_rows_scalar(float* rows, std::size_t count, const float* basis, std::size_t num_basis,
                             std::size_t n) {
    for (std::size_t b = 0; b < num_basis; ++b) {
        const float* r = basis + b * n;
        for (std::size_t lane = 0; lane < count; ++lane) {
            float* v = rows + lane * n;
            const float dot = dot_from_negative_zero(v, r, n);
            for (std::size_t k = 0; k < n; ++k) {
                v[k] = v[k] - dot * r[k];
            }
        }
    }
}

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

std::vector<float> orthogonal_rotation_matrix(std::size_t n, std::size_t m, std::uint64_t seed) {
    std::vector<float> out(checked_matrix_size(n, m));
    if (n == 0) {
        return out;
    }
    // Every draw is consumed whatever happens to its row, so all rows can be drawn up front; row i is
    // then reduced in place and, once finished, is the i-th accepted row.
    std::uint64_t state = seed;
    for (float& x : out) {
        x = next_gaussian(state);
    }
    for (std::size_t start = 0; start < m; start += detail::kGramSchmidtBlock) {
        const std::size_t count = std::min(detail::kGramSchmidtBlock, m - start);
        float* block = out.data() + start * n;
        detail::project_out_rows_scalar(block, count, out.data(), start, n);
        for (std::size_t j = 0; j < count; ++j) {
            float* row = block + j * n;
            detail::project_out_rows_scalar(row, 1, block, j, n);
            finish_row(row, start + j, n);
        }
    }
    return out;
}

} // namespace vorn::rotation
