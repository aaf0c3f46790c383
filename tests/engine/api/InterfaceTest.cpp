// The engine interface through a host written in C: codes, run states, log
// lines and the delivery of every event slot.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/NotificationSinks.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/TaskExecutor.hpp"

#include "crypto/CertStore.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using CorvelInterface::groupSink;

// A self-signed identity made by openssl, the independent peer.
struct Identity
{
    std::string certificate;
    std::string key;
};

Identity makeIdentity(const TestSupport::TempDir& dir)
{
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-test -keyout " +
                          dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null";
    EXPECT_EQ(0, TestSupport::runCommand(command));
    return Identity{TestSupport::readFile(dir.file("cert.pem")), TestSupport::readFile(dir.file("key.pem"))};
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string testPolicy(const TestSupport::TempDir& dir, const Identity& identity)
{
    return std::string("{\"dataDirectory\":") + jsonString(dir.path()) +
           ",\"networking\":{\"defaultNic\":\"lo\"},\"timelines\":{\"enabled\":false},"
           "\"security\":{\"certificate\":{\"certificate\":" +
           jsonString(identity.certificate) + ",\"key\":" + jsonString(identity.key) + "}}}";
}

class InterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _identity = makeIdentity(_dir);
        _policy = testPolicy(_dir, _identity);
    }

    void TearDown() override
    {
        // A test that failed while the host held a delivery must not hang
        // the shutdown that waits for it.
        chost_unblock();
        corvelShutdown();
        chost_reset();
    }

    bool waitForRunState(int32_t state)
    {
        for (int i = 0; i < 2000 && CorvelInterface::getRunState() != state; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return CorvelInterface::getRunState() == state;
    }

    // The first delivery waits inside the host from now on, so what the
    // engine raises next stays queued behind it.
    static void holdDeliveriesInTheHost()
    {
        chost_block();
        groupSink().onGroupCreated("first", "");
        while (CorvelInterface::gApiNotificationQ.load()->getActiveTaskName().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    TestSupport::TempDir _dir;
    Identity _identity;
    std::string _policy;
};

TEST_F(InterfaceTest, CHostLifeCycleGivesTheCodeOfEveryMisuse)
{
    CapturingLogger log;
    int codes[32] = {};
    int n = chost_lifecycle(_policy.c_str(), codes, 32);
    std::vector<int> got(codes, codes + n);
    std::vector<int> expected{-2, -2, -2, -2, 0, -3, -5, 0, -6, 0, -5, 0, -2, -2, -2};
    EXPECT_EQ(expected, got);

    const std::string tag = CorvelInterface::kTag;
    EXPECT_EQ(2u, log.count(ILogger::Level::warning, tag, "not initialized in corvelStart"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, tag, "not initialized in corvelStop"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, tag, "not initialized in corvelEnableWatchdog"));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, tag, "already initialized"));
    EXPECT_EQ(2u, log.count(ILogger::Level::warning, tag, "already stopped or stopping in corvelStop"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, tag, "already started or starting in corvelStart"));
    EXPECT_EQ(1u, log.count(ILogger::Level::info, tag, "run state transitioning from rsStopped to rsStarting"));
    EXPECT_EQ(1u, log.count(ILogger::Level::info, tag, "run state transitioning from rsStarting to rsStarted"));
    EXPECT_EQ(1u, log.count(ILogger::Level::info, tag, "run state transitioning from rsStarted to rsStopping"));
    EXPECT_EQ(1u, log.count(ILogger::Level::info, tag, "run state transitioning from rsStopping to rsStopped"));
    // The banner only once: the second initialise is refused before it.
    size_t banners = 0;
    for (const std::string& line : log.texts(ILogger::Level::info, tag)) {
        banners += line.rfind("Corvel Engine version 1.263.9114 [RELEASE] for linux_x64", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(1u, banners);
}

TEST_F(InterfaceTest, StartAndStopEventsArriveInOrderOnOneThread)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(0, corvelStop());
    ASSERT_TRUE(waitForRunState(CorvelInterface::rsStopped));
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(0, corvelStop());
    ASSERT_EQ(4u, chost_wait_events(4, 10000));

    std::vector<int> slots;
    for (size_t i = 0; i < chost_event_count(); ++i) {
        slots.push_back(chost_event(i).slot);
        EXPECT_STREQ("", chost_event(i).json);
        EXPECT_EQ(chost_event(0).thread, chost_event(i).thread);
        EXPECT_NE(static_cast<unsigned long>(pthread_self()), chost_event(i).thread);
    }
    EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), slots);
}

