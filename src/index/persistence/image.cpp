/*
 * Turns live indexes into images for saving and turns a checked head and its arrays back into an
 * index. image_of gives an index's count, parameter, quantizer state and byte views of its arrays,
 * and encode_head(image) derives the head from their lengths. Loading runs read_preamble and
 * read_head (format.cpp), then CheckedHead::check, which parses the quantizer state and recomputes
 * each array's length from the count and that shape, then check_padding, then build, which may run
 * once and expects arrays of exactly the head's lengths. index_from_state follows this order for a
 * pickled state and copies the arrays that are misaligned or lie in a file mapping.
 */
#include "index/persistence/image.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "index/persistence/mappings.hpp"
#include "index/storage/flat_array.hpp"
#include "index/storage/lane_codes.hpp"
#include "rabitq/state.hpp"
#include "ternary/state.hpp"

namespace vorn::index {

// The arrays are written as they are in memory, which is the little-endian layout the format promises
// only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "saved indexes copy little-endian arrays");

namespace {

// Floats stored per code in each factor array; check and check_padding both use these counts, so
// they must agree with what the indexes store.
constexpr std::size_t kRaBitQFactors = 2; // f_add, f_rescale
constexpr std::size_t kTernaryBits = 2;
constexpr std::size_t kTernaryFactors = 1; // the norm

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
    return std::as_bytes(values);
}

// a * b * c, or nullopt when that does not fit 64 bits.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // count comes from an untrusted head, so each multiplication is checked and a product that
    // exceeds 64 bits is nullopt.
    std::uint64_t ab = 0;
    std::uint64_t abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
        return std::nullopt;
    }
    return abc;
}

// The byte lengths of the two lane arrays (lane_codes.hpp) of `count` codes.
std::vector<std::optional<std::uint64_t>> lane_lengths(std::uint64_t count, std::uint64_t dimension,
                                                       std::size_t bits, std::size_t factors) {
    // blocks rounds up, so a count of one more than kBlockLanes needs two blocks. Each block holds
    // stream_words words per lane and `factors` floats per lane; either length is nullopt when it
    // overflows.
    const std::uint64_t blocks = count / kBlockLanes + (count % kBlockLanes != 0 ? 1 : 0);
    return {product(blocks, stream_words(dimension, bits), kBlockLanes * sizeof(std::uint32_t)),
            product(blocks, factors, kBlockLanes * sizeof(float))};
}

template <class T>
std::span<const T> elements_of(std::span<const std::byte> bytes) {
    // Throws rather than refuses: callers are expected to hand build only aligned arrays, and
    // index_from_state copies misaligned ones first.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0 || bytes.size() % sizeof(T) != 0) {
        throw InvariantFailure("an index array is not aligned to its elements");
    }
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
}

// Arrays received beside copies of those that were not aligned to their elements or lay in a mapped
// file; the received ones are held only while some array is read in place.
struct ReceivedArrays {
    // received keeps the caller's owner alive while at least one array still points into its
    // memory; copies are cache-line aligned buffers that replace the rest.
    std::shared_ptr<const void> received;
    std::vector<std::vector<std::byte, CacheLineAllocator<std::byte>>> copies;
};

} // namespace

IndexImage image_of(const RaBitQIndex& index) {
    return {IndexKind::rabitq,
            index.size(),
            0,
            rabitq::quantizer_state(index.quantizer()),
            {bytes_of(index.code_words()), bytes_of(index.factors())}};
}

IndexImage image_of(const TernaryIndex& index) {
    // The metric is stored as 0 for cosine and 1 otherwise; build maps 0 back to cosine and 1 to
    // inner_product.
    return {IndexKind::ternary,
            index.size(),
            index.metric() == TernaryMetric::cosine ? 0u : 1u,
            ternary::quantizer_state(index.quantizer()),
            {bytes_of(index.code_words()), bytes_of(index.factors())}};
}

IndexImage image_of(const BinaryIndex& index) {
    // A BinaryIndex has no quantizer state and stores its nbits as the parameter.
    return {IndexKind::binary, index.size(), index.nbits(), {}, {bytes_of(index.codes())}};
}

EncodedHead encode_head(const IndexImage& image) {
    std::vector<std::uint64_t> lengths;
    for (const std::span<const std::byte> array : image.arrays) {
        lengths.push_back(array.size());
    }
    return encode_head(image.kind, image.count, image.parameter, image.quantizer_state, lengths);
}

