/*
 * Sizes a record's two packed code streams and its whole block, locates the streams behind the
 * 32-byte header for the view, and builds owning records. new_record_block makes a zeroed block
 * with its header constructed, and QuantizedVector takes it over. Copies and from_bytes go through
 * copy_block, which re-creates the header in a fresh block. from_bytes checks the header, the
 * length and the tail bits before it returns a record.
 */
#include "rabitq/quantized_vector.hpp"

#include <cstring>
#include <new>
#include <string>

#include "rabitq/packed_codes.hpp"

namespace vorn::rabitq {

std::size_t binary_code_bytes(std::size_t dimension) {
    // Rounds up to whole bytes: dimension 13 gives 1 + 1 = 2 bytes.
    return dimension / 8 + (dimension % 8 != 0 ? 1 : 0);
}

std::size_t extended_code_bytes(std::size_t dimension, std::size_t ex_bits) {
    // dimension < 2^32 and ex_bits <= 7 for every record, so the product cannot wrap.
    const std::size_t bits = dimension * ex_bits;
    // Example: dimension 13 with ex_bits 3 is 39 bits, so 4 + 1 = 5 bytes; ex_bits 0 gives 0
    // bytes.
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

std::size_t record_bytes(std::size_t dimension, std::size_t ex_bits) {
    return sizeof(QuantizedVectorHeader) + binary_code_bytes(dimension) +
           extended_code_bytes(dimension, ex_bits);
}

std::span<const std::uint8_t> QuantizedVectorView::binary_codes() const {
    return {streams(), binary_code_bytes(dimension())};
}

std::span<const std::uint8_t> QuantizedVectorView::extended_codes() const {
    // The extended stream starts right after the sign bytes; with ex_bits 0 its span is empty.
    return {streams() + binary_code_bytes(dimension()), extended_code_bytes(dimension(), ex_bits())};
}

std::span<const std::byte> QuantizedVectorView::bytes() const {
    return {reinterpret_cast<const std::byte*>(header_), record_bytes(dimension(), ex_bits())};
}

std::vector<std::uint16_t> QuantizedVectorView::codes() const {
    const std::size_t d = dimension();
    std::vector<std::uint16_t> out(d);
    const detail::CombinedCodeGroups groups(binary_codes(), extended_codes(), ex_bits());
    // Each step decodes one group of eight dimensions. The inner bound stops the last, partial
    // group at d: for d = 13, the second group yields only j = 0 .. 4.
    for (std::size_t first = 0; first < d; first += 8) {
        const detail::CodeGroup group = groups.group(first / 8);
        for (std::size_t j = 0; j < 8 && first + j < d; ++j) {
            out[first + j] = static_cast<std::uint16_t>(group.code(j));
        }
    }
    return out;
}

std::unique_ptr<std::byte[]> new_record_block(std::size_t dimension, std::size_t ex_bits) {
    // Rejecting these first keeps record_bytes within the bounds its product relies on.
    if (dimension > UINT32_MAX || ex_bits > kMaxRecordExBits) {
        throw std::bad_alloc(); // no quantizer makes such a record
    }
    // new[] aligns the block for any fundamental type, the header's 4 bytes included.
    std::unique_ptr<std::byte[]> block(new std::byte[record_bytes(dimension, ex_bits)]());
    QuantizedVectorHeader* header = new (block.get()) QuantizedVectorHeader{};
    header->dimension = static_cast<std::uint32_t>(dimension);
    header->ex_bits = static_cast<std::uint8_t>(ex_bits);
    return block;
}

// The base is initialised before block_, so block.get() is read while the pointer still owns the
// block. std::launder is used because the header was placement-constructed inside the byte array.
QuantizedVector::QuantizedVector(std::unique_ptr<std::byte[]> block)
    : QuantizedVectorView(*std::launder(reinterpret_cast<const QuantizedVectorHeader*>(block.get()))),
      block_(std::move(block)) {}

namespace {

std::unique_ptr<std::byte[]> copy_block(std::span<const std::byte> bytes) {
    // The source may be any bytes, unaligned: the header is read with memcpy and then constructed in
    // the new block.
    QuantizedVectorHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::unique_ptr<std::byte[]> block(new std::byte[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    // Placement new starts the header's lifetime in the new block, with the bytes already copied
    // there.
    new (block.get()) QuantizedVectorHeader(header);
    return block;
}

// Bits of `stream` from bit `first` on must be zero.
bool tail_bits_clear(std::span<const std::uint8_t> stream, std::size_t first) {
    // Example: dimension 13 in a 2-byte stream checks bits 13 .. 15; an empty stream checks
    // nothing.
    for (std::size_t k = first; k < 8 * stream.size(); ++k) {
        if ((stream[k / 8] >> (k % 8)) & 1u) {
            return false;
        }
    }
    return true;
}

// The bytes are the record part of a QuantizedVector state (rabitq/state.hpp), so their refusals are
// the state's, named as the other classes name theirs.
VQuantError bad_bytes(const std::string& what) {
    return VQuantError::other("invalid QuantizedVector state: " + what);
}

} // namespace

QuantizedVector::QuantizedVector(const QuantizedVector& other) : QuantizedVector(copy_block(other.bytes())) {}

QuantizedVector& QuantizedVector::operator=(const QuantizedVector& other) {
    if (this != &other) {
        *this = QuantizedVector(other);
    }
    return *this;
}

Result<QuantizedVector> QuantizedVector::from_bytes(std::span<const std::byte> bytes) {
    if (bytes.size() < sizeof(QuantizedVectorHeader)) {
        return fail(bad_bytes("record shorter than its " + std::to_string(sizeof(QuantizedVectorHeader)) +
                              "-byte header"));
    }
    QuantizedVectorHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // ex_bits and dimension are checked before record_bytes uses them, so the expected length is
    // computed only for shapes a quantizer makes.
    if (header.ex_bits > kMaxRecordExBits) {
        return fail(bad_bytes("ex_bits " + std::to_string(header.ex_bits) + " is above " +
                              std::to_string(kMaxRecordExBits)));
    }
    if (header.reserved[0] != 0 || header.reserved[1] != 0 || header.reserved[2] != 0) {
        return fail(bad_bytes("reserved header bytes are not zero"));
    }
    if (header.dimension == 0) {
        return fail(bad_bytes("dimension 0"));
    }
    const std::size_t expected = record_bytes(header.dimension, header.ex_bits);
    if (bytes.size() != expected) {
        return fail(bad_bytes("record length " + std::to_string(bytes.size()) + ", expected " +
                              std::to_string(expected) + " for dimension " +
                              std::to_string(header.dimension) + " and ex_bits " +
                              std::to_string(header.ex_bits)));
    }
    // The checks read the aligned copy, not the caller's possibly unaligned bytes; on failure the
    // copy is freed.
    QuantizedVector record(copy_block(bytes));
    if (!tail_bits_clear(record.binary_codes(), record.dimension()) ||
        !tail_bits_clear(record.extended_codes(), record.dimension() * record.ex_bits())) {
        return fail(bad_bytes("bits after the last code are not zero"));
    }
    return record;
}

} // namespace vorn::rabitq
