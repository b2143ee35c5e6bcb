// Stopping the index core's long calls. Each call is given a check that says yes at its n-th question
// (through a PacedInterrupt, as the binding hands it out, paced at zero so that the caller's thread asks
// every time): it throws Interrupted, threads included; an interrupted add leaves the index exactly as it
// was, so that the same add run again gives the index that one uninterrupted add gives; an interrupted
// save leaves its target as it was. And the pieces: PacedInterrupt asks only on its own thread and backs
// off when asking is slow, and parallel_for stops every thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "index/kinds/binary_index.hpp"
#include "index/kinds/rabitq_index.hpp"
#include "index/kinds/ternary_index.hpp"
#include "index/persistence/file.hpp"
#include "index/persistence/image.hpp"
#include "index/search/rerank.hpp"
#include "index/threads/parallel.hpp"
#include "support/counting_check.hpp"

namespace vorn::index {
namespace {

constexpr std::size_t kD = 40;
constexpr std::chrono::nanoseconds kEveryTime{0};

std::vector<float> gaussian(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> values(n);
    for (float& v : values) {
        v = normal(rng);
    }
    return values;
}

using AnyIndex = std::variant<RaBitQIndex, TernaryIndex, BinaryIndex>;

AnyIndex empty(std::size_t kind) {
    switch (kind) {
    case 0:
        return RaBitQIndex(*rabitq::RaBitQQuantizer::with_config(kD, 5, {3, {}}));
    case 1:
        return TernaryIndex(ternary::TernaryQuantizer(kD), TernaryMetric::cosine);
    default:
        return *BinaryIndex::create(8 * kD);
    }
}

// Adds `rows` rows (the same rows for every kind: floats, or their bytes as packed codes).
Result<void> add(AnyIndex& index, const std::vector<float>& rows, std::size_t threads,
                 const InterruptCheck& interrupt) {
    const std::size_t count = rows.size() / kD;
    return std::visit(
        [&](auto& one) {
            if constexpr (std::is_same_v<std::decay_t<decltype(one)>, BinaryIndex>) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows.data());
                return one.add({bytes, count * kD}, count, interrupt);
            } else {
                return one.add(rows, count, threads, interrupt);
            }
        },
        index);
}

// Every id and distance bit of a search for a few queries, and the size.
std::vector<std::int64_t> answers(const AnyIndex& index, std::size_t threads = 2,
                                  const InterruptCheck& interrupt = InterruptCheck()) {
    const std::vector<float> queries = gaussian(3 * kD, 77);
    std::vector<std::int64_t> out;
    std::visit(
        [&](const auto& one) {
            out.push_back(static_cast<std::int64_t>(one.size()));
            const auto found = [&] {
                if constexpr (std::is_same_v<std::decay_t<decltype(one)>, BinaryIndex>) {
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(queries.data());
                    return one.search({bytes, 3 * kD}, 3, 50, threads, interrupt);
                } else {
                    return one.search(queries, 3, 50, threads, interrupt);
                }
            }();
            for (std::size_t i = 0; i < found->ids.size(); ++i) {
                out.push_back(found->ids[i]);
                out.push_back(std::bit_cast<std::int32_t>(found->distances[i]));
            }
        },
        index);
    return out;
}

// The lengths of the arrays a save would write.
std::vector<std::size_t> array_lengths(const AnyIndex& index) {
    std::vector<std::size_t> lengths;
    for (const auto array : std::visit([](const auto& one) { return image_of(one); }, index).arrays) {
        lengths.push_back(array.size());
    }
    return lengths;
}

TEST(InterruptedIndex, AnAddStoppedAtAnyQuestionLeavesTheIndexAsItWas) {
    const std::vector<float> first = gaussian(37 * kD, 1);
    const std::vector<float> more = gaussian(700 * kD, 2);
    for (std::size_t kind = 0; kind < 3; ++kind) {
        AnyIndex whole = empty(kind);
        ASSERT_TRUE(add(whole, first, 1, InterruptCheck()));
        ASSERT_TRUE(add(whole, more, 1, InterruptCheck()));
        for (const std::size_t threads : {1, 2}) {
            // With threads, only the caller's final question is certain to come; a binary add asks only
            // between slices of megabytes.
            const bool few = threads > 1 || kind == 2;
            for (const std::size_t allowed :
                 few ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, 1, 3, 5}) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << kind << ", threads " << threads << ", allowed " << allowed);
                AnyIndex index = empty(kind);
                ASSERT_TRUE(add(index, first, 1, InterruptCheck()));
                const std::vector<std::int64_t> before = answers(index);
                const std::vector<std::size_t> lengths = array_lengths(index);
                test::CountingCheck counting{allowed};
                PacedInterrupt interrupt(counting.check(), kEveryTime);
                EXPECT_THROW((void)add(index, more, threads, interrupt.check()), Interrupted);
                EXPECT_GT(counting.asked, allowed);
                EXPECT_EQ(answers(index), before);
                EXPECT_EQ(array_lengths(index), lengths); // a save writes what it wrote before
                ASSERT_TRUE(add(index, more, threads, InterruptCheck()));
                EXPECT_EQ(answers(index), answers(whole));
            }
        }
    }
}

