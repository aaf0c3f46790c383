// The group calls and device registration of the engine interface: entry
// checks and codes, argument checks on the caller's thread, the copies, and
// the topology lane's refusal reaching the host as -4.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/QueuedCall.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kSlotCreated = 7;
constexpr int kSlotJoined = 13;
constexpr int kSlotTxFailed = 27;
constexpr int kSlotStatsReport = 58;
constexpr int kSlotStatsReportFailed = 59;
constexpr int kSlotHealthReport = 53;
constexpr int kSlotHealthReportFailed = 54;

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
        [] { return corvelQueryGroupStats("g"); },
        [] { return corvelQueryGroupHealth("g"); },
        [] { return corvelCreateBridge("{}"); },
        [] { return corvelDeleteBridge("b"); },
        [] { return corvelUpdatePresenceDescriptor("g", "{}", 1); },
    };
    (void)byte;
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, call());
    }
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceRegister("{}", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceUnregister(1));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelNetworkDeviceRegister(R"({"name":"radio"})", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelNetworkDeviceUnregister(1));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, CorvelInterface::kTag, "not initialized in corvelJoinGroup"));

    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, call());
    }
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, CorvelInterface::kTag, "not started in corvelSendGroupRaw"));
    // Devices need no started engine.
    // The ids after the machine's input and output and the virtual output.
    EXPECT_EQ(4, corvelAudioDeviceRegister(R"({"direction":1,"samplingRate":8000,"channels":1})", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelAudioDeviceRegister("", nullptr));
    EXPECT_EQ(0, corvelAudioDeviceUnregister(4));
    EXPECT_EQ(0, corvelAudioDeviceUnregister(77));
    // So do network devices; each registration gets a new id, and an empty
    // or unparsable descriptor is refused.
    const int radio = corvelNetworkDeviceRegister(R"({"name":"radio"})", nullptr);
    const int again = corvelNetworkDeviceRegister(R"({"name":"radio"})", nullptr);
    EXPECT_GE(radio, 1);
    EXPECT_GE(again, 1);
    EXPECT_NE(radio, again);
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelNetworkDeviceRegister("", nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelNetworkDeviceRegister(nullptr, nullptr));
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelNetworkDeviceRegister("{radio", nullptr));
    EXPECT_EQ(0, corvelNetworkDeviceUnregister(static_cast<int16_t>(radio)));
    EXPECT_EQ(0, corvelNetworkDeviceUnregister(static_cast<int16_t>(radio)));
    EXPECT_EQ(2u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelNetworkDeviceRegister({\"name\":\"radio\"})"));

    ASSERT_EQ(0, corvelStart());
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_OK, call());
    }
    ASSERT_EQ(0, corvelStop());
    EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, corvelJoinGroup("g"));
}

// A host's audio pump goes on writing its microphone while the engine is
// stopped (devices need no started engine).  Each of those writes takes a
// buffer from the engine's pool; a stopped engine hands it back, so after the
// next start the microphone is fed as before.
TEST_F(GroupCallsTest, MicrophoneWritesWhileStoppedGiveTheirBuffersBack)
{
    constexpr int kBuffers = 8;
    const std::string limited =
        policy({{"internals", {{"tuning", {{"maxActiveBufferObjects", kBuffers}}}}}});
    ASSERT_EQ(0, corvelInitialize(limited.c_str(), "{}", nullptr));
    const int microphone = corvelAudioDeviceRegister(R"({"direction":1,"samplingRate":16000,"channels":1})", nullptr);
    ASSERT_GE(microphone, 1);
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(0, corvelStop());
    for (int i = 0; i < 4000 && CorvelInterface::getRunState() != CorvelInterface::rsStopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(CorvelInterface::rsStopped, CorvelInterface::getRunState());

    std::vector<int16_t> block(320, 100);
    for (int i = 0; i < 4 * kBuffers; ++i)
        EXPECT_EQ(0, corvelAudioDeviceWriteBuffer(static_cast<int16_t>(microphone), 1, block.data(), block.size()))
            << "write " << i << " while stopped";
    ASSERT_EQ(0, corvelStart());
    for (int i = 0; i < 4 * kBuffers; ++i) {
        ASSERT_EQ(0, corvelAudioDeviceWriteBuffer(static_cast<int16_t>(microphone), 1, block.data(), block.size()))
            << "write " << i << " after the restart";
        // The list waits for the engine's queue, behind the write: a running
        // engine has taken each block before the next is written, so only a
        // buffer that never came back can exhaust the pool.
        EXPECT_NE(std::string(corvelGetAudioDevices()), "");
    }
}

// The mission id needs an initialised library only, and is stored whole by
// the time a later call runs; no id names the null mission.
TEST_F(GroupCallsTest, MissionIdIsTakenInEveryRunState)
{
    ASSERT_EQ(0, chost_register());
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelSetMissionId("{m-0}"));
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    Engine* engine = CorvelInterface::gEngine.load();
    ASSERT_NE(nullptr, engine);
    auto storedAfter = [&](const char* id) {
        EXPECT_EQ(0, corvelSetMissionId(id));
        std::string stored;
        // A second call queued behind the first reads what it stored.
        std::atomic<bool> read{false};
        CorvelInterface::queued("read", [&](Engine& e) {
            stored = e.missionId();
            read = true;
        });
        for (int i = 0; i < 4000 && !read; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return stored;
    };
    EXPECT_EQ("{m-1}", storedAfter("{m-1}"));
    ASSERT_EQ(0, corvelStart());
    EXPECT_EQ("{m-2}", storedAfter("{m-2}"));
    ASSERT_EQ(0, corvelStop());
    EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", storedAfter(nullptr));
    for (const char* line : {"corvelSetMissionId({m-1})", "corvelSetMissionId({m-2})", "corvelSetMissionId()"})
        EXPECT_EQ(1u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, line)) << line;
}

