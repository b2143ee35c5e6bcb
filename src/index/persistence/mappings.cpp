#include "index/persistence/mappings.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace vorn::index {

namespace {

struct Extent {
    std::uintptr_t first;
    std::uintptr_t end;
};

// The live mappings: a handful per process (one per mapped load), so a list serves.
class Registry {
public:
    void add(Extent extent) {
        const std::lock_guard lock(mutex_);
        extents_.push_back(extent);
    }
    void remove(std::uintptr_t first) {
        const std::lock_guard lock(mutex_);
        std::erase_if(extents_, [first](const Extent& e) { return e.first == first; });
    }
    bool overlaps(Extent extent) const {
        const std::lock_guard lock(mutex_);
        return std::any_of(extents_.begin(), extents_.end(),
                           [&](const Extent& e) { return extent.first < e.end && e.first < extent.end; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<Extent> extents_;
};

// Never destroyed, so that a mapping let go of at exit (after static destructors ran) still finds it.
Registry& registry() {
    static Registry* live = new Registry;
    return *live;
}

} // namespace

std::shared_ptr<const FileMapping> FileMapping::map(int fd, std::size_t size) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    auto* owned = new (std::nothrow) FileMapping(address, size);
    if (owned == nullptr) {
        ::munmap(address, size);
        throw std::bad_alloc();
    }
    std::shared_ptr<const FileMapping> mapping(owned); // unmaps again if this throws
    const auto first = reinterpret_cast<std::uintptr_t>(address);
    registry().add({first, first + size});
    return mapping;
}

FileMapping::~FileMapping() {
    registry().remove(reinterpret_cast<std::uintptr_t>(address_));
    ::munmap(address_, size_);
}

bool inside_file_mapping(std::span<const std::byte> bytes) {
    if (bytes.empty()) {
        return false;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
    return registry().overlaps({first, first + bytes.size()});
}

} // namespace vorn::index
