// Per-thread scratch buffers of the quantizer: grown on demand, never shrunk, so that quantizing many
// vectors allocates only while the largest input seen so far grows.
#pragma once

#include <cstddef>
#include <vector>

namespace vorn::rabitq::detail {

// The buffer's storage with room for at least n elements (their values are unspecified).
template <class T>
T* at_least(std::vector<T>& buffer, std::size_t n) {
    if (buffer.size() < n) {
        buffer.resize(n);
    }
    return buffer.data();
}

} // namespace vorn::rabitq::detail
