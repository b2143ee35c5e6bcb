// Per-object borrow flag: many readers or one writer, decided at once and never waited for.
//
// The word is 0 when free, n >= 1 for n shared borrows, and all bits set for one exclusive borrow.
// Under the GIL a conflict can only come from re-entrant code (an element's __float__ calling back
// into the object being fitted); on a free-threaded interpreter it also separates threads.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace vorn::py {

class BorrowFlag {
public:
    bool try_shared() {
        std::uintptr_t current = word_.load(std::memory_order_relaxed);
        do {
            if (current >= exclusive_marker - 1) {
                return false; // held exclusively (or the shared count would collide with the marker)
            }
        } while (!word_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
        return true;
    }
    void release_shared() { word_.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() {
        std::uintptr_t expected = 0;
        return word_.compare_exchange_strong(expected, exclusive_marker, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void release_exclusive() { word_.store(0, std::memory_order_release); }

private:
    static constexpr std::uintptr_t exclusive_marker = ~std::uintptr_t{0};
    std::atomic<std::uintptr_t> word_{0};
};

// RAII borrow; `held()` is false (with RuntimeError set) when the borrow was refused.
template <bool Exclusive>
class Borrow {
public:
    explicit Borrow(BorrowFlag& flag) : flag_(&flag) {
        const bool ok = Exclusive ? flag.try_exclusive() : flag.try_shared();
        if (!ok) {
            flag_ = nullptr;
            PyErr_SetString(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
        }
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    ~Borrow() {
        if (flag_ != nullptr) {
            if constexpr (Exclusive) {
                flag_->release_exclusive();
            } else {
                flag_->release_shared();
            }
        }
    }
    bool held() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

using SharedBorrow = Borrow<false>;
using ExclusiveBorrow = Borrow<true>;

} // namespace vorn::py
