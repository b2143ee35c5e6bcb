// The fuzz that every loader of a serial state must survive (run under AddressSanitizer by make
// test-asan): each truncation is refused, and each random mutation is either refused or loads an object
// whose own state is exactly the mutated bytes, so nothing is read out of bounds, nothing is silently
// dropped and no non-canonical state is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::test {

// load(bytes) returns a Result of the object; save(object) its state.
template <class Load, class Save>
void fuzz_state(const std::vector<std::byte>& state, Load load, Save save, int mutations,
                std::uint32_t seed) {
    for (std::size_t length = 0; length < state.size(); ++length) {
        const std::vector<std::byte> truncated(state.begin(),
                                               state.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(load(truncated).has_value()) << "truncated to " << length << " bytes";
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> position(0, state.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> count(1, 3);
    int accepted = 0;
    for (int m = 0; m < mutations; ++m) {
        std::vector<std::byte> mutated = state;
        for (int k = count(random); k > 0; --k) {
            mutated[position(random)] ^= static_cast<std::byte>(1 + byte(random) % 255);
        }
        const auto loaded = load(mutated);
        if (loaded.has_value()) {
            ++accepted;
            EXPECT_EQ(save(*loaded), mutated) << "mutation " << m << " loaded a non-canonical state";
        }
    }
    // Mutations of float fields are valid states: a fuzz that accepts none tests only the refusals.
    EXPECT_GT(accepted, 0);
}

} // namespace vorn::test
