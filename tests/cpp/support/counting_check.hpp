// An InterruptCheck for tests: it answers no `allowed` times, then yes, and counts the questions, so a
// test can see that a long computation asks, that asking changes nothing, and that a yes stops it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/interrupt.hpp"

namespace vorn::test {

struct CountingCheck {
    std::size_t allowed = SIZE_MAX;
    std::size_t asked = 0;

    InterruptCheck check() { return InterruptCheck(poll, this); }

private:
    static bool poll(void* context) {
        CountingCheck& self = *static_cast<CountingCheck*>(context);
        return self.asked++ >= self.allowed;
    }
};

} // namespace vorn::test
