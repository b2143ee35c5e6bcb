// Saved and pickled indexes. Every kind round-trips through a file (read and mapped) and through the
// head-and-arrays form a pickle carries, bit for bit; a table of malformed files is refused, each with
// its own text; and the fuzz that every loader of untrusted bytes must survive (under AddressSanitizer
// in make test-asan): every truncation is refused, every flipped bit of the head is refused by its
// envelope (the checksum or the preamble fields that locate it) and every one in the padding (between
// arrays, and the lanes past the count in the last block) by the zero checks, other flipped bits in the
// arrays load as they are (their contents are not checked: any bits are safe to search), and mutations of the
// header sealed with a fresh checksum, as a hostile writer could make them, are refused or load an index that
// saves exactly those bytes again.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32c.hpp"
#include "index/persistence/file.hpp"
#include "index/persistence/image.hpp"
#include "rabitq/state.hpp"
#include "support/state_edits.hpp"

namespace vorn::index {
namespace {

using Bytes = std::vector<std::byte>;

constexpr std::size_t kD = 9;

// In memory where the machine has a tmpfs at /dev/shm: on ext4, replacing a file by rename flushes its
// data to the disk, and the fuzz below writes thousands of files.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "vorn-persistence-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Bytes out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> gaussian_rows(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> rows(n * kD);
    for (float& x : rows) {
        x = normal(rng);
    }
    return rows;
}

// One small index of each kind, with every optional part of its quantizer set.
AnyIndex sample(IndexKind kind, std::size_t count, std::uint64_t seed = 1) {
    std::mt19937_64 rng(seed);
    const std::vector<float> rows = gaussian_rows(std::max<std::size_t>(count, 2), rng);
    switch (kind) {
    case IndexKind::rabitq: {
        rabitq::RaBitQQuantizer quantizer = *rabitq::RaBitQQuantizer::with_config(kD, 3, {4, {}});
        EXPECT_TRUE(quantizer.fit(rows, rows.size() / kD).has_value());
        RaBitQIndex index(std::move(quantizer));
        EXPECT_TRUE(index.add(std::span(rows).first(count * kD), count, 1).has_value());
        return index;
    }
    case IndexKind::ternary: {
        ternary::TernaryQuantizer quantizer(kD, 0.3f, -0.3f, true, 0.5f);
        EXPECT_TRUE(quantizer.fit(rows, rows.size() / kD).has_value());
        TernaryIndex index(std::move(quantizer), TernaryMetric::inner_product);
        EXPECT_TRUE(index.add(std::span(rows).first(count * kD), count, 1).has_value());
        return index;
    }
    case IndexKind::binary: {
        BinaryIndex index = *BinaryIndex::create(20);
        std::vector<std::uint8_t> codes(count * 3);
        for (std::uint8_t& b : codes) {
            b = static_cast<std::uint8_t>(rng());
        }
        EXPECT_TRUE(index.add(codes, count).has_value());
        return index;
    }
    }
    return BinaryIndex(*BinaryIndex::create(1));
}

IndexImage image(const AnyIndex& index) {
    return std::visit([](const auto& one) { return image_of(one); }, index);
}

// Ids and distance bits of every code for a few queries: equal answers mean equal indexes to a user.
std::vector<std::uint64_t> answers(const AnyIndex& index) {
    std::mt19937_64 rng(99);
    std::vector<std::uint64_t> out;
    const auto keep = [&](const auto& found) {
        for (std::size_t i = 0; i < found->ids.size(); ++i) {
            out.push_back(static_cast<std::uint64_t>(found->ids[i]));
            out.push_back(std::bit_cast<std::uint32_t>(found->distances[i]));
        }
    };
    std::visit(
        [&](const auto& one) {
            const std::size_t k = one.size() + 2;
            if constexpr (std::is_same_v<std::decay_t<decltype(one)>, BinaryIndex>) {
                const std::vector<std::uint8_t> queries = {1, 2, 3, 250, 251, 252};
                keep(one.search(queries, 2, k, 1));
            } else {
                keep(one.search(gaussian_rows(3, rng), 3, k, 1));
            }
        },
        index);
    return out;
}

FileResult<AnyIndex> load_file(const std::string& path, ReadMode mode) {
    FileResult<LoadedIndex> loaded = read_index_file(path, mode);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return std::move(*loaded).build(InterruptCheck());
}

// The head of a file, and its arrays as the table places them.
struct Split {
    Bytes head;
    std::vector<Bytes> arrays;
};

Split split(const Bytes& file, const IndexImage& original) {
    const EncodedHead head = encode_head(original);
    Split out{{file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head.bytes.size())}, {}};
    for (const ArrayExtent& extent : head.arrays) {
        const auto first = file.begin() + static_cast<std::ptrdiff_t>(extent.offset);
        out.arrays.emplace_back(first, first + static_cast<std::ptrdiff_t>(extent.length));
    }
    return out;
}

