/*
 * Keeps, for each list, one LaneCodes and one id array, plus a running count of codes across all
 * lists. append_zeros grows the ids before the codes. set_code writes both at a position appended
 * earlier, and truncate rolls every list back to the sizes it is given.
 */
#include "index/storage/inverted_lists.hpp"

namespace vorn::index {

InvertedLists::InvertedLists(std::size_t nlist, std::size_t dimension, std::size_t bits,
                             std::size_t factors_per_code) {
    lists_.reserve(nlist);
    for (std::size_t l = 0; l < nlist; ++l) {
        lists_.push_back(List{LaneCodes(dimension, bits, factors_per_code), FlatArray<std::int64_t>()});
    }
}

std::size_t InvertedLists::nbytes() const {
    std::size_t bytes = 0;
    for (const List& list : lists_) {
        bytes += list.codes.nbytes() + list.ids.nbytes();
    }
    return bytes;
}

std::size_t InvertedLists::append_zeros(std::size_t list, std::size_t count) {
    List& target = lists_[list];
    const std::size_t first = target.codes.size();
    if (count == 0) {
        return first;
    }
    target.ids.grow(first + count); // first: a failed growth of the codes then leaves only spare ids
    target.codes.append_zeros(count);
    size_ += count;
    return first;
}

void InvertedLists::set_code(std::size_t list, std::size_t position, const std::uint32_t* stream,
                             const float* factors, std::int64_t id) {
    List& target = lists_[list];
    target.codes.set_code(position, stream, factors);
    target.ids.owned_data()[position] = id;
}

void InvertedLists::truncate(std::span<const std::size_t> sizes) {
    for (std::size_t l = 0; l < lists_.size(); ++l) {
        List& list = lists_[l];
        // Each sizes[l] must not exceed the list's current size. extra is the number of codes that
        // list drops, and size_ falls by the same amount so it stays the sum of all list sizes.
        const std::size_t extra = list.codes.size() - sizes[l];
        list.codes.drop_last(extra);
        list.ids.truncate(sizes[l]);
        size_ -= extra;
    }
}

} // namespace vorn::index