Result<CheckedHead> CheckedHead::check(IndexHead head, Medium medium) {
    const IndexKind kind = head.kind;
    const auto refuse = [&](const std::string& what) { return fail(invalid_index(kind, medium, what)); };
    // The head is moved into the result, so `kind` was copied first for refuse, and `h` reads the
    // moved copy.
    CheckedHead checked(std::move(head));
    const IndexHead& h = checked.head_;
    std::vector<std::optional<std::uint64_t>> expected;
    std::string shape;
    switch (kind) {
    case IndexKind::rabitq: {
        // Each kind parses its own shape: RaBitQ keeps the parsed fields for build, ternary keeps
        // its quantizer after checking its dimension, and binary creates an empty index only to
        // check nbits and learn code_bytes.
        Result<rabitq::QuantizerFields> fields = rabitq::read_quantizer_state(h.quantizer_state);
        if (!fields) {
            return refuse(fields.error().display());
        }
        const std::size_t bits = fields->config.total_bits;
        expected = lane_lengths(h.count, fields->dimension, bits, kRaBitQFactors);
        shape = "of dimension " + std::to_string(fields->dimension) + " at " + std::to_string(bits) + " bits";
        checked.rabitq_ = std::move(*fields);
        break;
    }
    case IndexKind::ternary: {
        Result<ternary::TernaryQuantizer> quantizer = ternary::quantizer_from_state(h.quantizer_state);
        if (!quantizer) {
            return refuse(quantizer.error().display());
        }
        if (Result<void> fits = TernaryIndex::check_dimension(quantizer->dimension()); !fits) {
            return refuse(fits.error().display());
        }
        expected = lane_lengths(h.count, quantizer->dimension(), kTernaryBits, kTernaryFactors);
        shape = "of dimension " + std::to_string(quantizer->dimension());
        checked.ternary_ = std::move(*quantizer);
        break;
    }
    case IndexKind::binary: {
        Result<BinaryIndex> empty = BinaryIndex::create(h.parameter);
        if (!empty) {
            return refuse(empty.error().display());
        }
        // Multiplying by 1 makes product check count * code_bytes for overflow only.
        expected = {product(h.count, empty->code_bytes(), 1)};
        shape = "of " + std::to_string(h.parameter) + " bits";
        break;
    }
    }
    // expected has array_count(kind) entries, and read_head already required the table to hold
    // exactly that many, so h.arrays[i] is in range.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string codes = std::to_string(h.count) + " codes " + shape;
        if (!expected[i]) {
            return refuse(std::string(array_name(kind, i)) + " of " + codes + " overflow 64 bits");
        }
        if (h.arrays[i].length != *expected[i]) {
            return refuse(std::string(array_name(kind, i)) + ": " + std::to_string(h.arrays[i].length) +
                          " bytes, expected " + std::to_string(*expected[i]) + " for " + codes);
        }
    }
    return checked;
}

Result<void> CheckedHead::check_padding(std::span<const std::span<const std::byte>> arrays,
                                        Medium medium) const {
    const IndexHead& h = head_;
    // Both stay 0 for a BinaryIndex, whose packed codes have no lanes and so no padding to check.
    std::size_t words_per_code = 0;
    std::size_t factors_per_code = 0;
    if (rabitq_) {
        words_per_code = stream_words(rabitq_->dimension, rabitq_->config.total_bits);
        factors_per_code = kRaBitQFactors;
    } else if (ternary_) {
        words_per_code = stream_words(ternary_->dimension(), kTernaryBits);
        factors_per_code = kTernaryFactors;
    }
    // used is the number of filled lanes in the last block; 0 means the block is full and holds no
    // padding.
    const std::size_t used = h.count % kBlockLanes;
    if (words_per_code == 0 || used == 0) {
        return {}; // packed binary codes, or a last block that is full
    }
    const std::size_t per_code[2] = {words_per_code, factors_per_code};
    for (std::size_t i = 0; i < 2; ++i) {
        // Element e of the last block belongs to lane e % 16; every element is 4 bytes.
        const std::size_t block_bytes = per_code[i] * kBlockLanes * 4;
        // The length check in check ensures each array is a whole number of blocks, and used != 0
        // implies at least one code, so the last block exists. Example: with used = 5, every
        // element whose lane index is 5 or more must be all zero bytes.
        const std::span<const std::byte> last = arrays[i].last(block_bytes);
        for (std::size_t e = 0; e < per_code[i] * kBlockLanes; ++e) {
            const bool padding = e % kBlockLanes >= used;
            if (padding && std::any_of(last.begin() + 4 * e, last.begin() + 4 * e + 4,
                                       [](std::byte b) { return b != std::byte{0}; })) {
                return fail(invalid_index(h.kind, medium,
                                          std::string(array_name(h.kind, i)) + " past the last of " +
                                              std::to_string(h.count) + " codes are not zero"));
            }
        }
    }
    return {};
}