// A stop that does not finish (here: held behind a task running on the call
// queue) must not hold a shutdown for good, also when the stop was asked for
// before the shutdown: the shutdown gives up after its wait, as it does for
// a stop of its own, and leaves the engine for a later shutdown.  Meanwhile
// the engine being stopped gets no calls: they are refused as during the
// shutdown, and the later shutdown finishes it.
TEST_F(InterfaceTest, AShutdownBehindAStopThatHangsGivesUp)
{
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    CorvelInterface::gApiCallQ.load()->submit("hung", [&running, &release] {
        running = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Running, not queued: a stop goes ahead of what waits in the queue.
    while (!running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(0, corvelStop());
    ASSERT_EQ(CorvelInterface::rsStopping, CorvelInterface::getRunState());

    std::atomic<bool> releasedFirst{false};
    std::atomic<int> code{1};
    std::thread shutdown([&] { code = corvelShutdown(); });
    // Released at the latest after a minute, so that a shutdown that waits
    // behind the stop ends this test instead of hanging it.
    for (int i = 0; i < 12000 && code == 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    releasedFirst = code == 1;
    if (!releasedFirst) {
        EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelJoinGroup("{after}"));
        EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelSetMissionId("after"));
        EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelStart());
        EXPECT_EQ(CORVEL_RESULT_ALREADY_INITIALIZED, corvelInitialize(_policy.c_str(), "{}", nullptr));
    }
    release = true;
    shutdown.join();
    EXPECT_FALSE(releasedFirst) << "the shutdown waited for the stop to be released";
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, code.load());
    ASSERT_TRUE(waitForRunState(CorvelInterface::rsStopped));
    EXPECT_EQ(0, corvelShutdown());
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelJoinGroup("{after}"));
    // The library is ready for the next host.
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    EXPECT_EQ(0, corvelShutdown());
}

// Calls queued for a running engine do not hold up its stop: the stop runs
// ahead of them (a busy host may have queued thousands, each waiting on the
// engine's queue), and they find the engine stopped when they run.
TEST_F(InterfaceTest, AStopRunsAheadOfTheCallsQueuedBeforeIt)
{
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    TaskExecutor& apiCallQ = *CorvelInterface::gApiCallQ.load();
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    apiCallQ.submit("busy", [&running, &release] {
        running = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The host's calls, queued while the engine runs, with one marker after
    // them that notes the run state it finds.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, corvelSetMissionId("queued"));
        ASSERT_EQ(0, corvelQueryGroupStats("{queued}"));
    }
    std::atomic<int32_t> stateSeen{-1};
    apiCallQ.submit("marker", [&stateSeen] { stateSeen = CorvelInterface::getRunState(); });
    ASSERT_EQ(0, corvelStop());
    release = true;
    ASSERT_TRUE(waitForRunState(CorvelInterface::rsStopped));
    ASSERT_TRUE(apiCallQ.submitAndWait("drained", [] {}));
    EXPECT_EQ(CorvelInterface::rsStopped, stateSeen.load());
    EXPECT_EQ(0, corvelShutdown());
}

// Every event of the four sinks with distinctive arguments; the sources are
// freed as soon as each call returns, so a delivery that kept a pointer
// instead of a copy reads freed memory (ASan).
TEST_F(InterfaceTest, EverySlotReceivesCopiesOfItsArgumentsInRaiseOrder)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));

    struct Expected
    {
        int slot;
        std::string id;
    };
    std::vector<Expected> raised;
    auto text = [](const std::string& s) { return std::make_unique<std::string>(s); };

