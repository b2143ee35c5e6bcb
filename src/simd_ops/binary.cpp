/*
 * Packs 0/1 byte arrays into bit codes (bit j of byte k is input 8k + j) and unpacks them, and
 * measures codes against queries. Hamming counts go to the dispatched Hamming kernels. Float
 * queries against 1-bit codes go to the dispatched asymmetric kernels, which return the signed sum
 * q·c with each c_i = ±1. The L2 forms rebuild the squared distance from that sum, the query's sum
 * of squares and the dimension. AsymmetricQuery keeps the query next to its negation so that batch
 * calls reuse them.
 */
#include "simd_ops/binary.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "simd_ops/asymmetric_kernels.hpp"
#include "simd_ops/hamming_kernels.hpp"

namespace vorn::simd_ops {

namespace {

// Any nonzero input byte counts as a set bit; count is at most 8 and the unused high bits stay
// zero.
std::uint8_t pack_byte(const std::uint8_t* bits, std::size_t count) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < count; ++j) {
        byte |= static_cast<std::uint8_t>((bits[j] != 0 ? 1u : 0u) << j);
    }
    return byte;
}

// Packs 128 values into 16 bytes: each compare-and-movemask turns 16 input bytes into two output
// bytes, least significant bit first (SSE2 is part of the x86-64 baseline).
void pack_block_128(const std::uint8_t* bits, std::uint8_t* out) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + 16 * k));
        // movemask sets a bit for each zero byte, so inverting its low 16 bits marks the nonzero
        // inputs.
        const unsigned is_zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(values, zero)));
        const unsigned mask = ~is_zero & 0xFFFFu;
        out[2 * k] = static_cast<std::uint8_t>(mask);
        out[2 * k + 1] = static_cast<std::uint8_t>(mask >> 8);
    }
#else
    // Without SSE2 the same 16 bytes are built eight inputs at a time.
    for (int k = 0; k < 16; ++k) {
        out[k] = pack_byte(bits + 8 * k, 8);
    }
#endif
}

// unpack_table[b] holds the eight 0/1 bytes of b, least significant bit first.
constexpr std::array<std::uint64_t, 256> make_unpack_table() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint64_t word = 0;
        for (unsigned j = 0; j < 8; ++j) {
            word |= static_cast<std::uint64_t>((b >> j) & 1u) << (8 * j);
        }
        table[b] = word;
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> unpack_table = make_unpack_table();
static_assert(std::endian::native == std::endian::little, "the unpack table assumes little-endian stores");

float sum_of_squares(std::span<const float> values) {
    // Starting from -0.0 keeps the first addition exact (-0.0 + x is x); an empty query gives
    // -0.0.
    float sum = -0.0f;
    for (const float v : values) {
        sum = sum + v * v;
    }
    return sum;
}

float l2_from_parts(float norm_sqr, std::size_t d, float ip) {
    // With c_i = ±1, |q - c|^2 = |q|^2 + d - 2 q·c. For q = (1, 2) with both bits set: 5 + 2 - 6 =
    // 1, which is (1-1)^2 + (2-1)^2. ip + ip doubles exactly.
    return (norm_sqr + static_cast<float>(d)) - (ip + ip);
}

} // namespace

Result<void> pack_binary_fast(std::span<const std::uint8_t> bits, std::span<std::uint8_t> out) {
    const std::size_t n = bits.size();
    const std::size_t needed = packed_size(n);
    if (out.size() < needed) {
        return fail(VQuantError::dimension_mismatch(needed, out.size()));
    }
    // Whole 128-input blocks go through the vector packer first, then the remaining whole bytes;
    // bytes of out past `needed` are not written. For n = 131, one block fills out[0..15] and
    // out[16] holds the last 3 bits.
    const std::size_t full = n / 8;
    std::size_t k = 0;
    for (; k + 16 <= full; k += 16) {
        pack_block_128(bits.data() + 8 * k, out.data() + k);
    }
    for (; k < full; ++k) {
        out[k] = pack_byte(bits.data() + 8 * k, 8);
    }
    if (n % 8 != 0) {
        out[full] = pack_byte(bits.data() + 8 * full, n % 8);
    }
    return {};
}

void unpack_binary(std::span<const std::uint8_t> packed, std::span<std::uint8_t> out) {
    // out.size() sets how many bits are read: packed must hold at least (out.size() + 7) / 8
    // bytes. Whole bytes are expanded by table lookup, the rest bit by bit.
    const std::size_t full = out.size() / 8;
    for (std::size_t k = 0; k < full; ++k) {
        std::memcpy(out.data() + 8 * k, &unpack_table[packed[k]], 8);
    }
    for (std::size_t i = 8 * full; i < out.size(); ++i) {
        out[i] = (packed[i / 8] >> (i % 8)) & 1u;
    }
}

std::uint64_t hamming_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Only the common prefix of the two codes is compared.
    const std::size_t m = a.size() < b.size() ? a.size() : b.size();
    return hamming_kernels.active().hamming(a.data(), b.data(), m);
}

