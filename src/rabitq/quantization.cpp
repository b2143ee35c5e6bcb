// Quantizing one vector: the record's codes and the factors the estimate needs.
//
// The residual e = vector - centroid is rotated, r = R e; each r[i] gets a sign bit and, with ex_bits > 0,
// an extended code from the grid search (extended_codes.cpp). With c = 2^ex_bits - 0.5 and the centred
// codes x[i] = codes[i] - c, three sums in 32-bit floats, each from 0 in index order with every product
// rounded before it is added (no fused multiply-add), give the factors:
//   |r|^2 = sum r[i]^2,  |x|^2 = sum x[i]^2,  <r, x> = sum r[i] x[i];
//   delta = (|r| / |x|) cos(r, x) (the least-squares grid step), vl = -c delta, f_add = |r|^2,
//   f_rescale = -2 |r|^2 / <r, x>, f_error = 2 * 1.9 |r| tan(r, x) / sqrt(d - 1),
// with <r, x> replaced by +inf when its magnitude is at most 2^-23, which sends the factors divided by
// it to zero.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "rabitq/packed_codes.hpp"
#include "rabitq/quantizer.hpp"
#include "rabitq/scratch_buffer.hpp"

namespace vorn::rabitq {

namespace {

constexpr float kTiny = 0x1p-23f; // 1.1920929e-7

// The confidence multiplier of RaBitQ's error bound: the bound allows this many times the typical
// deviation of the estimate, |r| tan(r, x) / sqrt(d - 1); 1.9 is the value the method was published with.
constexpr float kErrorBoundConfidence = 1.9f;

// Temporaries of one quantization, kept per thread so that quantizing allocates only its record (and
// the rotation's result) once warm.
struct QuantizeScratch {
    std::vector<float> residual;
    std::vector<std::uint16_t> extended;
    std::vector<float> terms;
};

// Not inlined, so that the compiler keeps the returned address instead of recomputing the
// thread_local's address (a dynamic loader call in a shared library) at every use.
[[gnu::noinline]] QuantizeScratch& thread_quantize_scratch() {
    thread_local QuantizeScratch scratch;
    return scratch;
}

// The sums over the rotated residual r and the centred codes x.
struct CorrectionSums {
    float r_norm_sq = 0.0f; // |r|^2
    float x_norm_sq = 0.0f; // |x|^2
    float r_dot_x = 0.0f;   // <r, x>
};

// |r|^2, and the sign bits in the 1-bit format beside it (-0.0 counts as non-negative, NaN as negative),
// each byte assembled in a register: the sum is a chain of dependent additions and the packing fills the
// time in between. With the codes being the sign bits (no extended bits), the sums over x = sign - c (two
// more chains, each in index order) run in the same pass. The sums are locals of this function: byte
// stores may alias anything whose address is taken, which would keep the sums in memory.
template <bool CodesAreSigns>
CorrectionSums signs_and_sums(const float* r, std::size_t d, float c, std::uint8_t* binary) {
    float r_norm_sq = 0.0f;
    float x_norm_sq = 0.0f;
    float r_dot_x = 0.0f;
    // Whole groups of eight take the fixed-length inner loop, which keeps the sums in registers.
    auto group = [&](std::size_t first, std::size_t length) {
        unsigned byte = 0;
        for (std::size_t j = 0; j < length; ++j) {
            const float r_i = r[first + j];
            const unsigned sign = r_i >= 0.0f ? 1u : 0u;
            r_norm_sq = r_norm_sq + r_i * r_i;
            byte |= sign << j;
            if constexpr (CodesAreSigns) {
                const float x = static_cast<float>(sign) - c;
                x_norm_sq = x_norm_sq + x * x;
                r_dot_x = r_dot_x + r_i * x;
            }
        }
        binary[first / 8] = static_cast<std::uint8_t>(byte);
    };
    std::size_t first = 0;
    for (; first + 8 <= d; first += 8) {
        group(first, 8);
    }
    if (first < d) {
        group(first, d - first);
    }
    return {r_norm_sq, x_norm_sq, r_dot_x};
}

// With extended bits: the correction sums over x = codes - c side by side, each in index order, while the
// extended codes ext are packed after the sign bits (eight codes fill ex_bits whole bytes). Returns |x|^2
// and <r, x> (|r|^2 left 0). The terms x * x and r * x are formed first, in a loop of independent products
// that the compiler vectorises (each product rounds as it would inside the sums); the sums' loop then only
// adds, so its time is the latency of the two chains of dependent additions. `terms` has room for 2 * d
// floats.
CorrectionSums extended_codes_and_sums(const float* r, const std::uint16_t* ext, std::size_t d,
                                       std::size_t ex_bits, float c, std::uint8_t* binary, float* terms) {
    float* x_squared = terms;
    float* r_times_x = terms + d;
    const std::uint32_t sign_code = std::uint32_t{1} << ex_bits;
    for (std::size_t i = 0; i < d; ++i) {
        // The sign bit as signs_and_sums set it: 1 for r >= 0 (-0.0 included), 0 for negatives and NaN.
        const std::uint32_t combined = (r[i] >= 0.0f ? sign_code : 0u) + ext[i];
        const float x = static_cast<float>(static_cast<std::int32_t>(combined)) - c;
        x_squared[i] = x * x;
        r_times_x[i] = r[i] * x;
    }
    std::uint8_t* extended = binary + binary_code_bytes(d);
    const std::size_t extended_size = extended_code_bytes(d, ex_bits);
    float x_norm_sq = 0.0f;
    float r_dot_x = 0.0f;
    auto group = [&](std::size_t first, std::size_t length) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < length; ++j) {
            word |= std::uint64_t{ext[first + j]} << (j * ex_bits);
            x_norm_sq = x_norm_sq + x_squared[first + j];
            r_dot_x = r_dot_x + r_times_x[first + j];
        }
        const std::size_t at = first / 8 * ex_bits;
        detail::store_le_bytes(word, extended + at, std::min(ex_bits, extended_size - at));
    };
    std::size_t first = 0;
    for (; first + 8 <= d; first += 8) {
        group(first, 8);
    }
    if (first < d) {
        group(first, d - first);
    }
    return {0.0f, x_norm_sq, r_dot_x};
}

} // namespace

