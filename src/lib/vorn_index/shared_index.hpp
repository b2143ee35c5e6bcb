// The heart of an index object: the core index, the lock that orders the calls on it, and the size
// and memory that the last add published.
//
// Every core call runs with the GIL released, and takes the lock only then: searches share it, an add
// takes it alone, so an add waits for the searches in progress and later searches wait for the add;
// no search ever sees half an add. Two rules keep the GIL and the lock from waiting for each other:
// no thread waits for the lock while it holds the GIL, and no Python code runs while the lock is held
// (arguments are converted before, results built after). Ctrl-C keeps the second rule too: the check
// the work asks under the lock only reads SIGINT's flag, and the signal handlers run once the work has
// unwound and let go of the lock (lib/interrupts.hpp); an interrupted add takes its codes back first.
//
// len(), nbytes and the reprs must not wait for an add (they run with the GIL held), so they read the
// values published below, which an add updates before it lets go of the lock: they show the index
// before or after an add, never in between.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lib/interrupts.hpp"
#include "lib/vorn_index/read_write_lock.hpp"

namespace vorn::py {

template <class Core>
class SharedIndex {
public:
    explicit SharedIndex(Core core) : shared_(std::make_unique<Shared>(std::move(core))) { publish(); }

    // work(const Core&, const InterruptCheck&), with the GIL released and beside other readers; Ctrl-C
    // stops it (interruptible_without_gil).
    template <class Work>
    auto read(Work&& work) const {
        return interruptible_without_gil([&](const InterruptCheck& interrupt) {
            std::shared_lock lock(shared_->lock);
            return work(std::as_const(shared_->core), interrupt);
        });
    }

    // work(Core&, const InterruptCheck&), with the GIL released and alone; Ctrl-C stops it. The new size
    // and memory are published before the lock is given back, whatever the work did.
    template <class Work>
    auto write(Work&& work) {
        return interruptible_without_gil([&](const InterruptCheck& interrupt) {
            std::unique_lock lock(shared_->lock);
            struct Publish {
                SharedIndex* index;
                ~Publish() { index->publish(); }
            } publish_on_exit{this};
            return work(shared_->core, interrupt);
        });
    }

    std::size_t size() const { return shared_->size.load(std::memory_order_acquire); }
    std::size_t nbytes() const { return shared_->nbytes.load(std::memory_order_acquire); }

private:
    struct Shared {
        explicit Shared(Core c) : core(std::move(c)) {}
        Core core;
        mutable ReadWriteLock lock;
        std::atomic<std::size_t> size{0};
        std::atomic<std::size_t> nbytes{0};
    };

    // Under the write lock, or before anyone else can see the index.
    void publish() {
        shared_->size.store(shared_->core.size(), std::memory_order_release);
        shared_->nbytes.store(shared_->core.nbytes(), std::memory_order_release);
    }

    std::unique_ptr<Shared> shared_; // at a fixed address, so the lock never moves
};

} // namespace vorn::py
