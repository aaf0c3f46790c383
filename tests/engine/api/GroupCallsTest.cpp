// The group calls and device registration of the engine interface: entry
// checks and codes, argument checks on the caller's thread, the copies, and
// the topology lane's refusal reaching the host as -4; the host's tick.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

constexpr int kSlotCreated = 7;
constexpr int kSlotJoined = 13;
constexpr int kSlotTxFailed = 27;

class GroupCallsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (TestSupport::haveProgram("openssl")) {
            sDir = new TestSupport::TempDir();
            std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-calls -keyout " +
                                  sDir->file("key.pem") + " -out " + sDir->file("cert.pem") + " 2>/dev/null";
            EXPECT_EQ(0, TestSupport::runCommand(command));
        }
    }
    static void TearDownTestSuite()
    {
        delete sDir;
        sDir = nullptr;
    }

    void SetUp() override { CORVEL_REQUIRE_PROGRAM("openssl"); }
    void TearDown() override
    {
        corvelShutdown();
        chost_reset();
    }

    static std::string policy(const nlohmann::json& extra = nlohmann::json::object())
    {
        nlohmann::json value = {
            {"dataDirectory", sDir->path()},
            {"networking", {{"defaultNic", "lo"}}},
            {"timelines", {{"enabled", false}}},
            {"security",
             {{"certificate",
               {{"certificate", TestSupport::readFile(sDir->file("cert.pem"))},
                {"key", TestSupport::readFile(sDir->file("key.pem"))}}}}},
        };
        value.merge_patch(extra);
        return value.dump();
    }

    // The slots of the recorded events whose id is id, in arrival order.
    static std::vector<int> slotsFor(const std::string& id)
    {
        std::vector<int> slots;
        for (size_t i = 0; i < chost_event_count(); ++i) {
            ChostEvent event = chost_event(i);
            if (event.id != nullptr && id == event.id) {
                slots.push_back(event.slot);
            }
        }
        return slots;
    }

    // Waits until the id has at least count events.
    static std::vector<int> waitForSlots(const std::string& id, size_t count)
    {
        for (int i = 0; i < 2000 && slotsFor(id).size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return slotsFor(id);
    }

    static inline TestSupport::TempDir* sDir = nullptr;
    CapturingLogger _log;
};

TEST_F(GroupCallsTest, EntryChecksGiveTheirCodes)
{
    const uint8_t byte = 1;
    using Call = int (*)();
    const std::vector<Call> calls = {
        [] { return corvelCreateGroup("{}"); },
        [] { return corvelDeleteGroup("g"); },
        [] { return corvelJoinGroup("g"); },
        [] { return corvelLeaveGroup("g"); },
        [] { return corvelBeginGroupTx("g", 1, 0); },
        [] { return corvelBeginGroupTxAdvanced("g", "{}"); },
        [] { return corvelEndGroupTx("g"); },
        [] { return corvelSetGroupRxTag("g", 1); },
        [] { return corvelMuteGroupRx("g"); },
        [] { return corvelUnmuteGroupRx("g"); },
        [] { return corvelMuteGroupTx("g"); },
        [] { return corvelUnmuteGroupTx("g"); },
        [] { return corvelSetGroupRxVolume("g", 1, 1); },
        [] { return corvelSetGroupRules("g", "{}"); },
        [] { return corvelReconfigureGroup("g", "{}"); },
        [] {
            static const uint8_t b = 1;
            return corvelSendGroupBlob("g", &b, 1, "{}");
        },
        [] {
            static const uint8_t b = 1;
            return corvelSendGroupRtp("g", &b, 1, "{}");
        },
        [] {
            static const uint8_t b = 1;
            return corvelSendGroupRaw("g", &b, 1, "{}");
        },
        [] { return corvelRegisterGroupRtpHandler("g", 1); },
        [] { return corvelUnregisterGroupRtpHandler("g", 1); },
        [] { return corvelBeginGroupPcmPowerTracking("g"); },
        [] { return corvelEndGroupPcmPowerTracking("g"); },
    };
    (void)byte;
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, call());
    }
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceRegister("{}", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceUnregister(1));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, CorvelInterface::kTag, "not initialized in corvelJoinGroup"));

    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, call());
    }
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, CorvelInterface::kTag, "not started in corvelSendGroupRaw"));
    // Devices need no started engine.
    EXPECT_EQ(1, corvelAudioDeviceRegister(R"({"direction":1,"samplingRate":8000,"channels":1})", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceRegister("", nullptr));
    EXPECT_EQ(0, corvelAudioDeviceUnregister(1));
    EXPECT_EQ(0, corvelAudioDeviceUnregister(77));

    ASSERT_EQ(0, corvelStart());
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_OK, call());
    }
    ASSERT_EQ(0, corvelStop());
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelJoinGroup("g"));
}