Result<QuantizedVector> RaBitQQuantizer::quantize(std::span<const float> vector) const {
    if (vector.size() != dimension_) {
        return fail(VQuantError::dimension_mismatch(dimension_, vector.size()));
    }
    std::unique_ptr<std::byte[]> block = new_record_block(dimension_, config_.total_bits - 1);
    write_record(vector, centroid(), block.get());
    return QuantizedVector(std::move(block));
}

std::size_t RaBitQQuantizer::record_size() const {
    return record_bytes(dimension_, config_.total_bits - 1);
}

Result<void> RaBitQQuantizer::quantize_into(std::span<const float> vector,
                                            std::span<std::byte> record) const {
    if (vector.size() != dimension_) {
        return fail(VQuantError::dimension_mismatch(dimension_, vector.size()));
    }
    if (record.size() != record_size()) {
        throw InvariantFailure("record of " + std::to_string(record.size()) + " bytes, quantizer writes " +
                               std::to_string(record_size()));
    }
    write_record(vector, centroid(), record.data());
    return {};
}

QuantizedVector RaBitQQuantizer::quantize_with_centroid(std::span<const float> vector,
                                                        std::span<const float> centroid) const {
    std::unique_ptr<std::byte[]> block = new_record_block(dimension_, config_.total_bits - 1);
    write_record(vector, centroid, block.get());
    return QuantizedVector(std::move(block));
}

