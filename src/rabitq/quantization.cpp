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

// Temporaries of one quantization, kept per thread so that quantizing allocates only its record (and
// the rotation's result) once warm.
struct QuantizeScratch {
    std::vector<float> residual;
};

thread_local QuantizeScratch scratch;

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
    float* e = detail::at_least(scratch.residual, d);
    const std::size_t common = std::min({vector.size(), centroid ? centroid->size() : d, d});
    for (std::size_t i = 0; i < common; ++i) {
        e[i] = vector[i] - (centroid ? (*centroid)[i] : 0.0f);
    }
    std::fill(e + common, e + d, 0.0f);
    const std::vector<float> r = rotate({e, d});

    // |r|^2, and the sign bits in the 1-bit format beside it (-0.0 counts as non-negative, NaN as
    // negative), each byte assembled in a register. The sum is a chain of dependent additions; the
    // packing fills the time in between. Without extended bits the codes are the sign bits, so the
    // correction sums over the centred codes x = codes - c (two more chains, each in index order) run in
    // the same pass.
    const float c = detail::code_centre(ex_bits);
    std::uint8_t* binary = reinterpret_cast<std::uint8_t*>(record) + sizeof(QuantizedVectorHeader);
    float a_sum = 0.0f; // |r|^2
    float b_sum = 0.0f; // |x|^2
    float d_sum = 0.0f; // <r, x>
    auto signs_and_sums = [&](auto with_codes) {
        for (std::size_t first = 0; first < d; first += 8) {
            unsigned byte = 0;
            for (std::size_t j = 0; j < 8 && first + j < d; ++j) {
                const float r_i = r[first + j];
                const unsigned sign = r_i >= 0.0f ? 1u : 0u;
                a_sum = a_sum + r_i * r_i;
                byte |= sign << j;
                if constexpr (decltype(with_codes)::value) {
                    const float x = static_cast<float>(sign) - c;
                    b_sum = b_sum + x * x;
                    d_sum = d_sum + r_i * x;
                }
            }
            binary[first / 8] = static_cast<std::uint8_t>(byte);
        }
    };
    if (ex_bits == 0) {
        signs_and_sums(std::true_type{});
    } else {
        signs_and_sums(std::false_type{});
    }

    if (ex_bits > 0) {
        // The extended codes' grid (none for a near-zero residual: codes 0), then the correction sums
        // side by side, each in index order, while the codes are formed and packed (eight codes fill
        // ex_bits whole bytes) in the time the additions leave.
        const std::optional<ExtendedScale> scale = extended_scale(r, ex_bits, a_sum);
        std::uint8_t* extended = binary + binary_code_bytes(d);
        const std::size_t extended_size = extended_code_bytes(d, ex_bits);
        for (std::size_t first = 0; first < d; first += 8) {
            const unsigned signs = binary[first / 8];
            std::uint64_t word = 0;
            for (std::size_t j = 0; j < 8 && first + j < d; ++j) {
                const std::size_t i = first + j;
                const std::uint32_t ext = scale ? scale->code(i, r[i]) : 0u;
                word |= std::uint64_t{ext} << (j * ex_bits);
                const float x = static_cast<float>((((signs >> j) & 1u) << ex_bits) + ext) - c;
                b_sum = b_sum + x * x;
                d_sum = d_sum + r[i] * x;
            }
            const std::size_t at = first / 8 * ex_bits;
            detail::store_le_bytes(word, extended + at, std::min(ex_bits, extended_size - at));
        }
    }
    // An inner product too small to divide by is replaced by +inf, which sends the factors it divides
    // to zero.
    const float g =
        (std::fabs(d_sum) > kTiny || std::isnan(d_sum)) ? d_sum : std::numeric_limits<float>::infinity();
    const float sqrt_a = std::sqrt(a_sum);
    const float sqrt_b = std::sqrt(b_sum);

    float f_error = 0.0f;
    if (d >= 2) {
        // tan^2 of the angle between r and x.
        const float tan_sq = ((a_sum * b_sum) / (g * g)) + (-1.0f);
        if (tan_sq > 0.0f && tan_sq < std::numeric_limits<float>::infinity()) {
            const float p = (sqrt_a * 1.9f) * std::sqrt(tan_sq / static_cast<float>(d - 1));
            f_error = p + p;
        }
    }

    float delta = 0.0f;
    if (sqrt_b > kTiny || std::isnan(sqrt_b)) {
        float cos_theta = d_sum / std::fmax(sqrt_b * sqrt_a, kTiny);
        if (cos_theta > 1.0f) {
            cos_theta = 1.0f;
        } else if (cos_theta < -1.0f) {
            cos_theta = -1.0f;
        }
        delta = (sqrt_a / sqrt_b) * cos_theta;
    }

    QuantizedVectorHeader* header = new (record) QuantizedVectorHeader{};
    header->dimension = static_cast<std::uint32_t>(d);
    header->ex_bits = static_cast<std::uint8_t>(ex_bits);
    header->delta = delta;
    header->vl = delta * -c;
    header->f_add = a_sum;
    header->f_rescale = (a_sum * -2.0f) / g;
    header->f_error = f_error;
    header->residual_norm = sqrt_a;
}

} // namespace vorn::rabitq
