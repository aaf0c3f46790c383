// One group flooded by an independent RTP peer while the daemon translates
// between two others, end to end with the real daemon, engine and back-end
// simulator: a new SSRC on every datagram at 3000/s, then three interleaved
// SSRCs at 1000/s each, into group C, while talk spurts are translated from
// group A into group B.  tests/service/flood_isolation_trial.py drives it in
// a network namespace of its own and reads group B's speech from the
// daemon's packets; this test judges what it heard and the daemon's memory
// after the flood.  The trial's own default is a 60 s flood; here it is
// shorter, both phases still flooded.

#include "tests/service/DaemonTrialChecks.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace
{

using Json = nlohmann::json;

constexpr int kFloodSeconds = 24;
// Housekeeping runs every second; a few passes after the flood give the
// pools' surplus and the free heap back.
constexpr int kSettleSeconds = 6;
constexpr int64_t kNewSsrcRate = 3000;
constexpr int64_t kInterleavedRate = 3000;  // three SSRCs at 1000/s

// AddressSanitizer's allocator keeps freed memory in quarantine and caches of
// its own and hands it back to the system on its own schedule: there the
// figure is held loosely, to catch memory the flood leaves held in the
// daemon's own pools and queues (72,000 datagrams); how much the allocator
// itself keeps differs between the runtimes of gcc and clang (clang's kept
// all it took, 16% of the daemon).  With the system's allocator it is held
// to 10%.  ThreadSanitizer's allocator and shadow memory grow with every
// address the flood touched and give nothing back, so there resident memory
// says nothing about the daemon and is not held at all.
#if defined(__SANITIZE_THREAD__)
#define CORVEL_FLOOD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVEL_FLOOD_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVEL_FLOOD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEL_FLOOD_ASAN 1
#endif
#endif
#if defined(CORVEL_FLOOD_TSAN)
constexpr bool kResidentGrowthHeld = false;
#else
constexpr bool kResidentGrowthHeld = true;
#endif
#if defined(CORVEL_FLOOD_ASAN)
constexpr double kResidentGrowthLimit = 1.25;
#else
constexpr double kResidentGrowthLimit = 1.10;
#endif

TEST(FloodIsolation, TheTranslatedSpurtIsWholeWhileAnotherGroupIsFlooded)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const int status = ServiceTest::runDaemonTrial("flood_isolation_trial.py",
                                                   "--flood-seconds " + std::to_string(kFloodSeconds) +
                                                       " --settle-seconds " + std::to_string(kSettleSeconds),
                                                   run, output);
    const std::string daemonLog = TestSupport::readFile(run + "/daemon.log");
    // A clean stop exits 0; a leak found at exit does not.
    ASSERT_EQ(status, 0) << output << daemonLog.substr(0, 20000);
    const Json result = Json::parse(TestSupport::readFile(run + "/flood-isolation.json"));
    SCOPED_TRACE(output);

    // The flood ran both phases at nearly their rates (the sender may fall
    // behind a little on a loaded machine, never skip a phase).
    const Json& sent = result["floodDatagrams"];
    const int64_t half = kFloodSeconds / 2;
    EXPECT_GE(sent["newSsrc"].get<int64_t>(), kNewSsrcRate * half * 8 / 10) << sent.dump();
    EXPECT_GE(sent["interleaved"].get<int64_t>(), kInterleavedRate * half * 8 / 10) << sent.dump();

    // Group B heard the warm-up spurt and each spurt played during the flood,
    // in order, once, and whole.
    ASSERT_NO_FATAL_FAILURE(ServiceTest::expectTonesHeardWholeInOrder(result, result["tonesHz"].size()));

    // Group B's transmit side dropped none of the translated speech.
    const Json& report = result["status"];
    for (const Json& session : report["sessions"]) {
        for (const Json& group : session["groups"]) {
            if (group["id"] == "{demo-group-b}") {
                EXPECT_EQ(group["txSamples"]["discarded"].get<uint64_t>(), 0u) << group.dump();
            }
        }
    }

    const Json& memory = result["residentMemory"];
    ASSERT_TRUE(memory.contains("beforeFloodKiB") && memory.contains("afterSettleKiB")) << memory.dump();
    // Memory the flood took is handed back within housekeeping passes.
    if (kResidentGrowthHeld) {
        EXPECT_LE(memory["afterSettleKiB"].get<double>(), kResidentGrowthLimit * memory["beforeFloodKiB"].get<double>())
            << memory.dump();
    }
}

} // namespace
