// The timeline calls of the engine interface, through a host written in C:
// entry checks, the copies made on the caller's thread, and a real group's
// timeline answering the host's query with the event the host added.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"
#include "engine/Engine.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Drives one engine per test through the C calls and reads the outcome from the host's recorded
// events. A call's return code covers only what is checked at entry, so later results are found by
// polling the event list by slot number. The round trip has a fixed order: create the group, add
// events, wait for them to end, wait for the slow I/O queue to drain, and only then query. Each
// test has its own directory, which holds the key, the certificate and the timeline storage.
constexpr int kSlotTimelineEventEnded = 49;
constexpr int kSlotTimelineReport = 50;
constexpr int kSlotTimelineReportFailed = 51;

class EngineTimelineCallsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        ASSERT_EQ(0, TestSupport::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tl -keyout " +
                                             _dir.file("key.pem") + " -out " + _dir.file("cert.pem") + " 2>/dev/null"));
    }
    void TearDown() override
    {
        // Shutting down first means that events raised while the engine stops are already recorded
        // when the host's list is cleared, so none leak into the next test.
        corvelShutdown();
        chost_reset();
    }

    std::string policy()
    {
        // The certificate and key go in as PEM text, not as paths, so this can only be called once
        // SetUp has written both files.
        nlohmann::json value = {
            {"dataDirectory", _dir.path()},
            {"networking", {{"defaultNic", "lo"}}},
            {"timelines", {{"enabled", true}, {"storageRoot", _dir.file("timelines")}}},
            {"security",
             {{"certificate",
               {{"certificate", TestSupport::readFile(_dir.file("cert.pem"))},
                {"key", TestSupport::readFile(_dir.file("key.pem"))}}}}},
        };
        return value.dump();
    }

    // The events of the slot, waiting for at least count.
    static std::vector<ChostEvent> waitFor(int slot, size_t count)
    {
        // Rebuilds the list from the first event on every pass, so nothing is counted twice. It
        // gives up after 6000 passes of 5 ms, about 30 s, and then returns whatever it has;
        // callers must check the size themselves.
        std::vector<ChostEvent> found;
        for (int i = 0; i < 6000; ++i) {
            found.clear();
            for (size_t e = 0; e < chost_event_count(); ++e) {
                ChostEvent event = chost_event(e);
                if (event.slot == slot) {
                    found.push_back(event);
                }
            }
            if (found.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return found;
    }

    TestSupport::TempDir _dir;
    CapturingLogger _log;
};

TEST_F(EngineTimelineCallsTest, EntryChecksGiveTheirCodes)
{
    const uint8_t byte = 1;
    // The same four calls run before initialisation and again before the start, because each state
    // has its own code.
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelQueryGroupTimeline("g", "{}"));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAddGroupTimelineEvent("g", "{}", &byte, 1));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelUpdateGroupTimelineEvent("g", "{}", &byte, 1));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelDeleteGroupTimelineEvent("g", "e"));
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelQueryGroupTimeline("g", "{}"));
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelAddGroupTimelineEvent("g", "{}", &byte, 1));
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelUpdateGroupTimelineEvent("g", "{}", &byte, 1));
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelDeleteGroupTimelineEvent("g", "e"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, CorvelInterface::kTag,
                             "not started in corvelQueryGroupTimeline"));
    // A negative length turned unsigned names no bytes the host holds.
    ASSERT_EQ(0, corvelStart());
    // As a 64-bit size_t, -5 becomes 18446744073709551611.
    const int badLength = -5;
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS,
              corvelAddGroupTimelineEvent("g", "{}", &byte, static_cast<size_t>(badLength)));
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS,
              corvelUpdateGroupTimelineEvent("g", "{}", &byte, static_cast<size_t>(badLength)));
}

TEST_F(EngineTimelineCallsTest, TheHostsEventComesBackInTheReport)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(0, corvelCreateGroup(R"({"id":"tl","type":3,"timeline":{"enabled":true}})"));

    // If the engine kept the pointer instead of the bytes, the change below could turn the
    // reported CAFE into 00FE.
    std::vector<uint8_t> bytes = {0xCA, 0xFE};
    EXPECT_EQ(0, corvelAddGroupTimelineEvent("tl", R"({"n":1})", bytes.data(), bytes.size()));
    bytes[0] = 0x00;  // copied before the call returned
    // A null pointer with a count carries no bytes.
    EXPECT_EQ(0, corvelAddGroupTimelineEvent("tl", R"({"n":2})", nullptr, 5));
    // Null arguments are still accepted with 0 here, and so is an event without an id.
    EXPECT_EQ(0, corvelUpdateGroupTimelineEvent(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0, corvelDeleteGroupTimelineEvent("tl", nullptr));
    ASSERT_EQ(2u, waitFor(kSlotTimelineEventEnded, 2).size());
    // Rows are written on slowIo after the events ended.
    Engine* engine = CorvelInterface::gEngine.load();
    ASSERT_NE(nullptr, engine);
    // A query made before the queue is idle could miss a row and report fewer than two events.
    for (int i = 0; i < 6000 && !engine->slowIoExecutor().isIdle(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    EXPECT_EQ(0, corvelQueryGroupTimeline("tl", nullptr));
    // An unknown group is not refused at the call: it returns 0, and the failure arrives later in
    // its own slot under the requested id.
    EXPECT_EQ(0, corvelQueryGroupTimeline("nobody", "{}"));
    std::vector<ChostEvent> reports = waitFor(kSlotTimelineReport, 1);
    ASSERT_EQ(1u, reports.size());
    ASSERT_NE(nullptr, reports[0].detail);
    nlohmann::json report = nlohmann::json::parse(reports[0].detail);
    ASSERT_EQ(2u, report["count"].get<size_t>()) << report.dump();
    // Both may carry the same start time: find each by its body.
    nlohmann::json first;
    nlohmann::json second;
    // Picks the target by the n each event was added with, so the order of the report does not
    // matter.
    for (const auto& event : report["events"]) {
        (event["jsonAttachment"]["n"] == 1 ? first : second) = event;
    }
    EXPECT_EQ("CAFE", first["blobAttachment"]);
    EXPECT_EQ(nlohmann::json::parse(R"({"n":2})"), second["jsonAttachment"]);
    EXPECT_FALSE(second.contains("blobAttachment"));
    std::vector<ChostEvent> failed = waitFor(kSlotTimelineReportFailed, 1);
    ASSERT_EQ(1u, failed.size());
    EXPECT_STREQ("nobody", failed[0].id);

    // The null query is logged as empty text. The query for the unknown group names another id, so
    // this line counts once.
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelQueryGroupTimeline(tl, )"));
    EXPECT_EQ(2u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelAddGroupTimelineEvent()"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelUpdateGroupTimelineEvent()"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelDeleteGroupTimelineEvent()"));
}

} // namespace
