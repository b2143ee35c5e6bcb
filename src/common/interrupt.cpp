#include "common/interrupt.hpp"

namespace vorn {

bool InterruptCheck::requested() const {
    return poll_ != nullptr && poll_(context_);
}

void InterruptCheck::stop_if_requested() const {
    if (requested()) {
        throw Interrupted{};
    }
}

} // namespace vorn
