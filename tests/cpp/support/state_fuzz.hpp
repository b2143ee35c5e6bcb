// The fuzz that every loader of a serial state must survive (run under AddressSanitizer by make
// test-asan):
//   - every truncation is refused;
//   - every single-bit flip is refused by the envelope (the checksum, or the version byte it hits),
//     before any field is read, so no flip can announce work to do;
//   - random mutations of the fields, sealed with a fresh checksum as a hostile writer could, are either
//     refused or load an object whose own state is exactly the mutated bytes: nothing is read out of
//     bounds, nothing is silently dropped and no non-canonical state is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/state_edits.hpp"

namespace vorn::test {

// load(bytes) returns a Result of the object.
template <class Load>
void expect_truncations_and_bit_flips_refused(const std::vector<std::byte>& state, Load load) {
    for (std::size_t length = 0; length < state.size(); ++length) {
        EXPECT_FALSE(load(truncated(state, length)).has_value()) << "truncated to " << length << " bytes";
    }
    for (std::size_t bit = 0; bit < 8 * state.size(); ++bit) {
        std::vector<std::byte> flipped = state;
        flipped[bit / 8] ^= static_cast<std::byte>(1u << (bit % 8));
        const auto loaded = load(flipped);
        ASSERT_FALSE(loaded.has_value()) << "bit " << bit << " flipped";
        const std::string text = loaded.error().display();
        EXPECT_TRUE(text.ends_with(": checksum mismatch") ||
                    text.find(": format version ") != std::string::npos)
            << "bit " << bit << " flipped: " << text;
    }
}

// save(object) returns its state.
template <class Load, class Save>
void fuzz_sealed_mutations(const std::vector<std::byte>& state, Load load, Save save, int mutations,
                           std::uint32_t seed) {
    const std::vector<std::byte> fields = fields_of(state);
    std::mt19937 random(seed);
    // The version byte stays: the fields are what the loader checks.
    std::uniform_int_distribution<std::size_t> position(1, fields.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> count(1, 3);
    int accepted = 0;
    for (int m = 0; m < mutations; ++m) {
        std::vector<std::byte> mutated = fields;
        for (int k = count(random); k > 0; --k) {
            mutated[position(random)] ^= static_cast<std::byte>(1 + byte(random) % 255);
        }
        mutated = sealed(std::move(mutated));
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
