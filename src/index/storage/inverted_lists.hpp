// The lists of a partitioned index: per list, codes in lanes (lane_codes.hpp, the flat indexes'
// layout, so one scan kernel serves both) and the int64 id of each code, a plain array beside them.
// Nothing ties an id to a position: ids are whatever the index assigned when the code was added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/storage/flat_array.hpp"
#include "index/storage/lane_codes.hpp"

namespace vorn::index {

class InvertedLists {
public:
    // `nlist` empty lists of codes with `bits` bits per dimension and `factors_per_code` floats each.
    InvertedLists(std::size_t nlist, std::size_t dimension, std::size_t bits, std::size_t factors_per_code);

    std::size_t nlist() const { return lists_.size(); }
    // Codes in all lists together.
    std::size_t size() const { return size_; }
    const LaneCodes& codes(std::size_t list) const { return lists_[list].codes; }
    std::span<const std::int64_t> ids(std::size_t list) const {
        return lists_[list].ids.view().first(lists_[list].codes.size());
    }
    std::size_t list_size(std::size_t list) const { return lists_[list].codes.size(); }
    // Bytes held for codes, factors and ids (allocated capacity included).
    std::size_t nbytes() const;

    // Appends `count` zero codes (id 0) to `list`; returns the position of the first. Throws
    // std::bad_alloc and then leaves the list as it was.
    std::size_t append_zeros(std::size_t list, std::size_t count);
    // Writes the code at `position` of `list` (appended before). Codes in different lanes or lists may
    // be written from different threads at the same time.
    void set_code(std::size_t list, std::size_t position, const std::uint32_t* stream, const float* factors,
                  std::int64_t id);
    // Takes back the codes appended since the lists had these sizes (one per list); never allocates.
    void truncate(std::span<const std::size_t> sizes);

private:
    struct List {
        LaneCodes codes;
        FlatArray<std::int64_t> ids;
    };

    std::vector<List> lists_;
    std::size_t size_ = 0;
};

} // namespace vorn::index