// The index reads its own copy of the arrays, kept alive as its owner.
Result<AnyIndex> load_state(const Split& parts, IndexKind kind) {
    auto held = std::make_shared<const Split>(parts);
    std::vector<std::span<const std::byte>> arrays(held->arrays.begin(), held->arrays.end());
    Result<LoadedIndex> loaded = index_from_state(held->head, arrays, held, kind);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return std::move(*loaded).build(InterruptCheck());
}

std::string error_text(const FileError& error) {
    if (const auto* system = std::get_if<SystemError>(&error)) {
        return "errno " + std::to_string(system->code);
    }
    return std::get<VQuantError>(error).display();
}

// ---- Edits of a saved file, resealed with a fresh header checksum.

std::uint64_t u64_at(const Bytes& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

void put(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
    }
}

// The checksum at the end of the head recomputed, the header length read from the bytes.
Bytes resealed(Bytes bytes) {
    const std::size_t checked = kPreambleBytes + u64_at(bytes, 16);
    put(bytes, checked, crc32c(std::span(bytes).first(checked)), 4);
    return bytes;
}

Bytes with_field(const Bytes& file, std::size_t at, std::uint64_t value, std::size_t width = 8) {
    Bytes out = file;
    put(out, at, value, width);
    return resealed(std::move(out));
}

// ---- Round trips

constexpr IndexKind kKinds[] = {IndexKind::rabitq, IndexKind::ternary, IndexKind::binary};

TEST(SavedIndex, EveryKindRoundTripsThroughFilesAndStatesBitForBit) {
    TemporaryDirectory dir;
    for (const IndexKind kind : kKinds) {
        for (const std::size_t count : {0, 1, 16, 17, 100}) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " count=" << count);
            const AnyIndex original = sample(kind, count);
            const std::string path = dir.file("index");
            ASSERT_TRUE(save_index_file(path, image(original)).has_value());
            const Bytes file = read_bytes(path);
            EXPECT_EQ(file.size(), encode_head(image(original)).data_size);
            for (const ReadMode mode : {ReadMode::read, ReadMode::mapped}) {
                FileResult<AnyIndex> loaded = load_file(path, mode);
                ASSERT_TRUE(loaded.has_value()) << error_text(loaded.error());
                EXPECT_EQ(loaded->index(), original.index());
                EXPECT_EQ(answers(*loaded), answers(original));
                // Saved again, the loaded index writes the same bytes.
                ASSERT_TRUE(save_index_file(dir.file("again"), image(*loaded)).has_value());
                EXPECT_EQ(read_bytes(dir.file("again")), file);
            }
            const Result<AnyIndex> unpickled = load_state(split(file, image(original)), kind);
            ASSERT_TRUE(unpickled.has_value()) << unpickled.error().display();
            EXPECT_EQ(answers(*unpickled), answers(original));
        }
    }
}

