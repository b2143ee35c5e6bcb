// A vector that keeps up to N elements inline, so the short inputs of per-call functions (two
// 16-byte codes for a Hamming distance) cost no heap allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace vorn::py {

template <class T, std::size_t N>
class SmallVector {
    // Elements are copied with memcpy and the heap block is made with new T[], which only fits
    // trivially copyable element types.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallVector() = default;
    // Declaring the copy operations also suppresses the implicit move operations, so a SmallVector
    // is neither copied nor moved.
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;

    // Once reserve has grown past N, the heap block holds every element and inline_ is not read
    // again.
    T* data() { return heap_ ? heap_.get() : inline_; }
    const T* data() const { return heap_ ? heap_.get() : inline_; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }

    void reserve(std::size_t n) {
        if (n <= capacity_) {
            return;
        }
        std::unique_ptr<T[]> grown(new T[n]);
        if (size_ != 0) {
            std::memcpy(grown.get(), data(), size_ * sizeof(T));
        }
        heap_ = std::move(grown);
        capacity_ = n;
    }
    void push_back(T value) {
        if (size_ == capacity_) {
            // Capacity doubles, with a floor of 16: with N = 4 the fifth push grows capacity to
            // 16, and the seventeenth push grows it to 32.
            reserve(std::max<std::size_t>(2 * capacity_, 16));
        }
        data()[size_++] = value;
    }
    void assign(const T* first, const T* last) {
        const auto n = static_cast<std::size_t>(last - first);
        // size_ is zeroed before reserve, so a growing reserve copies none of the old elements,
        // which are about to be overwritten anyway.
        size_ = 0;
        reserve(n);
        if (n != 0) {
            std::memcpy(data(), first, n * sizeof(T));
        }
        size_ = n;
    }
    operator std::span<const T>() const { return {data(), size_}; }

private:
    T inline_[N];
    std::unique_ptr<T[]> heap_;
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

} // namespace vorn::py
