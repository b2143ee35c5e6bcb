/*
 * Turns a MemoryRequest into MemoryError text. size_text renders a byte count. raise joins the
 * caller's asked text, that size, the purpose and an ending. fits() and refuse() both go through
 * raise and differ only in the ending, and in fits() first comparing the request with the physical
 * memory.
 */
#include "lib/vorn_index/memory_request.hpp"

#include <cstdio>

#include "common/memory.hpp"

namespace vorn::py {

namespace {

// "24 GiB", "23.4 GiB", "512 bytes": three significant digits at most, in the largest unit below it.
std::string size_text(std::uint64_t bytes) {
    // The saturated value that the header reserves for a size that does not fit is not converted;
    // it prints as a fixed bound.
    if (bytes >= SIZE_MAX) {
        return "more than 16 EiB";
    }
    constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The limit is 999.5 and not 1000 because %.3g rounds 999.6 to 1e+03; 1000 bytes thus prints
    // as 0.977 KiB. For 25769803776 bytes the loop divides three times: 25165824 KiB, 24576 MiB,
    // then 24 GiB.
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g %s", value, units[unit]);
    return text;
}

std::nullptr_t raise(const MemoryRequest& request, const std::string& ending) {
    const std::string message = request.asked(request.first, request.second) + " needs " +
                                size_text(request.bytes) + " " + request.purpose + ending;
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    return nullptr;
}

} // namespace

bool MemoryRequest::fits() const {
    const std::uint64_t memory = physical_memory_bytes();
    if (bytes <= memory) {
        return true;
    }
    // The nullptr from raise is dropped; the caller sees false with the exception already set.
    raise(*this, ", more than the " + size_text(memory) + " of memory this machine has");
    return false;
}

std::nullptr_t MemoryRequest::refuse() const {
    return raise(*this, ", which could not be allocated");
}

std::string count_for_queries(const char* name, std::uint64_t value, std::uint64_t queries) {
    return std::string(name) + " = " + std::to_string(value) + " for " + std::to_string(queries) +
           (queries == 1 ? " query" : " queries");
}

} // namespace vorn::py
