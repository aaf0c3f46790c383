// The split fence's one promise, in the form the executor and the pools use
// it: each side stores its own flag, fences, and loads the other's; in no
// round may both miss the other.  Run in the plain build it checks the
// fences; built for ThreadSanitizer, the sequentially consistent atomics
// that stand in for them.

#include "runtime/AsymmetricFence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

struct Handshake
{
    const char* name;
    void (*first)();
    void (*second)();
};

// Two threads meet at every round's start so that their stores and loads
// overlap: store-then-load reordering shows within a few thousand rounds
// on x86 where nothing orders them.
TEST(AsymmetricFenceTest, AtLeastOneSideSeesTheOtherInEveryRound)
{
    const Handshake handshakes[] = {
        {"frequent side against the rare one", &AsymmetricFence::light, &AsymmetricFence::heavy},
        {"rare side against the rare one", &AsymmetricFence::heavy, &AsymmetricFence::heavy},
    };
    constexpr int kRounds = AsymmetricFence::kAsAtomics ? 5000 : 50000;
    // Both sides usually meet within a few hundred looks; the overlap of
    // their stores and loads, what the test needs, comes from those spins.
    constexpr int kSpinsBeforeSleep = 4096;
    for (const Handshake& handshake : handshakes) {
        SCOPED_TRACE(handshake.name);
        std::vector<std::atomic<int>> mine(kRounds);
        std::vector<std::atomic<int>> theirs(kRounds);
        std::vector<char> firstSaw(kRounds);
        std::vector<char> secondSaw(kRounds);
        std::atomic<int> arrived{0};
        auto side = [&](bool first) {
            std::vector<std::atomic<int>>& own = first ? mine : theirs;
            std::vector<std::atomic<int>>& other = first ? theirs : mine;
            std::vector<char>& saw = first ? firstSaw : secondSaw;
            for (int round = 0; round < kRounds; ++round) {
                // Both reach the round before either stores.  A side that
                // finds the other late spins a while, then sleeps until it
                // arrives: on a machine whose cores are all taken, a spin
                // that only yields holds the core its partner needs, and the
                // rounds crawl.
                arrived.fetch_add(1, std::memory_order_acq_rel);
                arrived.notify_one();
                for (int spins = 1;; ++spins) {
                    const int now = arrived.load(std::memory_order_acquire);
                    if (now >= 2 * (round + 1)) {
                        break;
                    }
                    if (spins % 256 == 0) {
                        std::this_thread::yield();
                    }
                    if (spins >= kSpinsBeforeSleep) {
                        arrived.wait(now, std::memory_order_acquire);
                    }
                }
                own[round].store(1, AsymmetricFence::paired(std::memory_order_relaxed));
                (first ? handshake.first : handshake.second)();
                saw[round] = other[round].load(AsymmetricFence::paired(std::memory_order_acquire)) != 0;
            }
        };
        std::thread second(side, false);
        side(true);
        second.join();
        int bothMissed = 0;
        for (int round = 0; round < kRounds; ++round) {
            bothMissed += firstSaw[round] == 0 && secondSaw[round] == 0 ? 1 : 0;
        }
        EXPECT_EQ(bothMissed, 0) << "of " << kRounds << " rounds";
    }
}

} // namespace
