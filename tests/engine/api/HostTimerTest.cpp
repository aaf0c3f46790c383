// The host's tick through the engine interface: phases 1-2-3 of one ordinal
// in order, ordinals rising, one registration at a time, silence once the
// unregistration has returned; and the device PCM calls' entry checks.

#include "engine/api/CorvelEngine.h"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace
{

// Drives the engine's host timer through its C interface and records each callback as a phase and
// ordinal pair in one shared list. The engine calls back while the test thread sleeps or polls, so
// both sides reach the list under this lock. The fixture makes one certificate for the whole
// suite, empties the list before a test and shuts the engine down after it. The tests then step
// through initialize, start, register, unregister and stop, checking the result code at each
// stage.
std::mutex gTickLock;
std::vector<std::pair<uint32_t, uint64_t>> gTicks;

void hostTick(uint32_t phase, uint64_t ordinal)
{
    std::lock_guard<std::mutex> hold(gTickLock);
    gTicks.emplace_back(phase, ordinal);
}

// Returns a copy made under the lock, so callers can index and compare a fixed snapshot while
// callbacks keep appending.
std::vector<std::pair<uint32_t, uint64_t>> ticks()
{
    std::lock_guard<std::mutex> hold(gTickLock);
    return gTicks;
}

// Polls every 5 ms, up to 6000 times, so it gives up after about 30 s. The count is read once more
// at the end, which lets ticks from the last sleep still count.
bool waitForTicks(size_t count)
{
    for (int i = 0; i < 6000 && ticks().size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ticks().size() >= count;
}

class HostTimerTest : public ::testing::Test
{
protected:
    // Key generation is slow, so it runs once per suite. Without openssl sDir stays null, and
    // policy() dereferences it, so SetUp checks for the program first.
    static void SetUpTestSuite()
    {
        if (TestSupport::haveProgram("openssl")) {
            sDir = new TestSupport::TempDir();
            std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-tick -keyout " +
                                  sDir->file("key.pem") + " -out " + sDir->file("cert.pem") + " 2>/dev/null";
            EXPECT_EQ(0, TestSupport::runCommand(command));
        }
    }
    static void TearDownTestSuite()
    {
        delete sDir;
        sDir = nullptr;
    }
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        // The list outlives each test; leftovers would shift the groups of three and the first
        // ordinal.
        std::lock_guard<std::mutex> hold(gTickLock);
        gTicks.clear();
    }
    // Runs even when an ASSERT ends a test early, so a started engine is not carried into the next
    // test, which may expect the uninitialized codes.
    void TearDown() override { corvelShutdown(); }

    // The certificate and key go in as PEM text read from the files, not as paths.
    static std::string policy()
    {
        return nlohmann::json{
            {"dataDirectory", sDir->path()},
            {"networking", {{"defaultNic", "lo"}}},
            {"timelines", {{"enabled", false}}},
            {"security",
             {{"certificate",
               {{"certificate", TestSupport::readFile(sDir->file("cert.pem"))},
                {"key", TestSupport::readFile(sDir->file("key.pem"))}}}}},
        }
            .dump();
    }

    static inline TestSupport::TempDir* sDir = nullptr;
};

TEST_F(HostTimerTest, EntryChecksGiveTheirCodes)
{
    int16_t samples[8] = {};
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelUnregisterFromHighResolutionTimerNative());
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceWriteBuffer(1, 1, samples, 8));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceReadBuffer(1, 1, samples, 8));

    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelUnregisterFromHighResolutionTimerNative());
    // Devices need no started engine: a write is taken, a read of no
    // instance says so at once.
    EXPECT_EQ(0, corvelAudioDeviceWriteBuffer(1, 1, samples, 8));
    EXPECT_EQ(-5, corvelAudioDeviceReadBuffer(1, 1, samples, 8));
}

TEST_F(HostTimerTest, HostReceivesThePhasesInOrderUntilItUnregisters)
{
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    // Interval 0 unregisters; with nothing registered that is a plain 0.
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(0, &hostTick));
    // A null callback takes no slot: the registration right after it succeeds.
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, nullptr));
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    EXPECT_EQ(CORVEL_RESULT_ALREADY_REGISTERED, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    // Thirty callbacks are ten ticks of three phases.
    ASSERT_TRUE(waitForTicks(30));
    EXPECT_EQ(0, corvelUnregisterFromHighResolutionTimerNative());
    // Taken after unregistering, this snapshot is also the baseline for the silence check below.
    const auto seen = ticks();

    // Whole ticks of three phases; the outer phases carry the ordinal the
    // tick phase will count next, and ordinals rise by one a tick.
    ASSERT_GE(seen.size(), 30u);
    EXPECT_EQ(seen[1].second, 0u) << "the first tick counts from 0";
    // The first two ticks should read (1,1) (2,0) (3,1), then (1,2) (2,1) (3,2). The bound keeps i
    // + 2 inside the list.
    for (size_t i = 0; i + 3 <= seen.size(); i += 3) {
        EXPECT_EQ(seen[i].first, 1u) << i;
        EXPECT_EQ(seen[i + 1].first, 2u) << i;
        EXPECT_EQ(seen[i + 2].first, 3u) << i;
        EXPECT_EQ(seen[i].second, seen[i + 1].second + 1);
        EXPECT_EQ(seen[i].second, seen[i + 2].second);
        // The first tick has no predecessor to compare with.
        if (i >= 3) {
            EXPECT_EQ(seen[i].second, seen[i - 3].second + 1) << i;
        }
    }
    // Nothing after the unregistration returned; the slot is free again.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ticks().size(), seen.size());
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    // Unlike the earlier interval 0 call, this one has a live registration to remove.
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(0, &hostTick));
    ASSERT_EQ(0, corvelStop());
}

TEST_F(HostTimerTest, AStopWithoutUnregisteringKeepsTheSlot)
{
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    ASSERT_EQ(0, corvelStop());
    // A stopped engine refuses the unregistration, so the slot stays taken across the restart and
    // is released only by the call made once the engine runs again.
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelUnregisterFromHighResolutionTimerNative());
    ASSERT_EQ(0, corvelStart());
    EXPECT_EQ(CORVEL_RESULT_ALREADY_REGISTERED, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    EXPECT_EQ(0, corvelUnregisterFromHighResolutionTimerNative());
    ASSERT_EQ(0, corvelStop());
}

} // namespace
