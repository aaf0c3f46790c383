// corvelShutdown while host threads are still calling in: device reads and
// writes, queued and paced calls, the device list, the log hook.  The
// shutdown waits for the calls already inside, later ones are refused with
// -2, and a host callback that calls back in during the shutdown is refused
// rather than waited for.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"

#include "runtime/Logger.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char* kMicrophone = R"({"direction":1,"samplingRate":8000,"channels":1,"isAdad":false})";

int32_t hostDevice(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uint64_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? 1 : 0;
}

std::atomic<uint64_t> gHookLines{0};

void countingHook(int, const char*, const char*)
{
    gHookLines.fetch_add(1, std::memory_order_relaxed);
}

class ShutdownRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-race -keyout " +
                                    _dir.file("key.pem") + " -out " + _dir.file("cert.pem") + " 2>/dev/null";
        ASSERT_EQ(0, TestSupport::runCommand(command));
        nlohmann::json value = {
            {"dataDirectory", _dir.path()},
            {"networking", {{"defaultNic", "lo"}}},
            {"timelines", {{"enabled", false}}},
            {"security",
             {{"certificate",
               {{"certificate", TestSupport::readFile(_dir.file("cert.pem"))},
                {"key", TestSupport::readFile(_dir.file("key.pem"))}}}}},
        };
        _policy = value.dump();
    }

    void TearDown() override
    {
        corvelShutdown();
        corvelSetLogHook(nullptr);
        CorvelEventCallbacks none;
        std::memset(&none, 0, sizeof(none));
        corvelRegisterEventCallbacks(&none);
    }

    TestSupport::TempDir _dir;
    std::string _policy;
};

// One host call as the hammering threads make it, with every code the
// interface may answer while the engine runs, stops or goes away.
struct HostCall
{
    const char* name;
    std::set<int> codes;
    int (*call)(int16_t device);
};

const HostCall kHostCalls[] = {
    {"corvelAudioDeviceWriteBuffer", {0, -1, -2},
     [](int16_t device) {
         int16_t samples[80] = {};
         return corvelAudioDeviceWriteBuffer(device, 1, samples, 80);
     }},
    {"corvelAudioDeviceReadBuffer", {0, -5, -2},
     [](int16_t device) {
         int16_t samples[80];
         return corvelAudioDeviceReadBuffer(device, 7, samples, 80);
     }},
    {"corvelJoinGroup", {0, -2, -4, -5}, [](int16_t) { return corvelJoinGroup("{race}"); }},
    {"corvelQueryGroupStats", {0, -2, -5}, [](int16_t) { return corvelQueryGroupStats("{race}"); }},
    {"corvelSetMissionId", {0, -2}, [](int16_t) { return corvelSetMissionId("race"); }},
    {"corvelEnableWatchdog", {0, -2}, [](int16_t) { return corvelEnableWatchdog(1); }},
    {"corvelLogMsg", {0, -2}, [](int16_t) { return corvelLogMsg(3, "race", "a host line"); }},
    {"corvelGetAudioDevices", {0},
     [](int16_t) {
         corvelGetAudioDevices();
         return 0;
     }},
};

// Many rounds of: start, hammer from several threads, shut down in the
// middle of it, and keep calling after.  Without a guard the calls land in
// a deleted engine or executor, which AddressSanitizer reports.  The threads
// call as fast as they can: the calls queued ahead of the stop, however
// many, must not hold it up.  The device
// path alone first (the host's 10 ms pump), then every kind of call with a
// thread that logs through the hook.
TEST_F(ShutdownRaceTest, HostThreadsCallingThroughTheShutdownAreWaitedForOrRefused)
{
    struct Mix
    {
        const char* name;
        std::vector<size_t> calls;  // indices into kHostCalls, one thread each
        bool logThread;
    };
    const Mix mixes[] = {
        {"device reads, writes and the device list", {0, 0, 1, 1, 7, 7}, false},
        {"every kind of call", {0, 1, 2, 3, 4, 5, 6, 7}, true},
    };
    constexpr int kRounds = 8;
    // Calls each thread makes before the shutdown begins, and after it ended.
    constexpr uint64_t kCallsBefore = 5;
    constexpr uint64_t kCallsAfter = 20;
    ASSERT_EQ(0, corvelSetLogHook(&countingHook));
    for (const Mix& mix : mixes) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(mix.name) + ", round " + std::to_string(round));
            ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
            ASSERT_EQ(0, corvelStart());
            const int device = corvelAudioDeviceRegister(kMicrophone, &hostDevice);
            ASSERT_GE(device, 1);

            const size_t threadCount = mix.calls.size() + (mix.logThread ? 1 : 0);
            std::atomic<bool> shutDown{false};
            std::atomic<size_t> ready{0};
            std::mutex lock;
            std::vector<std::string> unexpected;
            std::vector<int> lastCodes(mix.calls.size(), 1);
            std::vector<std::thread> threads;
            for (size_t t = 0; t < threadCount; ++t) {
                threads.emplace_back([&, t] {
                    uint64_t made = 0;
                    uint64_t after = 0;
                    while (after < kCallsAfter) {
                        if (shutDown.load(std::memory_order_acquire)) {
                            ++after;
                        }
                        if (t == mix.calls.size()) {
                            // A thread of the host's own that logs through the
                            // process logger, whose hook feeds the notification queue.
                            LOGI("race", "host thread line %lu", static_cast<unsigned long>(made));
                        } else {
                            const HostCall& host = kHostCalls[mix.calls[t]];
                            const int code = host.call(static_cast<int16_t>(device));
                            lastCodes[t] = code;
                            if (host.codes.count(code) == 0) {
                                std::lock_guard<std::mutex> hold(lock);
                                unexpected.push_back(std::string(host.name) + " gave " + std::to_string(code));
                            }
                        }
                        if (++made == kCallsBefore) {
                            ready.fetch_add(1, std::memory_order_acq_rel);
                        }
                    }
                });
            }
            while (ready.load(std::memory_order_acquire) < threadCount) {
                std::this_thread::yield();
            }
            EXPECT_EQ(0, corvelShutdown());
            shutDown.store(true, std::memory_order_release);
            for (std::thread& thread : threads) {
                thread.join();
            }
            EXPECT_TRUE(unexpected.empty()) << unexpected.front();
            // Every call made after the shutdown returned is refused.
            for (size_t t = 0; t < mix.calls.size(); ++t) {
                const HostCall& host = kHostCalls[mix.calls[t]];
                if (host.codes.count(-2) != 0) {
                    EXPECT_EQ(-2, lastCodes[t]) << host.name;
                }
            }
        }
    }
    // The logging thread reached the hook, unless a test before this one in
    // the same process put a logger of its own in the interface's place.
    if (dynamic_cast<ConsoleLogger*>(processLogger()) != nullptr) {
        EXPECT_GT(gHookLines.load(), 0u);
    }
}