AnyIndex CheckedHead::build(std::span<const std::span<const std::byte>> arrays,
                            std::shared_ptr<const void> owner, const InterruptCheck& interrupt) && {
    const IndexHead& h = head_;
    // These are InvariantFailure throws, not refusals: callers pass arrays already matched against
    // the head, so a mismatch is a program error.
    if (arrays.size() != h.arrays.size()) {
        throw InvariantFailure("an index built from other arrays than its head's");
    }
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (arrays[i].size() != h.arrays[i].length) {
            throw InvariantFailure("an index array of another length than its head's");
        }
    }
    // The quantizer parsed by check is moved into the index, so build is rvalue-qualified and
    // consumes the CheckedHead.
    switch (h.kind) {
    case IndexKind::rabitq:
        return expect_ok(
            RaBitQIndex::over_arrays(rabitq::quantizer_from_fields(std::move(*rabitq_), interrupt), h.count,
                                     elements_of<std::uint32_t>(arrays[0]), elements_of<float>(arrays[1]),
                                     std::move(owner)),
            "arrays of checked lengths");
    case IndexKind::ternary:
        return expect_ok(
            TernaryIndex::over_arrays(std::move(*ternary_),
                                      h.parameter == 0 ? TernaryMetric::cosine : TernaryMetric::inner_product,
                                      h.count, elements_of<std::uint32_t>(arrays[0]),
                                      elements_of<float>(arrays[1]), std::move(owner)),
            "arrays of checked lengths");
    case IndexKind::binary:
        return expect_ok(BinaryIndex::over_codes(h.parameter, h.count, elements_of<std::uint8_t>(arrays[0]),
                                                 std::move(owner)),
                         "codes of checked length");
    }
    // Unreachable for the three kinds, each of which returns above.
    throw InvariantFailure("an index head of no known kind");
}

Result<LoadedIndex> index_from_state(std::span<const std::byte> head,
                                     std::span<const std::span<const std::byte>> arrays,
                                     std::shared_ptr<const void> owner, IndexKind expected) {
    // The size of the file these would make: the head, then each array where the layout puts it.
    std::uint64_t data_size = head.size();
    for (const std::span<const std::byte> array : arrays) {
        data_size = aligned_offset(data_size) + array.size();
    }
    Result<Preamble> preamble = read_preamble(head, data_size, Medium::state, expected);
    if (!preamble) {
        return fail(preamble.error());
    }
    // The array count is checked against the kind the pickle names before read_head reads the
    // table, so the comparison loop below never indexes past either list.
    if (arrays.size() != array_count(expected)) {
        return fail(invalid_index(expected, Medium::state,
                                  std::to_string(arrays.size()) + " arrays, expected " +
                                      std::to_string(array_count(expected))));
    }
    Result<IndexHead> read = read_head(head, *preamble, data_size, Medium::state);
    if (!read) {
        return fail(read.error());
    }
    // Each received array must have the length the head's table gives it, since the table was
    // built from the arrays a writer had.
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (arrays[i].size() != read->arrays[i].length) {
            return fail(invalid_index(expected, Medium::state,
                                      std::string(array_name(expected, i)) + ": " +
                                          std::to_string(arrays[i].size()) + " bytes, the head says " +
                                          std::to_string(read->arrays[i].length)));
        }
    }
    Result<CheckedHead> checked = CheckedHead::check(std::move(*read), Medium::state);
    if (!checked) {
        return fail(checked.error());
    }
    if (Result<void> padded = checked->check_padding(arrays, Medium::state); !padded) {
        return fail(padded.error());
    }
    // Until some are copied, the spans view the caller's memory and the caller's owner keeps it
    // alive.
    LoadedIndex loaded{std::move(*checked), {arrays.begin(), arrays.end()}, std::move(owner)};
    // The lane arrays hold 4-byte words and floats; packed binary codes are bytes.
    const std::size_t alignment = expected == IndexKind::binary ? 1 : alignof(std::uint32_t);
    auto received = std::make_shared<ReceivedArrays>();
    for (std::span<const std::byte>& array : loaded.arrays) {
        // A misaligned array or one inside a file mapping is copied into an aligned buffer and the
        // span is repointed at the copy.
        if (reinterpret_cast<std::uintptr_t>(array.data()) % alignment != 0 || inside_file_mapping(array)) {
            auto& copy = received->copies.emplace_back(array.begin(), array.end());
            array = copy;
        }
    }
    if (!received->copies.empty()) {
        // The caller's owner is kept only while some array still points into its memory; when
        // every array was copied it is released here.
        if (received->copies.size() < loaded.arrays.size()) {
            received->received = std::move(loaded.owner);
        }
        // The new owner keeps the copies, and the caller's memory if still needed, alive as long
        // as the index.
        loaded.owner = std::move(received);
    }
    return loaded;
}

} // namespace vorn::index
