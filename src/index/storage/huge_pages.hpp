// Large arrays ask for transparent huge pages, as NumPy does for its large allocations. Fresh memory is
// mapped on first touch one page at a time; with 4 KiB pages, filling 72 MB (a million RaBitQ codes)
// takes some 18,000 page faults, which cost 200 ms on a virtual machine where the same data in 2 MiB
// pages arrives in 10 ms (measured on the project's AMD EPYC VM reading a saved index). The advice only
// changes the page size the kernel picks, never the contents, and is ignored where the kernel has no
// transparent huge pages (or only "never").
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vorn::index {

// Below this, an allocation spans too few huge pages to matter (NumPy's threshold too).
inline constexpr std::size_t kHugePageAdviceBytes = std::size_t{4} << 20;

// Advises huge pages for the whole pages inside [data, data + size) of fresh memory.
inline void advise_huge_pages(void* data, std::size_t size) {
    if (size < kHugePageAdviceBytes) {
        return;
    }
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > first) {
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE); // advice: failure is harmless
    }
}

} // namespace vorn::index
