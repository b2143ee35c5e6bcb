// The last query a quantizer prepared, kept for the next estimate with the same query.
//
// Comparing one query with many records calls the estimate once per record; a slot beside the quantizer
// lets every call after the first skip the centring and rotation. Threads that estimate with one
// quantizer at the same time share its slot: the slot only ever holds a complete, immutable preparation,
// swapped in whole, so a reader sees either the old one or the new one and keeps it alive while it
// reads. A preparation counts only for exactly the float32 bits it was made from and for the centroid
// the quantizer had then, so a changed centroid is never used stale, even without clear().
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "rabitq/quantizer.hpp"

namespace vorn::rabitq {

class PreparedQuerySlot {
public:
    PreparedQuerySlot() = default;
    // Takes over what `other` holds; `other` is left empty.
    PreparedQuerySlot(PreparedQuerySlot&& other) noexcept : last_(other.last_.exchange(nullptr)) {}
    PreparedQuerySlot(const PreparedQuerySlot&) = delete;
    PreparedQuerySlot& operator=(const PreparedQuerySlot&) = delete;
    PreparedQuerySlot& operator=(PreparedQuerySlot&&) = delete;

    // The preparation of `query` by `quantizer`: the kept one when it matches, else a new one that then
    // replaces it. The errors of prepare_query pass through.
    Result<std::shared_ptr<const PreparedQuery>> prepared(const RaBitQQuantizer& quantizer,
                                                          std::span<const float> query);

    // Drops the kept preparation (for example when the quantizer's centroid changes).
    void clear() { last_.store(nullptr); }

private:
    struct Entry {
        PreparedQuery query;
        std::uint64_t centroid_version;
    };

    std::atomic<std::shared_ptr<const Entry>> last_;
};

} // namespace vorn::rabitq
