/*
 * Converts quantized vectors and RaBitQ quantizers to and from serial states, using StateWriter
 * and StateReader for the envelope. A vector state holds the record block's bytes unchanged, and
 * QuantizedVector::from_bytes judges them on the way back. A quantizer state holds the fixed
 * fields and then the optional centroid. Reading one takes two steps: read_quantizer_state checks
 * every field and the remaining length, then quantizer_from_fields builds the rotation from the
 * seed. Keeping them apart lets a caller check the fields before paying for the rotation.
 */
#include "rabitq/state.hpp"

#include <bit>
#include <optional>
#include <string>
#include <utility>

#include "common/serial_state.hpp"

namespace vorn::rabitq {

// The record block keeps its header fields in the machine's byte order and the state copies the block
// as it is, which is the little-endian layout the state promises only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "QuantizedVector states copy a little-endian block");

namespace {

constexpr const char* kVectorClass = "QuantizedVector";
constexpr const char* kQuantizerClass = "RaBitQQuantizer";
// dimension, seed, total_bits, rescale flag, rescale factor, centroid flag.
constexpr std::size_t kQuantizerFixedBytes = 8 + 8 + 1 + 1 + 4 + 1;

} // namespace

std::vector<std::byte> vector_state(QuantizedVectorView record) {
    StateWriter state;
    state.bytes(record.bytes());
    return std::move(state).take();
}

Result<QuantizedVector> vector_from_state(std::span<const std::byte> state) {
    // Passing the header size lets open refuse a state too short to hold a record header before
    // from_bytes sees it.
    Result<StateReader> reader = StateReader::open(state, kVectorClass, sizeof(QuantizedVectorHeader));
    if (!reader) {
        return fail(reader.error());
    }
    return QuantizedVector::from_bytes(reader->rest());
}

std::vector<std::byte> quantizer_state(const RaBitQQuantizer& quantizer) {
    const RaBitQConfig& config = quantizer.config();
    const std::optional<std::span<const float>> centroid = quantizer.centroid();
    StateWriter state;
    state.u64(quantizer.dimension());
    state.u64(quantizer.seed());
    state.u8(static_cast<std::uint8_t>(config.total_bits));
    state.flag(config.fixed_rescale_factor.has_value());
    // The factor's four bytes are written even when it is absent (as +0.0), so the fixed part is
    // always 23 bytes, whatever the flags.
    state.f32(config.fixed_rescale_factor.value_or(0.0f));
    state.flag(centroid.has_value());
    if (centroid) {
        state.f32s(*centroid);
    }
    return std::move(state).take();
}

Result<RaBitQQuantizer> quantizer_from_state(std::span<const std::byte> state,
                                             const InterruptCheck& interrupt) {
    Result<QuantizerFields> fields = read_quantizer_state(state);
    if (!fields) {
        return fail(fields.error());
    }
    return quantizer_from_fields(std::move(*fields), interrupt);
}

Result<QuantizerFields> read_quantizer_state(std::span<const std::byte> state) {
    // kQuantizerFixedBytes is the 23 bytes of fixed fields, from dimension through the centroid
    // flag.
    Result<StateReader> opened = StateReader::open(state, kQuantizerClass, kQuantizerFixedBytes);
    if (!opened) {
        return fail(opened.error());
    }
    StateReader& reader = *opened;
    const std::uint64_t dimension = reader.u64();
    const std::uint64_t seed = reader.u64();
    const std::uint8_t total_bits = reader.u8();
    const bool has_rescale = reader.flag("fixed rescale factor");
    const std::optional<float> rescale = reader.f32_if(has_rescale, "fixed rescale factor");
    const bool has_centroid = reader.flag("centroid");
    // The reads above are checked together: one fault test after the last fixed field covers them
    // all.
    if (reader.fault()) {
        return fail(*reader.fault());
    }
    const RaBitQConfig config{total_bits, rescale};
    if (Result<void> checked = check_shape(dimension, config); !checked) {
        return fail(reader.invalid(checked.error().display()));
    }
    // Bounding the dimension first keeps 4 * dimension small. At the limit of 65,536, a state with
    // a centroid must hold exactly 262,144 more bytes.
    if (dimension > kMaxStateDimension) {
        return fail(reader.invalid("dimension " + std::to_string(dimension) + " is above " +
                                   std::to_string(kMaxStateDimension) + ", the largest a state may rebuild"));
    }
    // The length is checked before the centroid is read, so a wrong length field allocates
    // nothing.
    if (Result<void> sized = reader.expect_rest(has_centroid ? 4 * dimension : 0); !sized) {
        return fail(sized.error());
    }
    QuantizerFields fields{dimension, seed, config, std::nullopt};
    if (has_centroid) {
        fields.centroid = reader.f32s(dimension);
    }
    return fields;
}

RaBitQQuantizer quantizer_from_fields(QuantizerFields fields, const InterruptCheck& interrupt) {
    // expect_ok holds because read_quantizer_state has already checked the shape and the bound.
    RaBitQQuantizer quantizer =
        expect_ok(RaBitQQuantizer::with_config(fields.dimension, fields.seed, fields.config, interrupt),
                  "checked quantizer state");
    if (fields.centroid) {
        // Cannot fail: the centroid holds exactly `dimension` values.
        expect_ok(quantizer.set_centroid(std::move(*fields.centroid)), "centroid of the state's dimension");
    }
    return quantizer;
}

} // namespace vorn::rabitq