// A mapped or received index reads its arrays in place; its first add copies them and leaves the file
// (or the snapshot it was given) as it was, and it then answers as the original with the same add.
TEST(SavedIndex, AddAfterLoadingCopiesAndLeavesTheSourceUnchanged) {
    TemporaryDirectory dir;
    std::mt19937_64 rng(5);
    const std::vector<float> more = gaussian_rows(5, rng);
    const std::vector<std::uint8_t> more_codes(15, 7);
    const auto add_more = [&](AnyIndex& index) {
        std::visit(
            [&](auto& one) {
                if constexpr (std::is_same_v<std::decay_t<decltype(one)>, BinaryIndex>) {
                    ASSERT_TRUE(one.add(more_codes, 5).has_value());
                } else {
                    ASSERT_TRUE(one.add(more, 5, 1).has_value());
                }
            },
            index);
    };
    for (const IndexKind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        AnyIndex original = sample(kind, 30);
        const std::string path = dir.file("index");
        ASSERT_TRUE(save_index_file(path, image(original)).has_value());
        const Bytes file = read_bytes(path);
        AnyIndex mapped = *load_file(path, ReadMode::mapped);
        const std::span<const std::byte> before = image(mapped).arrays[0];
        add_more(mapped);
        EXPECT_NE(image(mapped).arrays[0].data(), before.data());
        EXPECT_EQ(read_bytes(path), file);

        // A shared snapshot stays as it was when its index grows.
        const std::shared_ptr<const void> owner =
            std::visit([](auto& one) { return one.share_arrays(); }, original);
        const Bytes snapshot(image(original).arrays[0].begin(), image(original).arrays[0].end());
        const std::span<const std::byte> shared = image(original).arrays[0];
        add_more(original);
        EXPECT_TRUE(std::ranges::equal(shared, snapshot));
        EXPECT_EQ(answers(mapped), answers(original));
    }
}

// Arrays received at any address: those not aligned to their elements are copied, the others read in
// place.
TEST(SavedIndex, StatesReadArraysAtAnyAlignment) {
    const AnyIndex original = sample(IndexKind::rabitq, 40);
    const IndexImage source = image(original);
    const EncodedHead head = encode_head(source);
    for (const std::size_t shift : {0, 1, 2, 4}) {
        std::vector<Bytes> buffers;
        std::vector<std::span<const std::byte>> arrays;
        for (const std::span<const std::byte> array : source.arrays) {
            Bytes& buffer = buffers.emplace_back(array.size() + 8);
            std::copy(array.begin(), array.end(), buffer.begin() + static_cast<std::ptrdiff_t>(shift));
        }
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            arrays.emplace_back(buffers[i].data() + shift, source.arrays[i].size());
        }
        Result<LoadedIndex> loaded = index_from_state(head.bytes, arrays, nullptr, IndexKind::rabitq);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        const AnyIndex built = std::move(*loaded).build(InterruptCheck());
        EXPECT_EQ(image(built).arrays[0].data() == arrays[0].data(), shift % 4 == 0) << shift;
        EXPECT_EQ(answers(built), answers(original));
    }
}

// ---- Refusals

