// An index as it is saved or pickled (persistence/format.hpp gives the bytes), and back.
//
// Writing takes an image of the index: the fields of its head and its arrays where they are. Reading
// goes through two steps, so that the costly one comes last and the caller chooses how to run it:
//   1. CheckedHead::check reads the quantizer's state (not building anything from it; a TernaryIndex's
//      dimension is bounded by kMaxTernaryDimension) and checks every array length against the count and
//      the quantizer's shape, so that the arrays are read or mapped only once they are known to be what
//      the head announces; once they are, check_padding reads their last block;
//   2. build() makes the index over the arrays, in place. For a RaBitQIndex that first builds the
//      rotation from the seed, O(dimension^3) (the dimension is at most rabitq::kMaxStateDimension),
//      asking the caller's InterruptCheck between slices of work.
// The arrays are read in place until the index's first add, which copies them (FlatArray): the memory
// they live in is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/kinds/binary_index.hpp"
#include "index/kinds/rabitq_index.hpp"
#include "index/kinds/ternary_index.hpp"
#include "index/persistence/format.hpp"
#include "rabitq/state.hpp"
#include "ternary/quantizer.hpp"

namespace vorn::index {

using AnyIndex = std::variant<RaBitQIndex, TernaryIndex, BinaryIndex>;

// What an index writes: the fields of its head, and its arrays where they are (valid while the index
// does not change).
struct IndexImage {
    IndexKind kind;
    std::uint64_t count;
    std::uint64_t parameter;
    std::vector<std::byte> quantizer_state;
    std::vector<std::span<const std::byte>> arrays;
};

IndexImage image_of(const RaBitQIndex& index);
IndexImage image_of(const TernaryIndex& index);
IndexImage image_of(const BinaryIndex& index);

EncodedHead encode_head(const IndexImage& image);

// A head whose arrays are known to have the lengths it announces.
class CheckedHead {
public:
    // The quantizer's state, then every array length. Errors "invalid {Kind} {medium}: ...", those of
    // the quantizer's state after the colon ("invalid RaBitQIndex file: invalid RaBitQQuantizer state:
    // checksum mismatch").
    static Result<CheckedHead> check(IndexHead head, Medium medium);

    const IndexHead& head() const { return head_; }

    // The lanes past the count in the last block of 16 codes (lane_codes.hpp), which an index always
    // holds as zero bytes: a count that the codes do not fill (a count lowered inside its last block) is
    // refused, "invalid {Kind} {medium}: {array} past the last of {count} codes are not zero". `arrays`
    // have the head's lengths. Packed binary codes have no lanes.
    Result<void> check_padding(std::span<const std::span<const std::byte>> arrays, Medium medium) const;

    // The index over `arrays` (the head's lengths, in order; the code words and factors 4-byte aligned),
    // kept alive by `owner`. Throws Interrupted when `interrupt` abandons the rotation.
    AnyIndex build(std::span<const std::span<const std::byte>> arrays, std::shared_ptr<const void> owner,
                   const InterruptCheck& interrupt) &&;

private:
    explicit CheckedHead(IndexHead head) : head_(std::move(head)) {}

    IndexHead head_;
    std::optional<rabitq::QuantizerFields> rabitq_;
    std::optional<ternary::TernaryQuantizer> ternary_;
};

// A checked head with its arrays in place, ready to build.
struct LoadedIndex {
    CheckedHead head;
    std::vector<std::span<const std::byte>> arrays;
    std::shared_ptr<const void> owner;

    IndexKind kind() const { return head.head().kind; }
    AnyIndex build(const InterruptCheck& interrupt) && {
        return std::move(head).build(arrays, std::move(owner), interrupt);
    }
};

// A pickled index: `head` as a file begins, the arrays beside it (kept alive by `owner`), each checked
// exactly as a file's would be, as if they followed the head in the canonical layout. `expected` is the
// class the pickle names. An array whose address does not suit its elements (a buffer received at any
// alignment) is copied, and so is one that lies in a mapped file of this process (a mapped index
// unpickled where it was pickled: persistence/mappings.hpp); the others are read in place. Errors
// "invalid {Kind} state: ...", the padding lanes checked as a file's (CheckedHead::check_padding).
Result<LoadedIndex> index_from_state(std::span<const std::byte> head,
                                     std::span<const std::span<const std::byte>> arrays,
                                     std::shared_ptr<const void> owner, IndexKind expected);

} // namespace vorn::index
