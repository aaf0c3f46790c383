// The audio device list through the engine interface: the list the host
// reads on its own thread and the refresh that reaches its callback table.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"

#include "tests/engine/core/EngineTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace
{

constexpr int kSlotDevicesRefreshed = 62;

class EngineDeviceEnumerationInterfaceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EngineTest::makeSuiteIdentity(sDir, sIdentity); }
    static void TearDownTestSuite() { EngineTest::dropSuiteIdentity(sDir, sIdentity); }

    void SetUp() override { CORVEL_REQUIRE_PROGRAM("openssl"); }
    void TearDown() override
    {
        corvelShutdown();
        chost_reset();
    }

    static std::string policy() { return EngineTest::basePolicy(*sDir, *sIdentity).dump(); }

    static std::vector<std::string> refreshedLists()
    {
        std::vector<std::string> lists;
        for (size_t i = 0; i < chost_event_count(); ++i) {
            const ChostEvent event = chost_event(i);
            if (event.slot == kSlotDevicesRefreshed) {
                lists.emplace_back(event.json);
            }
        }
        return lists;
    }

    static inline TestSupport::TempDir* sDir = nullptr;
    static inline EngineTest::Identity* sIdentity = nullptr;
    CapturingLogger _log;
};

TEST_F(EngineDeviceEnumerationInterfaceTest, ListNeedsAnEngineAndRefreshAStartedOne)
{
    EXPECT_STREQ("", corvelGetAudioDevices());
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelRefreshAudioDevices());
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, CorvelInterface::kTag, "not initialized"));

    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelRefreshAudioDevices());
    // The policy filled the registry: the list is there before the start.
    const nlohmann::json list = nlohmann::json::parse(corvelGetAudioDevices());
    ASSERT_EQ(list.at("list").size(), 3u);
    EXPECT_EQ(list["list"][0]["name"], "linux_default_input");

    // Both calls on one thread share its result text: the second replaces
    // the first.
    const int host = corvelAudioDeviceRegister(R"({"direction":2,"samplingRate":8000,"channels":1})", nullptr);
    EXPECT_EQ(host, 4);
    const char* first = corvelGetAudioDevices();
    const std::string firstText = first;
    const char* second = corvelGetAudioDevices();
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstText, second);
    EXPECT_EQ(nlohmann::json::parse(second)["list"].size(), 4u);
}

// The list does not depend on the run state: a stopped engine, whose queue
// takes no tasks, still gives the host the devices it holds.
TEST_F(EngineDeviceEnumerationInterfaceTest, AStoppedEngineStillListsItsDevices)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    const std::string before = corvelGetAudioDevices();
    ASSERT_EQ(nlohmann::json::parse(before).at("list").size(), 3u);
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(0, corvelStop());
    // onEngineStarted (slot 0), then onEngineStopped (slot 1).
    ASSERT_EQ(2u, chost_wait_events(2, 10000));
    ASSERT_EQ(1, chost_event(1).slot);
    EXPECT_EQ(before, corvelGetAudioDevices());
}

TEST_F(EngineDeviceEnumerationInterfaceTest, RefreshReachesTheHostWithTheList)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(4, corvelAudioDeviceRegister(R"({"direction":1,"samplingRate":8000,"channels":1})", nullptr));

    EXPECT_EQ(0, corvelRefreshAudioDevices());
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelRefreshAudioDevices"));
    for (int i = 0; i < 3000 && refreshedLists().empty(); ++i) {
        chost_wait_events(chost_event_count() + 1, 20);
    }
    const std::vector<std::string> lists = refreshedLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], corvelGetAudioDevices());
    const nlohmann::json list = nlohmann::json::parse(lists[0]);
    ASSERT_EQ(list.at("list").size(), 4u);
    EXPECT_EQ(list["list"][3]["deviceId"], 4);
    EXPECT_EQ(list["list"][3]["isAdad"], true);
    EXPECT_EQ(list["list"][3]["isPresent"], false) << "a refresh finds only what the engine enumerates";
    EXPECT_EQ(list["list"][2]["isPresent"], true);
}

} // namespace