TEST_F(GroupCallsTest, ArgumentsAreCheckedAndCopiedOnTheCallersThread)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());

    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS, corvelSendGroupBlob("g", bytes.data(), 0, "{}"));
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS, corvelSendGroupRaw("g", nullptr, 3, "{}"));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelBeginGroupTxAdvanced("g", ""));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelBeginGroupTxAdvanced("g", nullptr));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelBeginGroupTxAdvanced("g", "{not json"));
    EXPECT_EQ(3u, _log.count(ILogger::Level::error, CorvelInterface::kTag, "failed to deserialize group tx advanced params"));
    EXPECT_EQ(0, corvelBeginGroupTxAdvanced("g", R"({"priority":"high","reBegin":true})"));
    EXPECT_EQ(0, corvelBeginGroupTxAdvanced("g", "[]"));

    // The definition text is never logged: it may carry the group's password.
    std::string group = R"({"id":"calls","type":3,"cryptoPassword":"5ec7e75ec7e7"})";
    EXPECT_EQ(0, corvelCreateGroup(group.c_str()));
    group.assign(group.size(), 'x');  // the host may reuse its text at once
    EXPECT_EQ(0, corvelJoinGroup("calls"));
    EXPECT_EQ(0, corvelBeginGroupTx("nobody", 3, 0));
    EXPECT_EQ(0, corvelSendGroupBlob("calls", bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ((std::vector<int>{kSlotCreated, kSlotJoined}), waitForSlots("calls", 2));
    EXPECT_EQ((std::vector<int>{kSlotTxFailed}), waitForSlots("nobody", 1));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelCreateGroup(-cfg-)"));
    for (const auto& line : _log.lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("5ec7e75ec7e7")) << line.text;
    }
}

// With the topology lane paced and full, topology calls are refused with -4
// while other calls go on.
TEST_F(GroupCallsTest, AFullTopologyLaneRefusesTopologyCallsOnly)
{
    const std::string paced =
        policy({{"internals", {{"apiCallPacing", {{"topology", {{"intervalMs", 60000}, {"maxQueueDepth", 1}}}}}}}});
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(paced.c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    // The first is handed over at once, the second waits out the interval,
    // the third finds the lane full.
    EXPECT_EQ(0, corvelCreateGroup(R"({"id":"first","type":3})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, corvelJoinGroup("first"));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelLeaveGroup("first"));
    EXPECT_EQ(0, corvelBeginGroupTx("first", 1, 0));
    EXPECT_EQ(std::vector<int>{kSlotCreated}, waitForSlots("first", 1));
    // The shutdown drops the waiting join: it never reaches the engine (the
    // stop deletes the group unjoined).
    corvelShutdown();
    const auto slots = slotsFor("first");
    EXPECT_EQ(slots.end(), std::find(slots.begin(), slots.end(), kSlotJoined));
}

// ---- The host's tick ---------------------------------------------------------

std::mutex gTickLock;
std::vector<std::pair<uint32_t, uint64_t>> gTicks;

void hostTick(uint32_t phase, uint64_t ordinal)
{
    std::lock_guard<std::mutex> hold(gTickLock);
    gTicks.emplace_back(phase, ordinal);
}

std::vector<std::pair<uint32_t, uint64_t>> ticks()
{
    std::lock_guard<std::mutex> hold(gTickLock);
    return gTicks;
}

bool waitForTicks(size_t count)
{
    for (int i = 0; i < 6000 && ticks().size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ticks().size() >= count;
}

TEST_F(GroupCallsTest, HostTimerAndDevicePcmEntryChecks)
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

TEST_F(GroupCallsTest, HostReceivesThePhasesInOrderUntilItUnregisters)
{
    {
        std::lock_guard<std::mutex> hold(gTickLock);
        gTicks.clear();
    }
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    // Interval 0 unregisters; with nothing registered that is a plain 0.
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(0, &hostTick));
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, nullptr));
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    EXPECT_EQ(CORVEL_RESULT_ALREADY_REGISTERED, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    ASSERT_TRUE(waitForTicks(30));
    EXPECT_EQ(0, corvelUnregisterFromHighResolutionTimerNative());
    const auto seen = ticks();

    // Whole ticks of three phases; the outer phases carry the ordinal the
    // tick phase will count next, and ordinals rise by one a tick.
    ASSERT_GE(seen.size(), 30u);
    EXPECT_EQ(seen[1].second, 0u) << "the first tick counts from 0";
    for (size_t i = 0; i + 3 <= seen.size(); i += 3) {
        EXPECT_EQ(seen[i].first, 1u) << i;
        EXPECT_EQ(seen[i + 1].first, 2u) << i;
        EXPECT_EQ(seen[i + 2].first, 3u) << i;
        EXPECT_EQ(seen[i].second, seen[i + 1].second + 1);
        EXPECT_EQ(seen[i].second, seen[i + 2].second);
        if (i >= 3) {
            EXPECT_EQ(seen[i].second, seen[i - 3].second + 1) << i;
        }
    }
    // Nothing after the unregistration returned; the slot is free again.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ticks().size(), seen.size());
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(0, &hostTick));
    ASSERT_EQ(0, corvelStop());
}

TEST_F(GroupCallsTest, AHostTimerStopWithoutUnregisteringKeepsTheSlot)
{
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    EXPECT_EQ(0, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    ASSERT_EQ(0, corvelStop());
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelUnregisterFromHighResolutionTimerNative());
    ASSERT_EQ(0, corvelStart());
    EXPECT_EQ(CORVEL_RESULT_ALREADY_REGISTERED, corvelRegisterForHighResolutionTimerNative(10, &hostTick));
    EXPECT_EQ(0, corvelUnregisterFromHighResolutionTimerNative());
    ASSERT_EQ(0, corvelStop());
}

} // namespace