TEST_F(GroupCallsTest, ArgumentsAreCheckedAndCopiedOnTheCallersThread)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());

    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS, corvelSendGroupBlob("g", bytes.data(), 0, "{}"));
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS, corvelSendGroupRaw("g", nullptr, 3, "{}"));
    // A negative length turned unsigned is no count of bytes the host holds:
    // refused before anything is copied or allocated.
    const int badLength = -5;
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS, corvelSendGroupBlob("g", bytes.data(), static_cast<size_t>(badLength), "{}"));
    EXPECT_EQ(CORVEL_RESULT_INVALID_PARAMETERS, corvelSendGroupRtp("g", bytes.data(), static_cast<size_t>(badLength), "{}"));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelBeginGroupTxAdvanced("g", ""));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelBeginGroupTxAdvanced("g", nullptr));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelBeginGroupTxAdvanced("g", "{not json"));
    EXPECT_EQ(3u, _log.count(ILogger::Level::error, CorvelInterface::kTag, "failed to deserialize group tx advanced params"));
    EXPECT_EQ(0, corvelBeginGroupTxAdvanced("g", R"({"priority":"high","reBegin":true})"));
    EXPECT_EQ(0, corvelBeginGroupTxAdvanced("g", "[]"));

    // The definition text is never logged: it may carry the group's password.
    std::string group = R"({"id":"calls","type":3,"cryptoPassword":"5ec4e7c0ffee"})";
    EXPECT_EQ(0, corvelCreateGroup(group.c_str()));
    group.assign(group.size(), 'x');  // the host may reuse its text at once
    EXPECT_EQ(0, corvelJoinGroup("calls"));
    EXPECT_EQ(0, corvelBeginGroupTx("nobody", 3, 0));
    EXPECT_EQ(0, corvelSendGroupBlob("calls", bytes.data(), bytes.size(), nullptr));
    // The real group goes on to report its connection; creation and joining
    // come first.
    std::vector<int> slots = waitForSlots("calls", 2);
    slots.resize(std::min<size_t>(slots.size(), 2));
    EXPECT_EQ((std::vector<int>{kSlotCreated, kSlotJoined}), slots);
    EXPECT_EQ((std::vector<int>{kSlotTxFailed}), waitForSlots("nobody", 1));
    // A statistics query is answered by the group, or refused for an id no
    // group has.
    EXPECT_EQ(0, corvelQueryGroupStats("calls"));
    EXPECT_EQ(0, corvelQueryGroupStats("unknown"));
    EXPECT_EQ((std::vector<int>{kSlotStatsReportFailed}), waitForSlots("unknown", 1));
    for (int i = 0; i < 2000; ++i) {
        slots = slotsFor("calls");
        if (std::find(slots.begin(), slots.end(), kSlotStatsReport) != slots.end()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(std::find(slots.begin(), slots.end(), kSlotStatsReport), slots.end());
    // So is a health query.
    EXPECT_EQ(0, corvelQueryGroupHealth("calls"));
    EXPECT_EQ(0, corvelQueryGroupHealth("missing"));
    EXPECT_EQ((std::vector<int>{kSlotHealthReportFailed}), waitForSlots("missing", 1));
    for (int i = 0; i < 2000; ++i) {
        slots = slotsFor("calls");
        if (std::find(slots.begin(), slots.end(), kSlotHealthReport) != slots.end()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(std::find(slots.begin(), slots.end(), kSlotHealthReport), slots.end());
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, CorvelInterface::kTag, "corvelCreateGroup(-cfg-)"));
    for (const auto& line : _log.lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("5ec4e7c0ffee")) << line.text;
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
    // The group is created once the first call left its lane for the engine.
    EXPECT_EQ(std::vector<int>{kSlotCreated}, waitForSlots("first", 1));
    EXPECT_EQ(0, corvelJoinGroup("first"));
    EXPECT_EQ(CORVEL_RESULT_GENERAL_FAILURE, corvelLeaveGroup("first"));
    // A call of another lane goes through: it reaches the engine, which
    // refuses a transmission on a group not joined.
    EXPECT_EQ(0, corvelBeginGroupTx("first", 1, 0));
    EXPECT_EQ((std::vector<int>{kSlotCreated, kSlotTxFailed}), waitForSlots("first", 2));
    // The shutdown drops the waiting join: it never reaches the engine (the
    // stop deletes the group unjoined).
    corvelShutdown();
    const auto slots = slotsFor("first");
    EXPECT_EQ(slots.end(), std::find(slots.begin(), slots.end(), kSlotJoined));
}

// The interface list against iproute2's own report: every address and every
// non-zero link-layer address the kernel lists appears, with its family, and
// the text is compact JSON with sorted keys.  No library state is needed.
TEST_F(GroupCallsTest, NetworkInterfaceListMatchesTheKernelsOwnReport)
{
    CORVEL_REQUIRE_PROGRAM("ip");
    const std::string text = corvelGetNetworkInterfaceDevices();
    const nlohmann::json list = nlohmann::json::parse(text);
    ASSERT_TRUE(list.contains("list"));
    EXPECT_EQ(list.dump(), text);  // compact, keys sorted
    ASSERT_FALSE(list["list"].empty());
    for (const auto& entry : list["list"]) {
        EXPECT_EQ(9u, entry.size()) << entry.dump();
        const int family = entry["family"].get<int>();
        if (family != 2 && family != 10) {
            EXPECT_EQ("", entry["address"]) << entry.dump();
        }
        if (family != 17) {
            EXPECT_EQ("", entry["hardwareAddress"]) << entry.dump();
        }
    }
    auto has = [&](const std::string& name, int family, const std::string& key, const std::string& value) {
        for (const auto& entry : list["list"]) {
            // A scoped IPv6 address carries its zone (fe80::1%eth0); iproute2
            // prints it bare.
            const std::string text = entry[key].get<std::string>();
            if (entry["name"] == name && entry["family"] == family && text.substr(0, text.find('%')) == value) {
                return true;
            }
        }
        return false;
    };

    std::string report;
    ASSERT_EQ(0, TestSupport::runCommand("ip -j addr show", &report));
    const nlohmann::json addresses = nlohmann::json::parse(report);
    for (const auto& link : addresses) {
        const std::string name = link["ifname"];
        for (const auto& info : link["addr_info"]) {
            const int family = info["family"] == "inet" ? 2 : 10;
            EXPECT_TRUE(has(name, family, "address", info["local"].get<std::string>())) << name;
        }
        std::string mac = link.value("address", "");
        std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::toupper(c); });
        if (link.value("link_type", "") == "ether" && mac != "00:00:00:00:00:00") {
            EXPECT_TRUE(has(name, 17, "hardwareAddress", mac)) << name << " " << mac;
        }
        if (name == "lo") {
            EXPECT_TRUE(has("lo", 2, "address", "127.0.0.1"));
            EXPECT_FALSE(has("lo", 17, "hardwareAddress", "00:00:00:00:00:00"));
        }
    }

    // Both queries share the thread's result text, before and after
    // initialisation alike.
    const char* nics = corvelGetNetworkInterfaceDevices();
    EXPECT_STREQ("", corvelGetHardwareReport());
    EXPECT_STREQ("", nics);
}

} // namespace
