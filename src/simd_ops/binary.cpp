#include "simd_ops/binary.hpp"

#include <bit>
#include <cstring>

namespace vorn::simd_ops {

namespace {

std::uint8_t pack_byte(const std::uint8_t* bits, std::size_t count) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < count; ++j) {
        byte |= static_cast<std::uint8_t>((bits[j] != 0 ? 1u : 0u) << j);
    }
    return byte;
}

} // namespace

Result<void> pack_binary_fast(std::span<const std::uint8_t> bits, std::span<std::uint8_t> out) {
    const std::size_t n = bits.size();
    const std::size_t needed = packed_size(n);
    if (out.size() < needed) {
        return fail(VQuantError::dimension_mismatch(needed, out.size()));
    }
    const std::size_t full = n / 8;
    for (std::size_t k = 0; k < full; ++k) {
        out[k] = pack_byte(bits.data() + 8 * k, 8);
    }
    if (n % 8 != 0) {
        out[full] = pack_byte(bits.data() + 8 * full, n % 8);
    }
    return {};
}

void unpack_binary(std::span<const std::uint8_t> packed, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = (packed[i / 8] >> (i % 8)) & 1u;
    }
}

std::uint64_t hamming_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t m = a.size() < b.size() ? a.size() : b.size();
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a.data() + i, 8);
        std::memcpy(&wb, b.data() + i, 8);
        count += static_cast<std::uint64_t>(std::popcount(wa ^ wb));
    }
    for (; i < m; ++i) {
        count += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    }
    return count;
}

Result<float> asymmetric_inner_product(std::span<const float> query, std::span<const std::uint8_t> codes) {
    const std::size_t d = query.size();
    const std::size_t need = packed_size(d);
    if (codes.size() < need) {
        return fail(VQuantError::dimension_mismatch(need, codes.size()));
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        const float q = query[i];
        sum = sum + (((codes[i / 8] >> (i % 8)) & 1u) != 0 ? q : -q);
    }
    return sum;
}

namespace {

float sum_of_squares(std::span<const float> values) {
    float sum = -0.0f;
    for (const float v : values) {
        sum = sum + v * v;
    }
    return sum;
}

float l2_from_parts(float norm_sqr, std::size_t d, float ip) {
    return (norm_sqr + static_cast<float>(d)) - (ip + ip);
}

} // namespace

Result<float> asymmetric_l2_squared(std::span<const float> query, std::span<const std::uint8_t> codes) {
    const float norm_sqr = sum_of_squares(query);
    Result<float> ip = asymmetric_inner_product(query, codes);
    if (!ip) {
        return ip;
    }
    return l2_from_parts(norm_sqr, query.size(), *ip);
}

void batch_asymmetric_l2(std::span<const float> query, const std::uint8_t* codes, std::size_t width,
                         std::size_t rows, float* out) {
    const float norm_sqr = sum_of_squares(query);
    for (std::size_t row = 0; row < rows; ++row) {
        const float ip = *asymmetric_inner_product(query, {codes + row * width, width});
        out[row] = l2_from_parts(norm_sqr, query.size(), ip);
    }
}

void batch_hamming(std::span<const std::uint8_t> query, const std::uint8_t* codes, std::size_t width,
                   std::size_t rows, std::uint64_t* out) {
    for (std::size_t row = 0; row < rows; ++row) {
        out[row] = hamming_distance(query, {codes + row * width, width});
    }
}

float multibit_inner_product(std::span<const float> query, std::span<const std::uint16_t> codes,
                             float centre) {
    const std::size_t m = query.size() < codes.size() ? query.size() : codes.size();
    float sum = -0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        sum = sum + query[i] * (static_cast<float>(codes[i]) - centre);
    }
    return sum;
}

float multibit_centre(unsigned total_bits) {
    return (static_cast<float>(std::uint64_t{1} << total_bits) + -1.0f) * 0.5f;
}

} // namespace vorn::simd_ops