void RaBitQQuantizer::write_record(std::span<const float> vector,
                                   std::optional<std::span<const float>> centroid, std::byte* record) const {
    const std::size_t d = dimension_;
    const std::size_t ex_bits = config_.total_bits - 1;

    // Residual. Inputs shorter than the dimension leave the remaining residual elements at zero, so the
    // rotation never reads past either buffer.
    QuantizeScratch& scratch = thread_quantize_scratch();
    float* residual = detail::at_least(scratch.residual, d);
    const std::size_t common = std::min({vector.size(), centroid ? centroid->size() : d, d});
    for (std::size_t i = 0; i < common; ++i) {
        residual[i] = vector[i] - (centroid ? (*centroid)[i] : 0.0f);
    }
    std::fill(residual + common, residual + d, 0.0f);
    const std::vector<float> r = rotate({residual, d});

    // |r|^2 and the sign bits; without extended bits the codes are the sign bits, and their correction
    // sums come from the same pass.
    const float c = detail::code_centre(ex_bits);
    std::uint8_t* binary = reinterpret_cast<std::uint8_t*>(record) + sizeof(QuantizedVectorHeader);
    CorrectionSums sums = ex_bits == 0 ? signs_and_sums<true>(r.data(), d, c, binary)
                                       : signs_and_sums<false>(r.data(), d, c, binary);
    if (ex_bits > 0) {
        // The extended codes' grid (none for a near-zero residual: codes 0), then the codes and the
        // correction sums.
        const std::optional<ExtendedScale> scale = extended_scale(r, ex_bits, sums.r_norm_sq);
        std::uint16_t* codes = detail::at_least(scratch.extended, d);
        if (scale) {
            scale->codes(r, codes);
        } else {
            std::fill(codes, codes + d, std::uint16_t{0});
        }
        float* terms = detail::at_least(scratch.terms, 2 * d);
        const CorrectionSums code_sums =
            extended_codes_and_sums(r.data(), codes, d, ex_bits, c, binary, terms);
        sums.x_norm_sq = code_sums.x_norm_sq;
        sums.r_dot_x = code_sums.r_dot_x;
    }
    const float r_norm_sq = sums.r_norm_sq;
    const float x_norm_sq = sums.x_norm_sq;
    const float r_dot_x = sums.r_dot_x;
    // An inner product too small to divide by is replaced by +inf, which sends the factors it divides
    // to zero.
    const float guarded_dot = (std::fabs(r_dot_x) > kTiny || std::isnan(r_dot_x))
                                  ? r_dot_x
                                  : std::numeric_limits<float>::infinity();
    const float r_norm = std::sqrt(r_norm_sq);
    const float x_norm = std::sqrt(x_norm_sq);

    float f_error = 0.0f;
    if (d >= 2) {
        // tan^2 of the angle between r and x.
        const float tan_sq = ((r_norm_sq * x_norm_sq) / (guarded_dot * guarded_dot)) + (-1.0f);
        if (tan_sq > 0.0f && tan_sq < std::numeric_limits<float>::infinity()) {
            const float half_bound =
                (r_norm * kErrorBoundConfidence) * std::sqrt(tan_sq / static_cast<float>(d - 1));
            f_error = half_bound + half_bound;
        }
    }

    float delta = 0.0f;
    if (x_norm > kTiny || std::isnan(x_norm)) {
        float cos_theta = r_dot_x / std::fmax(x_norm * r_norm, kTiny);
        if (cos_theta > 1.0f) {
            cos_theta = 1.0f;
        } else if (cos_theta < -1.0f) {
            cos_theta = -1.0f;
        }
        delta = (r_norm / x_norm) * cos_theta;
    }

    QuantizedVectorHeader* header = new (record) QuantizedVectorHeader{};
    header->dimension = static_cast<std::uint32_t>(d);
    header->ex_bits = static_cast<std::uint8_t>(ex_bits);
    header->delta = delta;
    header->vl = delta * -c;
    header->f_add = r_norm_sq;
    header->f_rescale = (r_norm_sq * -2.0f) / guarded_dot;
    header->f_error = f_error;
    header->residual_norm = r_norm;
}

} // namespace vorn::rabitq
