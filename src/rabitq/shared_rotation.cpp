#include "rabitq/shared_rotation.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "rabitq/apply_rotation.hpp"
#include "rotation/orthogonal_rotation.hpp"

namespace vorn::rabitq {

namespace {

using Key = std::pair<std::size_t, std::uint64_t>; // dimension, seed

struct Registry {
    std::mutex lock;
    std::map<Key, std::weak_ptr<const std::vector<float>>> rotations;
};

// Never destroyed: quantizers held by other static objects may outlive any ordering of destructors.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

// Only the column-major copy is kept: nothing but the reference kernel reads R row by row, and a second
// dimension^2 matrix would cost its memory and the page faults of filling it at every construction.
std::shared_ptr<const std::vector<float>> build(std::size_t dimension, std::uint64_t seed,
                                                const InterruptCheck& interrupt) {
    std::vector<float> rotation = rotation::orthogonal_rotation_matrix(dimension, dimension, seed, interrupt);
    transpose_square_in_place(rotation, dimension, interrupt);
    return std::make_shared<const std::vector<float>>(std::move(rotation));
}

} // namespace

std::shared_ptr<const std::vector<float>> shared_rotation(std::size_t dimension, std::uint64_t seed,
                                                          const InterruptCheck& interrupt) {
    Registry& shared = registry();
    const Key key{dimension, seed};
    {
        std::lock_guard guard(shared.lock);
        if (auto found = shared.rotations.find(key); found != shared.rotations.end()) {
            if (std::shared_ptr<const std::vector<float>> alive = found->second.lock()) {
                return alive;
            }
        }
    }
    // Built outside the lock: a construction can take minutes, and other dimensions and seeds must not
    // wait for it.
    std::shared_ptr<const std::vector<float>> made = build(dimension, seed, interrupt);
    std::lock_guard guard(shared.lock);
    std::weak_ptr<const std::vector<float>>& slot = shared.rotations[key];
    if (std::shared_ptr<const std::vector<float>> alive = slot.lock()) {
        return alive; // another thread built it meanwhile: keep one copy
    }
    slot = made;
    // Forget the rotations nobody holds any more, so that the registry stays as small as what is alive.
    std::erase_if(shared.rotations, [](const auto& entry) { return entry.second.expired(); });
    return made;
}

} // namespace vorn::rabitq