TEST(SavedIndex, MalformedFilesAreRefusedWithTheirReason) {
    TemporaryDirectory dir;
    const AnyIndex original = sample(IndexKind::rabitq, 17);
    const std::string path = dir.file("index");
    ASSERT_TRUE(save_index_file(path, image(original)).has_value());
    const Bytes file = read_bytes(path);
    const EncodedHead head = encode_head(image(original));
    const std::size_t size = file.size();
    const std::size_t head_end = head.bytes.size();
    const std::uint64_t header_length = head_end - 28;
    const ArrayExtent words = head.arrays[0];
    const ArrayExtent factors = head.arrays[1];
    const std::size_t table = 56; // the array table
    const std::size_t state = 88; // the quantizer state
    const std::size_t state_length = header_length - 64;
    ASSERT_LT(head_end, words.offset) << "the table needs padding before the first array";
    const auto truncated = [&](std::size_t n) {
        return Bytes(file.begin(), file.begin() + static_cast<long>(n));
    };
    const auto s = [](std::uint64_t v) { return std::to_string(v); };
    const std::string rq = "invalid RaBitQIndex file: ";
    const std::string past = " run past the end of the ";

    Bytes magic = file;
    magic[1] = std::byte{'W'};
    Bytes padded = file;
    padded[head_end] = std::byte{1};
    Bytes longer = file;
    longer.push_back(std::byte{0});
    Bytes flipped = file;
    flipped[state + 20] ^= std::byte{4};
    // The quantizer's own state, announcing one dimension past the bound and sealed again.
    Bytes state_bytes(file.begin() + state, file.begin() + static_cast<long>(state + state_length));
    Bytes wide = file;
    const Bytes wide_state = test::with_u64(state_bytes, 1, rabitq::kMaxStateDimension + 1);
    std::copy(wide_state.begin(), wide_state.end(), wide.begin() + state);
    wide = resealed(std::move(wide));

    const struct {
        const char* what;
        Bytes bytes;
        std::string message;
    } cases[] = {
        {"empty", truncated(0), "invalid index file: 0 bytes, shorter than the 24-byte preamble"},
        {"inside the preamble", truncated(23),
         "invalid index file: 23 bytes, shorter than the 24-byte preamble"},
        {"at the end of the preamble", truncated(24),
         rq + "header length " + s(header_length) + " runs past the end of the 24 bytes"},
        {"before the checksum's last byte", truncated(head_end - 1),
         rq + "header length " + s(header_length) + " runs past the end of the " + s(head_end - 1) +
             " bytes"},
        {"at the end of the head", truncated(head_end),
         rq + "code words (" + s(words.length) + " bytes at offset " + s(words.offset) + ")" + past +
             s(head_end) + " bytes"},
        {"at the end of the code words", truncated(words.offset + words.length),
         rq + "factors (" + s(factors.length) + " bytes at offset " + s(factors.offset) + ")" + past +
             s(words.offset + words.length) + " bytes"},
        {"one byte short", truncated(size - 1),
         rq + "factors (" + s(factors.length) + " bytes at offset " + s(factors.offset) + ")" + past +
             s(size - 1) + " bytes"},
        {"one byte long", longer,
         rq + s(size + 1) + " bytes, expected " + s(size) + " (the end of the last array)"},
        {"wrong magic", magic, "invalid index file: not a saved vorn_index index (wrong magic)"},
        {"wrong version", with_field(file, 8, 2, 4), "invalid index file: format version 2, expected 1"},
        {"unknown kind", with_field(file, 12, 9, 4), "invalid index file: unknown kind 9"},
        {"a flipped bit", flipped, rq + "header checksum mismatch"},
        {"header length too short", with_field(file, 16, 31),
         rq + "header length 31, shorter than its 32 bytes of fixed fields"},
        {"three arrays", with_field(file, 48, 3), rq + "3 arrays, expected 2"},
        {"state length", with_field(file, 40, state_length + 1),
         rq + "header length " + s(header_length) + " does not hold 2 arrays and a quantizer state of " +
             s(state_length + 1) + " bytes"},
        {"parameter", with_field(file, 32, 1), rq + "parameter 1, expected 0"},
        {"count that overflows", with_field(file, 24, UINT64_MAX),
         rq + "code words of 18446744073709551615 codes of dimension 9 at 4 bits overflow 64 bits"},
        {"count of more blocks", with_field(file, 24, 33),
         rq + "code words: " + s(words.length) + " bytes, expected " + s(words.length / 2 * 3) +
             " for 33 codes of dimension 9 at 4 bits"},
        {"misaligned offset", with_field(file, table, words.offset + 1),
         rq + "code words at offset " + s(words.offset + 1) + ", expected " + s(words.offset)},
        {"overlapping arrays", with_field(file, table + 16, words.offset),
         rq + "factors at offset " + s(words.offset) + ", expected " + s(factors.offset)},
        {"length past the end", with_field(file, table + 8, UINT64_MAX - 7),
         rq + "code words (18446744073709551608 bytes at offset " + s(words.offset) + ")" + past + s(size) +
             " bytes"},
        {"dimension above the bound", wide,
         rq + "invalid RaBitQQuantizer state: dimension 65537 is above 65536, the largest a state may "
              "rebuild"},
        {"nonzero padding", padded, rq + "nonzero bytes before the code words"},
    };
    for (const auto& c : cases) {
        write_bytes(path, c.bytes);
        for (const ReadMode mode : {ReadMode::read, ReadMode::mapped}) {
            const FileResult<AnyIndex> loaded = load_file(path, mode);
            ASSERT_FALSE(loaded.has_value()) << c.what;
            EXPECT_EQ(error_text(loaded.error()), c.message) << c.what;
        }
    }

    // The kind-specific fields of the other kinds.
    const struct {
        IndexKind kind;
        std::uint64_t parameter;
        const char* message;
    } parameters[] = {
        {IndexKind::ternary, 2, "invalid TernaryIndex file: metric 2, expected 0 (cosine) or 1 (ip)"},
        {IndexKind::binary, 0, "invalid BinaryIndex file: invalid config: nbits -- must be > 0"},
        {IndexKind::binary, 1u << 31,
         "invalid BinaryIndex file: invalid config: nbits -- must be <= 2147483640"},
    };
    for (const auto& c : parameters) {
        ASSERT_TRUE(save_index_file(path, image(sample(c.kind, 5))).has_value());
        write_bytes(path, with_field(read_bytes(path), 32, c.parameter));
        EXPECT_EQ(error_text(load_file(path, ReadMode::read).error()), c.message);
    }

    // A count lowered inside its last block leaves codes in the padding lanes, in files and states alike.
    for (const IndexKind kind : {IndexKind::rabitq, IndexKind::ternary}) {
        const AnyIndex twenty = sample(kind, 20);
        ASSERT_TRUE(save_index_file(path, image(twenty)).has_value());
        const Bytes lowered = with_field(read_bytes(path), 24, 18);
        write_bytes(path, lowered);
        const std::string past = " past the last of 18 codes are not zero";
        EXPECT_EQ(error_text(load_file(path, ReadMode::mapped).error()),
                  std::string("invalid ") + kind_name(kind) + " file: code words" + past);
        EXPECT_EQ(load_state(split(lowered, image(twenty)), kind).error().display(),
                  std::string("invalid ") + kind_name(kind) + " state: code words" + past);
    }

    // A ternary quantizer takes any dimension, a TernaryIndex at most kMaxTernaryDimension.
    const TernaryIndex unfitted(ternary::TernaryQuantizer(kD), TernaryMetric::cosine);
    ASSERT_TRUE(save_index_file(path, image(unfitted)).has_value());
    Bytes ternary_file = read_bytes(path);
    const std::size_t ternary_state = 88;
    const std::size_t ternary_state_length = encode_head(image(unfitted)).bytes.size() - 28 - 64;
    const Bytes announced =
        test::with_u64(Bytes(ternary_file.begin() + ternary_state,
                             ternary_file.begin() + static_cast<long>(ternary_state + ternary_state_length)),
                       1, kMaxTernaryDimension + 1);
    std::copy(announced.begin(), announced.end(), ternary_file.begin() + ternary_state);
    write_bytes(path, resealed(std::move(ternary_file)));
    EXPECT_EQ(error_text(load_file(path, ReadMode::read).error()),
              "invalid TernaryIndex file: dimension 65537 is above 65536, the largest a TernaryIndex takes");

    // A state names its class: another kind is refused, and so are arrays that are not the head's.
    ASSERT_TRUE(save_index_file(path, image(sample(IndexKind::ternary, 5))).has_value());
    Split ternary = split(read_bytes(path), image(sample(IndexKind::ternary, 5)));
    EXPECT_EQ(load_state(ternary, IndexKind::rabitq).error().display(),
              "invalid RaBitQIndex state: holds a TernaryIndex");
    ternary.arrays.pop_back();
    EXPECT_EQ(load_state(ternary, IndexKind::ternary).error().display(),
              "invalid TernaryIndex state: 1 arrays, expected 2");

    // The system's refusals keep their errno.
    EXPECT_EQ(error_text(load_file(dir.file("missing"), ReadMode::read).error()), "errno " + s(ENOENT));
    EXPECT_EQ(error_text(load_file(dir.file(""), ReadMode::read).error()), "errno " + s(EISDIR));
    EXPECT_EQ(error_text(save_index_file(dir.file("no/such/dir"), image(original)).error()),
              "errno " + s(ENOENT));
}