#define RAISE_E(sink, name, slot)                                                                  \
    {                                                                                              \
        auto json = text("{\"e\":" #slot "}");                                                     \
        sink.name(json->c_str());                                                                  \
        raised.push_back({slot, ""});                                                              \
    }
#define RAISE_I(sink, name, slot)                                                                  \
    {                                                                                              \
        auto id = text("id-" #slot);                                                               \
        auto json = text("{\"e\":" #slot "}");                                                     \
        sink.name(id->c_str(), json->c_str());                                                     \
        raised.push_back({slot, "id-" #slot});                                                     \
    }
#define RAISE_D(sink, name, slot)                                                                  \
    {                                                                                              \
        auto id = text("id-" #slot);                                                               \
        auto detail = text("{\"d\":" #slot "}");                                                   \
        auto json = text("{\"e\":" #slot "}");                                                     \
        sink.name(id->c_str(), detail->c_str(), json->c_str());                                    \
        raised.push_back({slot, "id-" #slot});                                                     \
    }
#define RAISE_C(sink, name, slot)                                                                  \
    {                                                                                              \
        auto id = text("id-" #slot);                                                               \
        auto json = text("{\"e\":" #slot "}");                                                     \
        sink.name(id->c_str(), 1ull << 40, json->c_str());                                         \
        raised.push_back({slot, "id-" #slot});                                                     \
    }
#define RAISE_P(sink, name, slot)                                                                  \
    {                                                                                              \
        auto id = text("id-" #slot);                                                               \
        auto detail = text("{\"d\":" #slot "}");                                                   \
        auto json = text("{\"e\":" #slot "}");                                                     \
        auto bytes = std::make_unique<uint8_t[]>(300);                                             \
        for (int b = 0; b < 300; ++b) bytes[b] = static_cast<uint8_t>(b + slot);                   \
        sink.name(id->c_str(), detail->c_str(), bytes.get(), 300, json->c_str());                  \
        raised.push_back({slot, "id-" #slot});                                                     \
    }
#define RAISE_R(sink, name, slot)                                                                  \
    {                                                                                              \
        auto id = text("id-" #slot);                                                               \
        auto json = text("{\"e\":" #slot "}");                                                     \
        auto bytes = std::make_unique<uint8_t[]>(300);                                             \
        for (int b = 0; b < 300; ++b) bytes[b] = static_cast<uint8_t>(b + slot);                   \
        sink.name(id->c_str(), bytes.get(), 300, json->c_str());                                   \
        raised.push_back({slot, "id-" #slot});                                                     \
    }
#define RAISE_V(sink, name, slot)                                                                  \
    {                                                                                              \
        auto id = text("id-" #slot);                                                               \
        auto json = text("{\"e\":" #slot "}");                                                     \
        sink.name(id->c_str(), 70000, -1, json->c_str());                                          \
        raised.push_back({slot, "id-" #slot});                                                     \
    }
#define RAISE_T(sink, name, slot)                                                                  \
    {                                                                                              \
        auto id = text("id-" #slot);                                                               \
        auto json = text("{\"e\":" #slot "}");                                                     \
        sink.name(id->c_str(), 4000000000u, 90u, json->c_str());                                   \
        raised.push_back({slot, "id-" #slot});                                                     \
    }
#define RAISE_ENGINE(name, shape, slot, kind) RAISE_##shape(CorvelInterface::engineSink(), name, slot)
#define RAISE_GROUP(name, shape, slot, kind) RAISE_##shape(CorvelInterface::groupSink(), name, slot)
#define RAISE_BRIDGE(name, shape, slot, kind) RAISE_##shape(CorvelInterface::bridgeSink(), name, slot)
#define RAISE_VANTOR(name, shape, slot, kind) RAISE_##shape(CorvelInterface::vantorSink(), name, slot)

    CORVEL_ENGINE_EVENTS(RAISE_ENGINE)
    CORVEL_GROUP_EVENTS(RAISE_GROUP)
    CORVEL_BRIDGE_EVENTS(RAISE_BRIDGE)
    CORVEL_VANTOR_EVENTS(RAISE_VANTOR)

    ASSERT_EQ(64u, raised.size());
    ASSERT_EQ(raised.size(), chost_wait_events(raised.size(), 10000));
    for (size_t i = 0; i < raised.size(); ++i) {
        ChostEvent event = chost_event(i);
        const int slot = raised[i].slot;
        ASSERT_EQ(slot, event.slot) << "event " << i;
        EXPECT_EQ("{\"e\":" + std::to_string(slot) + "}", std::string(event.json));
        if (event.id != nullptr) {
            EXPECT_EQ(raised[i].id, std::string(event.id));
        }
        if (event.detail != nullptr) {
            EXPECT_EQ("{\"d\":" + std::to_string(slot) + "}", std::string(event.detail));
        }
        if (slot == 40 || slot == 43 || slot == 46) {
            ASSERT_EQ(300u, event.payloadSize);
            for (int b = 0; b < 300; ++b) {
                ASSERT_EQ(static_cast<uint8_t>(b + slot), event.payload[b]);
            }
        }
        if (slot == 16) {
            EXPECT_EQ(1ull << 40, event.count);
        }
        if (slot == 60) {
            // The low 16 bits, sign-extended.
            EXPECT_EQ(4464, event.left);
            EXPECT_EQ(-1, event.right);
        }
        if (slot == 6) {
            EXPECT_EQ(4000000000u, event.rtMs);
            EXPECT_EQ(90u, event.rating);
        }
    }
}

TEST_F(InterfaceTest, NullAndEmptyArgumentsReachTheHostAsValidTexts)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    groupSink().onGroupCreated("g", nullptr);
    groupSink().onGroupRawReceived("g", nullptr, 0, nullptr);
    ASSERT_EQ(2u, chost_wait_events(2, 10000));
    EXPECT_STREQ("", chost_event(0).json);
    EXPECT_STREQ("", chost_event(1).json);
    EXPECT_NE(nullptr, chost_event(1).payload);
    EXPECT_EQ(0u, chost_event(1).payloadSize);
}

TEST_F(InterfaceTest, OnlyRegisteredSlotsAreCalledAndReRegistrationReplacesTheTable)
{
    ASSERT_EQ(0, chost_register_only(7));
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    groupSink().onGroupDeleted("a", "");
    groupSink().onGroupCreated("b", "");
    ASSERT_EQ(1u, chost_wait_events(1, 10000));
    ASSERT_EQ(0, chost_register_only(9));
    groupSink().onGroupCreated("c", "");
    groupSink().onGroupDeleted("d", "");
    ASSERT_EQ(2u, chost_wait_events(2, 10000));
    EXPECT_STREQ("b", chost_event(0).id);
    EXPECT_STREQ("d", chost_event(1).id);
    EXPECT_EQ(-1, corvelRegisterEventCallbacks(nullptr));
}

TEST_F(InterfaceTest, DisabledNotificationsAreDroppedWithAWarningAndResume)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    CapturingLogger log;
    ASSERT_EQ(0, corvelEnableNotifications(0));
    groupSink().onGroupCreated("dropped", "");
    // The gate is read when the delivery runs: let it run while shut.
    while (!CorvelInterface::gApiNotificationQ.load()->isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(0, corvelEnableNotifications(5));
    groupSink().onGroupCreated("delivered", "");
    ASSERT_EQ(1u, chost_wait_events(1, 10000));
    EXPECT_STREQ("delivered", chost_event(0).id);
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, CorvelInterface::kTag, "abort notifyConsumer(onGroupCreated)"));
    EXPECT_EQ(1u, log.count(ILogger::Level::debug, "MyGroupNotifications", "onGroupCreated 'dropped'"));
}

TEST_F(InterfaceTest, AFullNotificationQueueDropsAndCountsWithoutBlocking)
{
    const uint64_t depth = 500;
    CorvelInterface::setNotificationQueueDepth(depth);
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    CapturingLogger log;
    // The queue fills behind the delivery the host holds.
    holdDeliveriesInTheHost();
    const uint64_t extra = 100;
    for (uint64_t i = 0; i < depth + extra; ++i) {
        groupSink().onGroupRxStarted("x", nullptr);
    }
    EXPECT_EQ(extra, CorvelInterface::NotificationStatistics::droppedEvents());
    size_t warnings = 0;
    for (const std::string& line : log.texts(ILogger::Level::warning, CorvelInterface::kTag)) {
        warnings += line.find("notification queue full") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1u, warnings);
    chost_unblock();
    const size_t total = 1 + depth;
    EXPECT_EQ(total, chost_wait_events(total, 60000));
    // Nothing beyond what the queue held arrives later.
    groupSink().onGroupCreated("last", "");
    ASSERT_EQ(total + 1, chost_wait_events(total + 1, 60000));
    EXPECT_STREQ("last", chost_event(total).id);
}

// A full queue never costs the host the closing event of a pair (it would
// wait for it for good) nor the engine's stop; they arrive after the events
// queued before them.
TEST_F(InterfaceTest, AFullNotificationQueueStillDeliversClosingEventsAndTheStop)
{
    const uint64_t depth = 50;
    CorvelInterface::setNotificationQueueDepth(depth);
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    holdDeliveriesInTheHost();
    for (uint64_t i = 0; i < depth; ++i) {
        groupSink().onGroupRxStarted("g", nullptr);
    }
    const uint64_t droppedBefore = CorvelInterface::NotificationStatistics::droppedEvents();
    groupSink().onGroupTxStarted("g", nullptr);  // an opening event: dropped
    groupSink().onGroupTxEnded("g", nullptr);
    groupSink().onGroupLeft("g", nullptr);
    CorvelInterface::engineSink().onEngineStopped("{}");
    EXPECT_EQ(droppedBefore + 1, CorvelInterface::NotificationStatistics::droppedEvents());
    chost_unblock();
    const size_t total = 1 + depth + 3;
    ASSERT_EQ(total, chost_wait_events(total, 60000));
    EXPECT_EQ(26, chost_event(total - 3).slot);  // onGroupTxEnded
    EXPECT_EQ(15, chost_event(total - 2).slot);  // onGroupLeft
    EXPECT_EQ(1, chost_event(total - 1).slot);   // onEngineStopped
}

// Nor the events a host builds its picture of the engine from: with one lost
// it would never join a group it never heard was created, never send to a
// group it never heard it joined, never collect a recording it never heard
// had ended.  Traffic of the same slots stays within the bound.
TEST_F(InterfaceTest, AFullNotificationQueueStillDeliversTheEventsAHostCannotLearnAgain)
{
    struct DepthGuard
    {
        ~DepthGuard() { CorvelInterface::setNotificationQueueDepth(CorvelInterface::kNotificationQueueDepth); }
    } guard;
    const uint64_t depth = 20;
    CorvelInterface::setNotificationQueueDepth(depth);
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    holdDeliveriesInTheHost();
    for (uint64_t i = 0; i < depth; ++i) {
        groupSink().onGroupRxStarted("g", nullptr);
    }
    const uint64_t droppedBefore = CorvelInterface::NotificationStatistics::droppedEvents();
    struct Raise
    {
        const char* name;
        int slot;  // -1: dropped at the bound
        void (*raise)();
    };
    const Raise raises[] = {
        {"onGroupTxStarted", -1, [] { groupSink().onGroupTxStarted("g", nullptr); }},
        {"onEngineStarted", 0, [] { CorvelInterface::engineSink().onEngineStarted(nullptr); }},
        {"onVnLeafConnected", 4, [] { CorvelInterface::vantorSink().onVnLeafConnected("relay", nullptr); }},
        {"onGroupCreated", 7, [] { groupSink().onGroupCreated("g", nullptr); }},
        {"onGroupConnected", 10, [] { groupSink().onGroupConnected("g", nullptr); }},
        {"onGroupJoined", 13, [] { groupSink().onGroupJoined("g", nullptr); }},
        {"onBridgeCreated", 55, [] { CorvelInterface::bridgeSink().onBridgeCreated("b", nullptr); }},
        {"onGroupReconfigured", 63, [] { groupSink().onGroupReconfigured("g", nullptr); }},
        {"onGroupReconfigurationFailed", 64, [] { groupSink().onGroupReconfigurationFailed("g", nullptr); }},
        {"a recording's power level", -1,
         [] { CorvelInterface::engineSink().onEngineAudioDeviceEvent(R"({"power":0.5})"); }},
        {"onAudioRecordingStarted", 69,
         [] { CorvelInterface::audioRecordingSink().onAudioRecordingStarted("r", "{}"); }},
        {"onAudioRecordingFailed", 69, [] { CorvelInterface::audioRecordingSink().onAudioRecordingFailed("r", "{}"); }},
        {"onAudioRecordingEnded", 69, [] { CorvelInterface::audioRecordingSink().onAudioRecordingEnded("r", "{}"); }},
    };
    std::vector<int> expected;
    uint64_t dropped = 0;
    for (const Raise& raise : raises) {
        raise.raise();
        if (raise.slot < 0) {
            dropped += 1;
        } else {
            expected.push_back(raise.slot);
        }
    }
    EXPECT_EQ(droppedBefore + dropped, CorvelInterface::NotificationStatistics::droppedEvents());
    chost_unblock();
    const size_t total = 1 + depth + expected.size();
    ASSERT_EQ(total, chost_wait_events(total, 60000));
    std::vector<int> got;
    for (size_t i = 1 + depth; i < total; ++i) {
        got.push_back(chost_event(i).slot);
    }
    EXPECT_EQ(expected, got);
    EXPECT_NE(nullptr, std::strstr(chost_event(total - 1).json, "\"event\":\"onAudioRecordingEnded\""));
}

// The bounds these tests narrow, put back for the tests after them.
struct NotificationBoundsGuard
{
    ~NotificationBoundsGuard()
    {
        CorvelInterface::setNotificationQueueDepth(CorvelInterface::kNotificationQueueDepth);
        CorvelInterface::setOpenPairCapacity(CorvelInterface::kMaxOpenPairs);
    }
};

// The four pairs that come with traffic, raised through the sink as the
// engine raises them: a burst by group, a node by its id within a group, an
// asset by group, a timeline event by its id within a group.
struct TrafficPair
{
    const char* name;
    int closingSlot;
    void (*open)(const std::string& item);
    void (*close)(const std::string& item);
    // The id the host sees on the closing of item.
    std::string (*closingId)(const std::string& item);
};

std::string nodeJson(const std::string& nodeId)
{
    return R"({"identity":{"nodeId":")" + nodeId + R"(","userId":"u"},"ts":1})";
}

std::string timelineEventJson(const std::string& eventId, int ended)
{
    return R"({"id":")" + eventId + R"(","type":1,"ended":)" + std::to_string(ended) + "}";
}

const TrafficPair kTrafficPairs[] = {
    {"burst", 21, [](const std::string& i) { groupSink().onGroupRxStarted(("rx-" + i).c_str(), nullptr); },
     [](const std::string& i) { groupSink().onGroupRxEnded(("rx-" + i).c_str(), nullptr); },
     [](const std::string& i) { return "rx-" + i; }},
    {"node", 19,
     [](const std::string& i) { groupSink().onGroupNodeDiscovered("presence", nodeJson("n-" + i).c_str(), nullptr); },
     [](const std::string& i) {
         groupSink().onGroupNodeUndiscovered("presence", nodeJson("n-" + i).c_str(), nullptr);
     },
     [](const std::string&) { return std::string("presence"); }},
    {"asset", 34, [](const std::string& i) { groupSink().onGroupAssetDiscovered(("asset-" + i).c_str(), "{}", nullptr); },
     [](const std::string& i) { groupSink().onGroupAssetUndiscovered(("asset-" + i).c_str(), "{}", nullptr); },
     [](const std::string& i) { return "asset-" + i; }},
    {"timeline event", 49,
     [](const std::string& i) {
         groupSink().onGroupTimelineEventStarted("timeline", timelineEventJson("e-" + i, 0).c_str(), nullptr);
     },
     [](const std::string& i) {
         groupSink().onGroupTimelineEventEnded("timeline", timelineEventJson("e-" + i, 9).c_str(), nullptr);
     },
     [](const std::string&) { return std::string("timeline"); }},
};

// A host that stalls through traffic holds the openings that fitted the
// bound and the closings of just those: the closings of openings dropped at
// the bound are dropped too, so the stalled queue stops growing.
TEST_F(InterfaceTest, AStalledHostHoldsNoClosingEventsOfOpeningsItNeverHeard)
{
    NotificationBoundsGuard guard;
    const size_t kinds = std::size(kTrafficPairs);
    const size_t heardPerKind = 3;
    const uint64_t depth = kinds * heardPerKind;
    CorvelInterface::setNotificationQueueDepth(depth);
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    holdDeliveriesInTheHost();
    const size_t raisedPerKind = 10;
    for (size_t i = 0; i < raisedPerKind; ++i) {
        for (const TrafficPair& pair : kTrafficPairs) {
            pair.open(std::to_string(i));
        }
    }
    const uint64_t droppedBefore = CorvelInterface::NotificationStatistics::droppedEvents();
    EXPECT_EQ(depth, CorvelInterface::openPairCount());
    // Closed newest first: the openings heard are the oldest, so a closing
    // matched by kind alone, or by group where the item tells pairs apart,
    // would let closings of unheard openings through.
    for (size_t n = raisedPerKind; n-- > 0;) {
        for (const TrafficPair& pair : kTrafficPairs) {
            pair.close(std::to_string(n));
        }
    }
    EXPECT_EQ(droppedBefore + kinds * (raisedPerKind - heardPerKind),
              CorvelInterface::NotificationStatistics::droppedEvents());
    EXPECT_EQ(0u, CorvelInterface::openPairCount());

    chost_unblock();
    const size_t total = 1 + depth + depth;
    ASSERT_EQ(total, chost_wait_events(total, 60000));
    std::vector<std::pair<int, std::string>> expected;
    std::vector<std::pair<int, std::string>> got;
    for (size_t n = heardPerKind; n-- > 0;) {
        for (const TrafficPair& pair : kTrafficPairs) {
            expected.emplace_back(pair.closingSlot, pair.closingId(std::to_string(n)));
        }
    }
    for (size_t i = 1 + depth; i < total; ++i) {
        got.emplace_back(chost_event(i).slot, chost_event(i).id);
    }
    EXPECT_EQ(expected, got);
    EXPECT_NE(nullptr, std::strstr(chost_event(total - 1).detail, "\"e-0\""));
    // Nothing more was held back.
    groupSink().onGroupCreated("last", "");
    ASSERT_EQ(total + 1, chost_wait_events(total + 1, 60000));
    EXPECT_STREQ("last", chost_event(total).id);
}

// What a group's deletion, the engine's stop and a new initialisation leave
// of the record: a closing after them waits within the bound like any
// event, so a full queue drops it.  A rediscovery heard after a dropped
// discovery opens the pair as well.
TEST_F(InterfaceTest, OpenPairsGoWithTheirGroupAndAtTheEnginesStop)
{
    NotificationBoundsGuard guard;
    const uint64_t depth = 8;
    CorvelInterface::setNotificationQueueDepth(depth);
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    holdDeliveriesInTheHost();
    groupSink().onGroupRxStarted("g1", nullptr);
    groupSink().onGroupNodeDiscovered("g1", nodeJson("n1").c_str(), nullptr);
    groupSink().onGroupRxStarted("g2", nullptr);
    groupSink().onGroupTimelineEventStarted("g2", timelineEventJson("e1", 0).c_str(), nullptr);
    EXPECT_EQ(4u, CorvelInterface::openPairCount());
    groupSink().onGroupDeleted("g1", nullptr);
    EXPECT_EQ(2u, CorvelInterface::openPairCount());
    // The queue is full from here on.
    for (int i = 0; i < 3; ++i) {
        groupSink().onGroupTxStarted("filler", nullptr);
    }
    const uint64_t droppedBefore = CorvelInterface::NotificationStatistics::droppedEvents();
    groupSink().onGroupAssetDiscovered("g3", "{}", nullptr);
    groupSink().onGroupAssetRediscovered("g3", "{}", nullptr);
    EXPECT_EQ(droppedBefore + 2, CorvelInterface::NotificationStatistics::droppedEvents());
    EXPECT_EQ(2u, CorvelInterface::openPairCount());

    struct Closing
    {
        const char* what;
        bool delivered;
        void (*raise)();
    };
    const Closing closings[] = {
        {"burst of the deleted group", false, [] { groupSink().onGroupRxEnded("g1", nullptr); }},
        {"node of the deleted group", false,
         [] { groupSink().onGroupNodeUndiscovered("g1", nodeJson("n1").c_str(), nullptr); }},
        {"asset never heard", false, [] { groupSink().onGroupAssetUndiscovered("g3", "{}", nullptr); }},
        {"burst of the live group", true, [] { groupSink().onGroupRxEnded("g2", nullptr); }},
        {"the stop", true, [] { CorvelInterface::engineSink().onEngineStopped(""); }},
        {"timeline event opened before the stop", false,
         [] { groupSink().onGroupTimelineEventEnded("g2", timelineEventJson("e1", 9).c_str(), nullptr); }},
    };
    for (const Closing& closing : closings) {
        const uint64_t before = CorvelInterface::NotificationStatistics::droppedEvents();
        closing.raise();
        EXPECT_EQ(before + (closing.delivered ? 0 : 1), CorvelInterface::NotificationStatistics::droppedEvents())
            << closing.what;
    }
    EXPECT_EQ(0u, CorvelInterface::openPairCount());

    // Heard after its discovery was dropped, a rediscovery is owed its
    // closing; and a pair still open at shutdown is none of the next
    // engine's host's business.
    chost_unblock();
    ASSERT_EQ(1 + depth + 2, chost_wait_events(1 + depth + 2, 60000));
    EXPECT_EQ(21, chost_event(depth + 1).slot);  // onGroupRxEnded
    EXPECT_STREQ("g2", chost_event(depth + 1).id);
    EXPECT_EQ(1, chost_event(depth + 2).slot);  // onEngineStopped
    groupSink().onGroupAssetRediscovered("g4", "{}", nullptr);
    EXPECT_EQ(1u, CorvelInterface::openPairCount());
    ASSERT_EQ(0, corvelShutdown());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    EXPECT_EQ(0u, CorvelInterface::openPairCount());
}

// Openings whose closings never come cannot grow the record: beyond its
// capacity the oldest goes, and its closing then waits within the bound.
TEST_F(InterfaceTest, TheRecordOfOpenPairsKeepsItsNewestWithinItsCapacity)
{
    NotificationBoundsGuard guard;
    const uint64_t depth = 8;
    CorvelInterface::setNotificationQueueDepth(depth);
    CorvelInterface::setOpenPairCapacity(2);
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    holdDeliveriesInTheHost();
    groupSink().onGroupRxStarted("a", nullptr);
    groupSink().onGroupRxStarted("b", nullptr);
    groupSink().onGroupRxStarted("a", nullptr);  // freshens a: b is now the oldest
    groupSink().onGroupRxStarted("c", nullptr);
    EXPECT_EQ(2u, CorvelInterface::openPairCount());
    for (size_t queued = 4; queued < depth; ++queued) {
        groupSink().onGroupTxStarted("filler", nullptr);
    }
    const uint64_t droppedBefore = CorvelInterface::NotificationStatistics::droppedEvents();
    groupSink().onGroupRxEnded("b", nullptr);
    groupSink().onGroupRxEnded("c", nullptr);
    groupSink().onGroupRxEnded("a", nullptr);
    EXPECT_EQ(droppedBefore + 1, CorvelInterface::NotificationStatistics::droppedEvents());
    chost_unblock();
    const size_t total = 1 + depth + 2;
    ASSERT_EQ(total, chost_wait_events(total, 60000));
    EXPECT_STREQ("c", chost_event(total - 2).id);
    EXPECT_STREQ("a", chost_event(total - 1).id);
}

// Received payloads a stalled host has not taken are held to a byte budget:
// what is beyond it is dropped and counted with one warning, events without
// a payload still pass, and the budget comes back as the host takes them.
TEST_F(InterfaceTest, ReceivedPayloadsWaitingForTheHostAreHeldToAByteBudget)
{
    struct BudgetGuard
    {
        ~BudgetGuard() { CorvelInterface::setReceivedPayloadByteBudget(CorvelInterface::kReceivedPayloadByteBudget); }
    } guard;
    const uint64_t budget = 1000;
    CorvelInterface::setReceivedPayloadByteBudget(budget);
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    CapturingLogger log;
    holdDeliveriesInTheHost();
    const std::vector<uint8_t> payload(300, 0x5A);
    const uint64_t droppedBefore = CorvelInterface::NotificationStatistics::droppedEvents();
    const uint64_t payloadsDroppedBefore = CorvelInterface::NotificationStatistics::droppedPayloads();
    struct Raise
    {
        const char* id;
        int slot;
        uint64_t size;
        bool fits;
    };
    const Raise raises[] = {
        {"blob", 40, 300, true},    {"rtp", 43, 300, true},       {"raw", 46, 300, true},
        {"raw-over", 46, 300, false}, {"blob-over", 40, 101, false}, {"raw-last", 46, 100, true},
        {"raw-empty", 46, 0, true},
    };
    for (const Raise& raise : raises) {
        switch (raise.slot) {
        case 40:
            groupSink().onGroupBlobReceived(raise.id, "{}", payload.data(), raise.size, nullptr);
            break;
        case 43:
            groupSink().onGroupRtpReceived(raise.id, "{}", payload.data(), raise.size, nullptr);
            break;
        default:
            groupSink().onGroupRawReceived(raise.id, payload.data(), raise.size, nullptr);
            break;
        }
    }
    groupSink().onGroupCreated("no payload", "");
    EXPECT_EQ(budget, CorvelInterface::NotificationStatistics::queuedPayloadBytes());
    EXPECT_EQ(droppedBefore + 2, CorvelInterface::NotificationStatistics::droppedEvents());
    EXPECT_EQ(payloadsDroppedBefore + 2, CorvelInterface::NotificationStatistics::droppedPayloads());
    size_t warnings = 0;
    for (const std::string& line : log.texts(ILogger::Level::warning, CorvelInterface::kTag)) {
        warnings += line.find("received payloads waiting for the host reached their budget of 1000 bytes") !=
                            std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_EQ(1u, warnings);

    chost_unblock();
    std::vector<std::string> expected{"first"};
    for (const Raise& raise : raises) {
        if (raise.fits) {
            expected.push_back(raise.id);
        }
    }
    expected.push_back("no payload");
    ASSERT_EQ(expected.size(), chost_wait_events(expected.size(), 60000));
    std::vector<std::string> delivered;
    for (size_t i = 0; i < expected.size(); ++i) {
        delivered.push_back(chost_event(i).id);
    }
    EXPECT_EQ(expected, delivered);
    EXPECT_EQ(300u, chost_event(1).payloadSize);
    EXPECT_EQ(0x5A, chost_event(1).payload[299]);

    // Taken by the host: the whole budget is free again.
    for (int i = 0; i < 3; ++i) {
        groupSink().onGroupRawReceived("again", payload.data(), payload.size(), nullptr);
    }
    ASSERT_EQ(expected.size() + 3, chost_wait_events(expected.size() + 3, 60000));
    EXPECT_EQ(payloadsDroppedBefore + 2, CorvelInterface::NotificationStatistics::droppedPayloads());
    for (int i = 0; i < 200 && CorvelInterface::NotificationStatistics::queuedPayloadBytes() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(0u, CorvelInterface::NotificationStatistics::queuedPayloadBytes());
}

TEST_F(InterfaceTest, HostArgumentsThatWouldBeDereferencedAreRefused)
{
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    EXPECT_EQ(-1, corvelLogMsg(3, nullptr, "message"));
    EXPECT_EQ(-1, corvelLogMsg(3, "tag", nullptr));
    EXPECT_EQ(-1, corvelSetLogLevel(5));
    EXPECT_EQ(0, corvelSetLogTagExtension(nullptr));
    EXPECT_EQ(0, corvelPlatformNotifyChanges(nullptr));
    EXPECT_EQ(-1, corvelAudioDeviceWriteBuffer(4, 3, nullptr, 80));
    EXPECT_EQ(0, corvelAudioDeviceWriteBuffer(4, 3, nullptr, 0));
    // A microphone write whose count no buffer can hold, as a host's
    // negative length turns into: refused, and the next write goes through.
    const int microphone = corvelAudioDeviceRegister(R"({"direction":1,"samplingRate":16000,"channels":1})", nullptr);
    ASSERT_GE(microphone, 1);
    std::vector<int16_t> block(320);
    const int badLength = -5;
    EXPECT_EQ(-1, corvelAudioDeviceWriteBuffer(static_cast<int16_t>(microphone), 1, block.data(),
                                               static_cast<size_t>(badLength)));
    EXPECT_EQ(0, corvelAudioDeviceWriteBuffer(static_cast<int16_t>(microphone), 1, block.data(), block.size()));
}

TEST_F(InterfaceTest, UnsupportedLogLevelIsWrittenAsFatal)
{
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    CapturingLogger log;
    EXPECT_EQ(0, corvelLogMsg(7, "host", "hello"));
    EXPECT_EQ(0, corvelLogMsg(2, "host", "warned"));
    EXPECT_EQ(1u, log.count(ILogger::Level::fatal, "host", "*UNSUPPORTED LOG LEVEL 7 FOR MESSAGE 'hello'"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "host", "warned"));
}

TEST_F(InterfaceTest, UnparseableTextsAreRefusedWithoutCreatingAnything)
{
    EXPECT_EQ(-1, corvelInitialize("{not json", "{}", nullptr));
    EXPECT_EQ(-1, corvelInitialize(_policy.c_str(), "[oops", nullptr));
    EXPECT_EQ(-2, corvelStart());
    // A policy without identity certificate: the engine refuses it; the
    // queues stay and only corvelShutdown recovers.
    CapturingLogger log;
    EXPECT_EQ(-4, corvelInitialize("{\"networking\":{\"defaultNic\":\"lo\"}}", "{}", nullptr));
    EXPECT_EQ(1u, log.count(ILogger::Level::fatal, "Engine", "no default identity certificate and/or key provided"));
    EXPECT_EQ(-3, corvelInitialize(_policy.c_str(), "{}", nullptr));
    EXPECT_EQ(0, corvelShutdown());
    EXPECT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
}

// An interface queue the system gives no thread fails the initialisation
// (a library without its notification queue would lose every event) and
// leaves nothing behind: the library is not initialised, and the next
// initialisation runs whole.
TEST_F(InterfaceTest, AQueueRefusedItsThreadFailsTheInitialisationAndTheNextOneRuns)
{
    for (const char* thread : {"apiCallQ", "apiNotificationQ"}) {
        SCOPED_TRACE(thread);
        CapturingLogger log;
        StartThreadTesting::refuse(thread);
        EXPECT_EQ(-4, corvelInitialize(_policy.c_str(), "{}", nullptr));
        EXPECT_EQ(1, StartThreadTesting::refusedCount());
        StartThreadTesting::clear();
        EXPECT_EQ(1u, log.count(ILogger::Level::error, CorvelInterface::kTag,
                                "no thread for the interface's queues; not initialized"));
        EXPECT_EQ(nullptr, CorvelInterface::gApiCallQ.load());
        EXPECT_EQ(nullptr, CorvelInterface::gApiNotificationQ.load());
        EXPECT_EQ(-2, corvelStart());

        EXPECT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
        EXPECT_EQ(0, corvelStart());
        EXPECT_TRUE(waitForRunState(CorvelInterface::rsStarted));
        EXPECT_EQ(0, corvelShutdown());
    }
}

// The process's certificate store holds the engine's identity: a policy that
// names no certificate finds it by its tag.
TEST_F(InterfaceTest, CertificateStoreIdentityInitialisesTheEngine)
{
    CertStore& store = *CorvelInterface::gState.load()->certStore;
    ASSERT_TRUE(store.create(_dir.file("store.cs").c_str(), "a1b2c3d4"));
    ASSERT_TRUE(store.setCertificatePem("engine", _identity.certificate.c_str(), _identity.key.c_str(),
                                        "-enginedefault"));
    CapturingLogger log;
    std::string policy = "{\"dataDirectory\":" + jsonString(_dir.path()) +
                         ",\"networking\":{\"defaultNic\":\"lo\"},\"database\":{\"type\":2}}";
    ASSERT_EQ(0, corvelInitialize(policy.c_str(), "{\"userId\":\"u1\"}", "init text"));
    EXPECT_EQ(1u, log.count(ILogger::Level::info, "Engine", "using certstore identity with tag '-enginedefault' : 'engine'"));
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(0, corvelShutdown());
    std::string value;
    ASSERT_EQ(0, TestSupport::runCommand("sqlite3 -cmd '.timeout 20000' '" + _dir.path() +
                                             "/corvel-engine.sqlite' \"SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';\"",
                                         &value));
    EXPECT_EQ("1\n", value);
}

TEST_F(InterfaceTest, PlatformChangesReachThePlatformLayerThroughTheEngine)
{
    EXPECT_EQ(-2, corvelPlatformNotifyChanges("[]"));
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    ASSERT_TRUE(PlatformIsAudioAvailable());
    ASSERT_EQ(0, corvelPlatformNotifyChanges("[\"CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE\"]"));
    for (int i = 0; i < 2000 && PlatformIsAudioAvailable(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(PlatformIsAudioAvailable());
    ASSERT_EQ(0, corvelPlatformNotifyChanges("[\"CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE\", 7]"));
    for (int i = 0; i < 2000 && !PlatformIsAudioAvailable(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(PlatformIsAudioAvailable());
}

TEST_F(InterfaceTest, VersionAndDeviceIdNeedNoInitialisation)
{
    EXPECT_STREQ("1.263.9114", corvelGetVersion());
    std::string id = corvelGetDeviceId();
    EXPECT_EQ(32u, id.size());
}

} // namespace
