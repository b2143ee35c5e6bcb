// One flat array of per-code data (code words, factors, packed codes): either owned, or borrowed
// read-only from memory that something else keeps alive (a mapped file, a received buffer, a block
// shared with pickled copies), until the first change copies it into owned storage. Owned storage is
// 64-byte aligned, so that a vector load of one block's words never splits a cache line, and grows by
// half its size at least, so that many small appends stay linear.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "common/interrupt.hpp"
#include "index/storage/huge_pages.hpp"

namespace vorn::index {

// std::allocator with 64-byte alignment, in huge pages when large (huge_pages.hpp).
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        T* data = static_cast<T*>(::operator new(n * sizeof(T), alignment));
        advise_huge_pages(data, n * sizeof(T));
        return data;
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, alignment); }

    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const {
        return true;
    }
};

template <class T>
class FlatArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    FlatArray() = default;
    // Reads `borrowed` in place; `owner` keeps that memory alive for as long as this array uses it.
    FlatArray(std::span<const T> borrowed, std::shared_ptr<const void> owner)
        : borrowed_(borrowed), owner_(std::move(owner)), borrowed_nbytes_(borrowed.size_bytes()),
          is_borrowed_(true) {}

    bool borrowed() const { return is_borrowed_; }
    std::size_t size() const { return is_borrowed_ ? borrowed_.size() : owned_.size(); }
    const T* data() const { return is_borrowed_ ? borrowed_.data() : owned_.data(); }
    std::span<const T> view() const { return {data(), size()}; }
    // Memory held: the owned capacity, or the borrowed extent (a shared block: its capacity).
    std::size_t nbytes() const { return is_borrowed_ ? borrowed_nbytes_ : owned_.capacity() * sizeof(T); }

    // Makes the elements an immutable block that the returned owner keeps alive: view() stays valid and
    // unchanged for as long as the owner lives, whatever happens to this array. An owned array moves its
    // storage into a new shared block (no copy) and borrows it from then on, so its next growth copies
    // it; a borrowed array hands out its own owner. Never allocates more than the owner's control block.
    std::shared_ptr<const void> share() {
        if (!is_borrowed_) {
            auto block = std::make_shared<const Storage>(std::move(owned_));
            borrowed_ = std::span<const T>(block->data(), block->size());
            borrowed_nbytes_ = block->capacity() * sizeof(T);
            owner_ = std::move(block);
            owned_ = Storage();
            is_borrowed_ = true;
        }
        return owner_;
    }

    // Grows to n elements (n >= size()), the new ones zero, and returns the writable storage. A borrowed
    // array is first copied into owned storage (the borrowed memory is never written), and so is an owned
    // one that must move to a larger block. Copying and zeroing run in slices of a few megabytes, asking
    // `interrupt` in between (gigabytes take seconds). Throws std::bad_alloc, or Interrupted, and then
    // leaves the array as it was (its capacity aside).
    T* grow(std::size_t n, const InterruptCheck& interrupt = InterruptCheck()) {
        if (is_borrowed_ || n > owned_.capacity()) {
            Storage moved;
            moved.reserve(is_borrowed_ ? n : std::max(n, owned_.capacity() + owned_.capacity() / 2));
            const std::span<const T> current = view();
            for (std::size_t first = 0; first < current.size(); first += kSliceElements) {
                interrupt.stop_if_requested();
                const std::size_t end = std::min(current.size(), first + kSliceElements);
                moved.insert(moved.end(), current.begin() + first, current.begin() + end);
            }
            owned_ = std::move(moved);
            borrowed_ = {};
            owner_.reset();
            borrowed_nbytes_ = 0;
            is_borrowed_ = false;
        }
        const std::size_t old_size = owned_.size();
        try {
            for (std::size_t size = old_size; size < n;) {
                interrupt.stop_if_requested();
                size = std::min(n, size + kSliceElements);
                owned_.resize(size, T{});
            }
        } catch (...) {
            owned_.resize(old_size);
            throw;
        }
        return owned_.data();
    }

    // The storage of an owned array (after grow), for writing.
    T* owned_data() { return owned_.data(); }

    // Drops the elements from n on (n <= size() of an owned array); never allocates.
    void truncate(std::size_t n) {
        if (!is_borrowed_ && n < owned_.size()) {
            owned_.resize(n);
        }
    }

private:
    using Storage = std::vector<T, CacheLineAllocator<T>>;

    // Elements copied or zeroed by grow() between two questions to the interrupt: 4 MiB.
    static constexpr std::size_t kSliceElements = (std::size_t{4} << 20) / sizeof(T);

    Storage owned_;
    std::span<const T> borrowed_;
    std::shared_ptr<const void> owner_;
    std::size_t borrowed_nbytes_ = 0;
    bool is_borrowed_ = false;
};

} // namespace vorn::index