bool batch_hamming(std::span<const std::uint8_t> query, const CodeBatch& codes, std::uint32_t* out) {
    // Below 2^29 common bytes at most 2^32 - 8 bits can differ, so the 32-bit kernels serve.
    constexpr std::size_t kFitsIn32Bits = std::size_t{1} << 29;
    const HammingKernels& kernels = hamming_kernels.active();
    // The 32-bit kernels are used only below the limit. The gathered path passes the full query
    // length together with each code's size.
    if (codes.pointers != nullptr && query.size() < kFitsIn32Bits) {
        kernels.gathered_hamming(query.data(), query.size(), codes.pointers, codes.sizes, codes.count, out);
        return true;
    }
    const std::size_t n_block = query.size() < codes.width ? query.size() : codes.width;
    if (codes.pointers == nullptr && n_block < kFitsIn32Bits) {
        kernels.batch_hamming(query.data(), n_block, codes.block, codes.width, codes.count, out);
        return true;
    }
    // The fallback counts in 64 bits and stops with false at the first code whose count exceeds 32
    // bits; entries before it are already written.
    for (std::size_t r = 0; r < codes.count; ++r) {
        const std::span<const std::uint8_t> code = codes.code(r);
        const std::size_t n = query.size() < code.size() ? query.size() : code.size();
        const std::uint64_t count = kernels.hamming(query.data(), code.data(), n);
        if (count > UINT32_MAX) {
            return false;
        }
        out[r] = static_cast<std::uint32_t>(count);
    }
    return true;
}

Result<float> asymmetric_inner_product(std::span<const float> query, std::span<const std::uint8_t> codes) {
    const std::size_t need = packed_size(query.size());
    if (codes.size() < need) {
        return fail(VQuantError::dimension_mismatch(need, codes.size()));
    }
    // Bytes past ceil(d / 8) are ignored.
    return inner_product_scalar(query.data(), query.size(), codes.data());
}

Result<float> asymmetric_l2_squared(std::span<const float> query, std::span<const std::uint8_t> codes) {
    const float norm_sqr = sum_of_squares(query);
    // A failed inner product is returned unchanged.
    Result<float> ip = asymmetric_inner_product(query, codes);
    if (!ip) {
        return ip;
    }
    return l2_from_parts(norm_sqr, query.size(), *ip);
}

AsymmetricQuery::AsymmetricQuery(std::span<const float> query)
    : dimension_(query.size()), values_(2 * query.size()), sum_of_squares_(simd_ops::sum_of_squares(query)) {
    // values_ holds q in [0, d) and -q in [d, 2d).
    for (std::size_t i = 0; i < dimension_; ++i) {
        values_[i] = query[i];
        values_[dimension_ + i] = -query[i];
    }
}

Result<void> batch_asymmetric_l2(const AsymmetricQuery& query, const CodeBatch& codes, float* out) {
    const std::size_t need = query.code_bytes();
    const AsymmetricKernels& kernels = asymmetric_kernels.active();
    if (codes.pointers == nullptr) {
        // An empty strided batch passes whatever its width. Every size is checked before any
        // kernel runs, so a failure leaves out untouched.
        if (codes.count != 0 && codes.width < need) {
            return fail(VQuantError::dimension_mismatch(need, codes.width));
        }
        kernels.batch_inner_product(query.values(), query.negated(), query.dimension(), codes.block,
                                    codes.width, codes.count, out);
    } else {
        for (std::size_t r = 0; r < codes.count; ++r) {
            if (codes.sizes[r] < need) {
                return fail(VQuantError::dimension_mismatch(need, codes.sizes[r]));
            }
        }
        kernels.gathered_inner_product(query.values(), query.negated(), query.dimension(), codes.pointers,
                                       codes.count, out);
    }
    // The kernels leave inner products in out, and this loop turns them into squared distances in
    // place.
    for (std::size_t r = 0; r < codes.count; ++r) {
        out[r] = l2_from_parts(query.sum_of_squares(), query.dimension(), out[r]);
    }
    return {};
}

Result<float> multibit_inner_product(std::span<const float> query, std::span<const std::uint16_t> codes,
                                     std::uint64_t code_bits) {
    if (code_bits > kMaxCodeBits) {
        return fail(VQuantError::other("total_bits must be at most " + std::to_string(kMaxCodeBits)));
    }
    // centre is (2^code_bits - 1) / 2: with 3 bits it is 3.5, so code 0 weighs -3.5 and code 7
    // weighs +3.5.
    const float centre = (static_cast<float>(std::uint64_t{1} << code_bits) + -1.0f) * 0.5f;
    // Only the common length of query and codes is summed, in index order from -0.0.
    const std::size_t m = query.size() < codes.size() ? query.size() : codes.size();
    float sum = -0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        sum = sum + query[i] * (static_cast<float>(codes[i]) - centre);
    }
    return sum;
}

} // namespace vorn::simd_ops
