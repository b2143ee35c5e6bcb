/*
 * Returns the kept preparation when its centroid version and exact query bits both match;
 * otherwise it prepares the query anew and publishes the result with one atomic store.
 */
#include "rabitq/prepared_query_slot.hpp"

namespace vorn::rabitq {

Result<std::shared_ptr<const PreparedQuery>> PreparedQuerySlot::prepared(const RaBitQQuantizer& quantizer,
                                                                         std::span<const float> query) {
    std::shared_ptr<const Entry> kept = last_.load();
    if (kept && kept->centroid_version == quantizer.centroid_version() && kept->query.made_from(query)) {
        // This aliasing pointer keeps the whole Entry alive while the caller reads its query, even
        // if another thread replaces the slot.
        return std::shared_ptr<const PreparedQuery>(kept, &kept->query);
    }
    Result<PreparedQuery> fresh = quantizer.prepare_query(query);
    if (!fresh) {
        return fail(fresh.error());
    }
    auto entry = std::make_shared<const Entry>(Entry{std::move(*fresh), quantizer.centroid_version()});
    // Concurrent misses may each store here and the last store wins, but every caller still
    // returns its own entry.
    last_.store(entry);
    return std::shared_ptr<const PreparedQuery>(entry, &entry->query);
}

} // namespace vorn::rabitq
