#include "ternary/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "ternary/norm.hpp"

namespace vorn::ternary {

namespace {

constexpr std::uint64_t kLowBits = 0x5555555555555555ull; // bit 0 of every 2-bit field

// Runs `step(word_a, word_b)` over the first `bytes` bytes of both buffers, 8 bytes per word. The
// last partial word is zero-padded: padding reads as 00 fields, which add nothing to either kernel.
// Byte order inside the word does not matter, since fields never straddle a byte.
template <class Step>
void for_each_word(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes, Step step) {
    std::size_t k = 0;
    for (; k + 8 <= bytes; k += 8) {
        std::uint64_t wa;
        std::uint64_t wb;
        std::memcpy(&wa, a + k, 8);
        std::memcpy(&wb, b + k, 8);
        step(wa, wb);
    }
    if (k < bytes) {
        std::uint64_t wa = 0;
        std::uint64_t wb = 0;
        std::memcpy(&wa, a + k, bytes - k);
        std::memcpy(&wb, b + k, bytes - k);
        step(wa, wb);
    }
}

std::size_t common_bytes(const TernaryVector& a, const TernaryVector& b) {
    return std::min(a.packed_codes.size(), b.packed_codes.size());
}

float ternary_norm(const TernaryVector& v) {
    return std::sqrt(static_cast<float>(v.positive_count + v.negative_count));
}

} // namespace

std::optional<std::size_t> ternary_hamming(const TernaryVector& a, const TernaryVector& b) {
    if (a.dimension != b.dimension) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for_each_word(a.packed_codes.data(), b.packed_codes.data(), common_bytes(a, b),
                  [&count](std::uint64_t wa, std::uint64_t wb) {
                      // A field differs when either of its two bits differs; fold the high bit onto the
                      // low one and keep one bit per field.
                      const std::uint64_t x = wa ^ wb;
                      count += static_cast<std::size_t>(std::popcount((x | (x >> 1)) & kLowBits));
                  });
    return count;
}

std::int32_t ternary_inner_product(const TernaryVector& a, const TernaryVector& b) {
    if (a.dimension != b.dimension) {
        return 0;
    }
    // Bit planes with one bit per field: +1 is low bit set and high bit clear (01), -1 the reverse
    // (10); 00 and 11 are in neither plane, so they read as 0.
    std::int64_t sum = 0;
    for_each_word(a.packed_codes.data(), b.packed_codes.data(), common_bytes(a, b),
                  [&sum](std::uint64_t wa, std::uint64_t wb) {
                      const std::uint64_t lo_a = wa & kLowBits;
                      const std::uint64_t hi_a = (wa >> 1) & kLowBits;
                      const std::uint64_t lo_b = wb & kLowBits;
                      const std::uint64_t hi_b = (wb >> 1) & kLowBits;
                      const std::uint64_t pos_a = lo_a & ~hi_a;
                      const std::uint64_t neg_a = hi_a & ~lo_a;
                      const std::uint64_t pos_b = lo_b & ~hi_b;
                      const std::uint64_t neg_b = hi_b & ~lo_b;
                      const int same = std::popcount((pos_a & pos_b) | (neg_a & neg_b));
                      const int opposite = std::popcount((pos_a & neg_b) | (neg_a & pos_b));
                      sum += same - opposite;
                  });
    // Conversion to a narrower signed type is modular (C++20), matching a wrapping 32-bit sum.
    return static_cast<std::int32_t>(sum);
}

float ternary_cosine_similarity(const TernaryVector& a, const TernaryVector& b) {
    const std::int32_t ip = ternary_inner_product(a, b);
    const float na = ternary_norm(a);
    if (na < kNormEpsilon) {
        return 0.0f;
    }
    const float nb = ternary_norm(b);
    if (nb < kNormEpsilon) {
        return 0.0f;
    }
    float r = static_cast<float>(ip) / (na * nb);
    if (r < -1.0f) {
        r = -1.0f;
    }
    if (r > 1.0f) {
        r = 1.0f;
    }
    return r;
}

namespace {

struct ByteWeights {
    float w[4];
};

// The weights of the four fields of each code byte: 01 -> +1.0, 10 -> -1.0, 00 and 11 -> +0.0.
constexpr std::array<ByteWeights, 256> make_byte_weights() {
    constexpr float code_weight[4] = {0.0f, 1.0f, -1.0f, 0.0f};
    std::array<ByteWeights, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned j = 0; j < 4; ++j) {
            table[b].w[j] = code_weight[(b >> (2 * j)) & 0b11u];
        }
    }
    return table;
}
alignas(64) constexpr std::array<ByteWeights, 256> byte_weights = make_byte_weights();

// Calls add(w_i * query[i], query[i]) for i = 0 .. query.size() - 1 in order, w_i being field i's
// weight. Zero fields are multiplied like the others: 0 * inf must give NaN.
//
// The float kernels are bound by the latency of their chains of additions, which run strictly in index
// order. Everything else stays off those chains and close to them in the instruction stream, so that
// it runs in their shadow: one table lookup gives the four weights of a code byte, and each product is
// computed right before it is added.
template <class Add>
void for_each_term(std::span<const float> query, const std::uint8_t* codes, Add&& add) {
    const float* q = query.data();
    const std::size_t whole_bytes = query.size() / 4;
    for (std::size_t k = 0; k < whole_bytes; ++k) {
        const ByteWeights& weights = byte_weights[codes[k]];
        for (std::size_t j = 0; j < 4; ++j) {
            add(weights.w[j] * q[4 * k + j], q[4 * k + j]);
        }
    }
    for (std::size_t i = 4 * whole_bytes; i < query.size(); ++i) {
        add(byte_weights[codes[i / 4]].w[i % 4] * q[i], q[i]);
    }
}

} // namespace

float asymmetric_inner_product(std::span<const float> query, const TernaryVector& v) {
    if (query.size() != v.dimension) {
        return 0.0f;
    }
    float sum = 0.0f;
    for_each_term(query, v.packed_codes.data(), [&sum](float term, float) { sum = sum + term; });
    return sum;
}

float asymmetric_cosine_distance(std::span<const float> query, const TernaryVector& v) {
    // ip from +0.0 and the query's sum of squares from -0.0, each in strict index order. The two sums
    // are independent, so running them side by side changes no bit of either and halves the time.
    float ip = 0.0f;
    float qn = 0.0f;
    if (query.size() == v.dimension) {
        float squares = -0.0f;
        for_each_term(query, v.packed_codes.data(), [&](float term, float x) {
            ip = ip + term;
            squares = squares + x * x;
        });
        qn = std::sqrt(squares);
    } else {
        qn = l2_norm(query); // no inner product, but the query norm still counts
    }
    if (qn < kNormEpsilon) {
        return 1.0f;
    }
    const float vn = ternary_norm(v);
    if (vn < kNormEpsilon) {
        return 1.0f;
    }
    return 1.0f - ip / (qn * vn);
}

} // namespace vorn::ternary
