// Memory that a call's arguments size (k, candidates, the rows added, a file read), checked before
// anything is allocated, so that a request the machine cannot serve is a MemoryError that says what was
// asked instead of a bare MemoryError(), or the kernel's out-of-memory killer once the pages are touched.
//
//   "k = 2147483648 for 1 query needs 24 GiB for the answer arrays, more than the 23.4 GiB of memory
//    this machine has"   (fits(): beyond the physical memory, refused before any allocation)
//   "... which could not be allocated"   (refuse(): the allocator said no, under a limit below it)
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace vorn::py {

struct MemoryRequest {
    // What the caller asked, e.g. "k = 10 for 3 queries", written out from the two numbers only when the
    // request is refused: a search that fits pays for no text.
    std::string (*asked)(std::uint64_t first, std::uint64_t second);
    std::uint64_t first;
    std::uint64_t second;
    std::uint64_t bytes; // SIZE_MAX when the size does not fit (saturating_size, common/serial_state.hpp)
    const char* purpose; // e.g. "for the answer arrays"

    // False with the MemoryError above when `bytes` exceed the machine's physical memory.
    bool fits() const;
    // Sets the MemoryError "..., which could not be allocated" and returns nullptr.
    std::nullptr_t refuse() const;
};

// "{name} = {value} for 1 query" or "... for {queries} queries", for the requests of k and candidates.
std::string count_for_queries(const char* name, std::uint64_t value, std::uint64_t queries);

// body(), its std::bad_alloc refused as `request`.
template <class Body>
PyObject* allocating(const MemoryRequest& request, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return request.refuse();
    }
}

} // namespace vorn::py