// The host's callback runs on the notification thread and calls back in
// while another thread shuts the engine down.  The shutdown waits for that
// thread's delivery to finish, so a call that waited for the shutdown would
// hang both; each is refused at once instead.
struct Reentry
{
    std::promise<void> inCallback;
    std::atomic<int16_t> device{0};
    std::atomic<bool> refused{false};
    std::vector<std::pair<std::string, int>> codes;
};
Reentry* gReentry = nullptr;

void reenteringOnEngineStarted(const char*)
{
    Reentry& r = *gReentry;
    r.inCallback.set_value();
    // Poll until the shutdown has closed the interface (a generous bound: a
    // hung shutdown fails the test below rather than here).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int16_t samples[80] = {};
    while (std::chrono::steady_clock::now() < deadline) {
        if (corvelAudioDeviceWriteBuffer(r.device.load(), 1, samples, 80) == CORVEL_RESULT_NOT_INITIALIZED) {
            r.refused.store(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int16_t buffer[80];
    r.codes = {
        {"corvelAudioDeviceReadBuffer", corvelAudioDeviceReadBuffer(r.device.load(), 1, buffer, 80)},
        {"corvelAudioDeviceRegister", corvelAudioDeviceRegister(kMicrophone, &hostDevice)},
        {"corvelJoinGroup", corvelJoinGroup("{reentry}")},
        {"corvelCreateGroup", corvelCreateGroup("{}")},
        {"corvelSetMissionId", corvelSetMissionId("m")},
        {"corvelStart", corvelStart()},
        {"corvelStop", corvelStop()},
        {"corvelShutdown", corvelShutdown()},
        {"corvelGetAudioDevices", std::strlen(corvelGetAudioDevices()) == 0 ? -2 : 0},
        {"corvelGenerateMission", std::strlen(corvelGenerateMission("k", 1, "h", "n")) == 0 ? -2 : 0},
        {"corvelInitialize", corvelInitialize("{}", "{}", nullptr)},
    };
}

TEST_F(ShutdownRaceTest, CallbackCallingBackInDuringTheShutdownIsRefusedAndTheShutdownEnds)
{
    Reentry reentry;
    gReentry = &reentry;
    CorvelEventCallbacks table;
    std::memset(&table, 0, sizeof(table));
    table.onEngineStarted = &reenteringOnEngineStarted;
    ASSERT_EQ(0, corvelRegisterEventCallbacks(&table));
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    const int device = corvelAudioDeviceRegister(kMicrophone, &hostDevice);
    ASSERT_GE(device, 1);
    reentry.device.store(static_cast<int16_t>(device));
    ASSERT_EQ(0, corvelStart());
    reentry.inCallback.get_future().wait();

    auto shutdown = std::async(std::launch::async, [] { return corvelShutdown(); });
    ASSERT_EQ(std::future_status::ready, shutdown.wait_for(std::chrono::seconds(120)))
        << "corvelShutdown hung behind a callback that called back in";
    EXPECT_EQ(0, shutdown.get());
    gReentry = nullptr;

    EXPECT_TRUE(reentry.refused.load());
    const std::vector<std::pair<std::string, int>> expected = {
        {"corvelAudioDeviceReadBuffer", -2}, {"corvelAudioDeviceRegister", -2}, {"corvelJoinGroup", -2},
        {"corvelCreateGroup", -2},           {"corvelSetMissionId", -2},
        {"corvelStart", -2},                 {"corvelStop", -2},                {"corvelShutdown", -2},
        {"corvelGetAudioDevices", -2},       {"corvelGenerateMission", -2},     {"corvelInitialize", -3},
    };
    EXPECT_EQ(expected, reentry.codes);
    // After the shutdown the library is ready for the next host.
    EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, corvelJoinGroup("{after}"));
    ASSERT_EQ(0, corvelInitialize(_policy.c_str(), "{}", nullptr));
    EXPECT_EQ(0, corvelShutdown());
}

} // namespace