// ---- Fuzz

// The envelope's refusals: what a flipped bit of the head can meet first.
bool refused_by_envelope(const std::string& text) {
    for (const char* reason :
         {"header checksum mismatch", "wrong magic", "format version", "unknown kind", "header length"}) {
        if (text.find(reason) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether byte `at` of a file of `count` codes lies in a lane past the count in the last block of 16 (the
// lane arrays hold 4-byte elements, lane = element % 16; packed binary codes have no lanes).
bool in_padding_lane(IndexKind kind, const EncodedHead& head, std::size_t at, std::size_t count) {
    if (kind == IndexKind::binary) {
        return false;
    }
    const std::size_t blocks = (count + 15) / 16;
    for (const ArrayExtent& e : head.arrays) {
        if (at >= e.offset && at < e.offset + e.length) {
            const std::size_t element = (at - e.offset) / 4;
            const std::size_t per_block = e.length / 4 / blocks;
            return element / per_block == blocks - 1 && element % 16 >= count % 16;
        }
    }
    return false;
}

TEST(SavedIndex, TruncationsAndBitFlipsAreRefusedOrLoadedAsTheyAre) {
    TemporaryDirectory dir;
    const std::string path = dir.file("index");
    const std::string again = dir.file("again");
    for (const IndexKind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        const AnyIndex original = sample(kind, 17);
        ASSERT_TRUE(save_index_file(path, image(original)).has_value());
        const Bytes file = read_bytes(path);
        const EncodedHead head = encode_head(image(original));
        for (std::size_t length = 0; length < file.size(); ++length) {
            write_bytes(path, Bytes(file.begin(), file.begin() + static_cast<long>(length)));
            EXPECT_FALSE(load_file(path, ReadMode::mapped).has_value()) << "truncated to " << length;
        }
        const Split parts = split(file, image(original));
        for (std::size_t length = 0; length < parts.head.size(); ++length) {
            Split cut = parts;
            cut.head.resize(length);
            EXPECT_FALSE(load_state(cut, kind).has_value()) << "head truncated to " << length;
        }
        for (std::size_t bit = 0; bit < 8 * file.size(); ++bit) {
            Bytes bytes = file;
            bytes[bit / 8] ^= static_cast<std::byte>(1u << (bit % 8));
            write_bytes(path, bytes);
            const FileResult<AnyIndex> loaded =
                load_file(path, bit % 2 == 0 ? ReadMode::read : ReadMode::mapped);
            const std::size_t at = bit / 8;
            const bool in_array = std::ranges::any_of(head.arrays, [&](const ArrayExtent& e) {
                return at >= e.offset && at < e.offset + e.length;
            });
            if (in_padding_lane(kind, head, at, 17)) {
                ASSERT_FALSE(loaded.has_value()) << "bit " << bit;
                EXPECT_NE(error_text(loaded.error()).find("past the last of 17 codes are not zero"),
                          std::string::npos)
                    << error_text(loaded.error());
            } else if (in_array) {
                ASSERT_TRUE(loaded.has_value()) << "bit " << bit << ": " << error_text(loaded.error());
                answers(*loaded);
                ASSERT_TRUE(save_index_file(again, image(*loaded)).has_value());
                EXPECT_EQ(read_bytes(again), bytes) << "bit " << bit;
            } else if (at < head.bytes.size()) {
                ASSERT_FALSE(loaded.has_value()) << "bit " << bit;
                EXPECT_TRUE(refused_by_envelope(error_text(loaded.error()))) << error_text(loaded.error());
                Split flipped = split(bytes, image(original));
                EXPECT_FALSE(load_state(flipped, kind).has_value()) << "bit " << bit;
            } else {
                ASSERT_FALSE(loaded.has_value()) << "bit " << bit;
                EXPECT_NE(error_text(loaded.error()).find("nonzero bytes before"), std::string::npos);
            }
        }
    }
}

TEST(SavedIndex, SealedMutationsOfTheHeaderAreRefusedOrLoadedAsWritten) {
    TemporaryDirectory dir;
    const std::string path = dir.file("index");
    const std::string again = dir.file("again");
    std::mt19937 random(11);
    for (const IndexKind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        ASSERT_TRUE(save_index_file(path, image(sample(kind, 40))).has_value());
        const Bytes file = read_bytes(path);
        const std::size_t checksum_at = encode_head(image(sample(kind, 40))).bytes.size() - 4;
        // The magic and the version stay: the fields after them are what the reader checks.
        std::uniform_int_distribution<std::size_t> position(12, checksum_at - 1);
        std::uniform_int_distribution<int> count(1, 3);
        for (int m = 0; m < 2000; ++m) {
            Bytes mutated = file;
            for (int k = count(random); k > 0; --k) {
                mutated[position(random)] ^= static_cast<std::byte>(1 + random() % 255);
            }
            if (u64_at(mutated, 16) <= file.size() - 28) { // the checksum stays inside the file
                mutated = resealed(std::move(mutated));
            }
            write_bytes(path, mutated);
            const FileResult<AnyIndex> loaded = load_file(path, ReadMode::mapped);
            if (loaded) {
                answers(*loaded);
                ASSERT_TRUE(save_index_file(again, image(*loaded)).has_value());
                EXPECT_EQ(read_bytes(again), mutated)
                    << "mutation " << m << " loaded a file it does not save";
            }
        }
    }
}

} // namespace
} // namespace vorn::index