TEST(InterruptedIndex, SearchesAndAddsOfRecordsStop) {
    for (std::size_t kind = 0; kind < 3; ++kind) {
        AnyIndex index = empty(kind);
        ASSERT_TRUE(add(index, gaussian(3000 * kD, 3), 1, InterruptCheck()));
        for (const std::size_t allowed : {0, 1}) {
            test::CountingCheck counting{allowed};
            PacedInterrupt interrupt(counting.check(), kEveryTime);
            // On one thread: the caller's thread asks between its runs of codes (with more, it only waits
            // and asks every few milliseconds, which a search this short never reaches).
            EXPECT_THROW(answers(index, 1, interrupt.check()), Interrupted) << "kind " << kind;
        }
    }
    TernaryIndex ternary(ternary::TernaryQuantizer(kD), TernaryMetric::inner_product);
    const ternary::TernaryVector record = *ternary.quantizer().quantize(gaussian(kD, 4));
    const std::vector<const ternary::TernaryVector*> records(1000, &record);
    test::CountingCheck counting{2};
    EXPECT_THROW((void)ternary.add_records(records, counting.check()), Interrupted);
    EXPECT_EQ(ternary.size(), 0u);
}

TEST(InterruptedIndex, ReRankingStops) {
    const std::vector<float> queries = gaussian(4 * kD, 5);
    const std::vector<float> rows = gaussian(4 * 8 * kD, 6);
    Neighbors<float> candidates{4, 8, std::vector<float>(32, 0.0f), std::vector<std::int64_t>(32, 0)};
    for (const std::size_t allowed : {0, 1, 3}) {
        test::CountingCheck counting{allowed};
        PacedInterrupt interrupt(counting.check(), kEveryTime);
        EXPECT_THROW((void)rerank_exact(queries, kD, candidates, rows, 3, 1, interrupt.check()), Interrupted);
    }
}

TEST(InterruptedIndex, AnInterruptedSaveLeavesTheTargetAsItWas) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorn-interrupt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "index").string();
    std::ofstream(path) << "the old contents";
    AnyIndex index = empty(0);
    ASSERT_TRUE(add(index, gaussian(100 * kD, 7), 1, InterruptCheck()));
    const IndexImage image = std::visit([](const auto& one) { return image_of(one); }, index);
    test::CountingCheck counting{0};
    EXPECT_THROW((void)save_index_file(path, image, counting.check()), Interrupted);
    EXPECT_EQ(std::filesystem::file_size(path), std::string("the old contents").size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "a temporary file is left";
    // Reading asks between its slices of arrays; mapping reads none.
    ASSERT_TRUE(save_index_file(path, image));
    test::CountingCheck reading{0};
    EXPECT_THROW((void)read_index_file(path, ReadMode::read, reading.check()), Interrupted);
    EXPECT_TRUE(read_index_file(path, ReadMode::mapped, reading.check()).has_value());
    std::filesystem::remove_all(dir);
}

TEST(PacedInterrupt, AsksOnlyOnItsOwnThreadAndSharesTheAnswer) {
    test::CountingCheck counting{1};
    PacedInterrupt interrupt(counting.check(), kEveryTime);
    const InterruptCheck check = interrupt.check();
    bool elsewhere = true;
    std::thread([&] { elsewhere = check.requested(); }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(counting.asked, 0u);
    EXPECT_FALSE(check.requested()); // the first question: no
    EXPECT_TRUE(check.requested());  // the second: yes, and from then on on every thread
    std::thread([&] { elsewhere = check.requested(); }).join();
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(counting.asked, 2u);

    test::CountingCheck paced{};
    PacedInterrupt slow(paced.check(), std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(slow.requested());
    }
    EXPECT_EQ(paced.asked, 0u) << "asked before its interval had passed";
    EXPECT_FALSE(PacedInterrupt(InterruptCheck()).check().can_stop());

    // A question that took 20 ms (the interpreter's lock held elsewhere) pushes the next one back nine
    // times as far: asking takes at most a tenth of the time.
    struct Slow {
        std::size_t asked = 0;
        static bool poll(void* self) {
            ++static_cast<Slow*>(self)->asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }
    } slow_question;
    PacedInterrupt backing_off(InterruptCheck(Slow::poll, &slow_question), kEveryTime);
    EXPECT_FALSE(backing_off.requested());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(backing_off.requested());
    }
    EXPECT_EQ(slow_question.asked, 1u);
}

TEST(ParallelFor, AYesFromTheWaitingCallerStopsEveryThread) {
    test::CountingCheck counting{0};
    PacedInterrupt interrupt(counting.check(), kEveryTime);
    std::atomic<std::size_t> started{0};
    std::atomic<bool> release{false};
    EXPECT_THROW(parallel_for(
                     1000, 2,
                     [&](std::size_t) {
                         ++started;
                         while (!release.load()) { // held until the caller has asked and said stop
                             if (interrupt.requested()) {
                                 release = true;
                             }
                             std::this_thread::yield();
                         }
                     },
                     interrupt.check()),
                 Interrupted);
    EXPECT_GE(counting.asked, 1u);
    EXPECT_LE(started.load(), 2u) << "tasks were taken after the stop";
}

} // namespace
} // namespace vorn::index
