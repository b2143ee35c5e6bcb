// The hardware floor for the batch Hamming benchmark: a plain C++ scan over 1,000,000 codes of 16
// bytes already in memory, compiled for this CPU. Prints the median seconds of repeated scans (and a
// checksum that keeps the scan from being optimised away).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

int main() {
    constexpr std::size_t rows = 1'000'000;
    constexpr std::size_t width = 16;
    std::vector<std::uint8_t> codes(rows * width);
    std::mt19937_64 rng(7);
    for (auto& b : codes) {
        b = static_cast<std::uint8_t>(rng());
    }
    std::uint64_t q[2] = {rng(), rng()};
    std::vector<std::uint32_t> out(rows);
    std::vector<double> seconds;
    for (int rep = 0; rep < 21; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint64_t c[2];
            std::memcpy(c, codes.data() + r * width, width);
            out[r] = static_cast<std::uint32_t>(std::popcount(c[0] ^ q[0]) + std::popcount(c[1] ^ q[1]));
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    std::uint64_t checksum = 0;
    for (auto v : out) {
        checksum += v;
    }
    std::printf("%.9f %llu\n", seconds[seconds.size() / 2], static_cast<unsigned long long>(checksum));
    return 0;
}
