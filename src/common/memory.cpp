/*
 * Reports physical memory as page count times page size, computed on the first call and cached.
 */
#include "common/memory.hpp"

#include <unistd.h>

namespace vorn {

std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGE_SIZE);
        std::uint64_t total = 0;
        // A failed or nonpositive sysconf answer, or a product past 64 bits, reads as unknown.
        if (pages <= 0 || page_size <= 0 ||
            __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size),
                                   &total)) {
            return UINT64_MAX;
        }
        return total;
    }();
    return bytes;
}

} // namespace vorn
