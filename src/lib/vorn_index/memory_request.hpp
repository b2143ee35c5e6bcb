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
    std::string asked;   // what the caller asked, e.g. "k = 10 for 3 queries"
    std::uint64_t bytes; // UINT64_MAX when the size does not fit 64 bits
    const char* purpose; // e.g. "for the answer arrays"

    // False with the MemoryError above when `bytes` exceed the machine's physical memory.
    bool fits() const;
    // Sets the MemoryError "..., which could not be allocated" and returns nullptr.
    std::nullptr_t refuse() const;
};

// a * b * c saturated at UINT64_MAX.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1);
// a + b saturated at UINT64_MAX.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

// "1 query", "3 queries": how the requests count queries.
std::string queries_text(std::size_t queries);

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
