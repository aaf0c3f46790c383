// How much a back end that stops reading can hold up, and how often a back
// end that is away is logged: the kernel takes a second or two of speech, the rest
// is dropped and counted, the stalled heartbeat still ends the connection,
// and send failures on the caller's thread are logged once and then counted.

#include "runtime/RateLimitedLog.hpp"
#include "tests/service/ProxyTestSupport.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using ProxyTest::description;
using ProxyTest::line;
using ProxyTest::pattern;
using ProxyTest::waitUntil;

namespace
{

TEST(RateLimitedLog, FirstFailureAtOnceThenACountAtMostOncePerInterval)
{
    RateLimitedLog limiter(60000);
    uint64_t suppressed = 99;
    const struct
    {
        int64_t nowMs;
        bool logged;
        uint64_t suppressed;  // when logged
    } steps[] = {
        {0, true, 0}, {100, false, 0}, {59999, false, 0}, {60000, true, 2}, {60001, false, 0}, {130000, true, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.nowMs);
        EXPECT_EQ(step.logged, limiter.failure(step.nowMs, suppressed));
        if (step.logged) {
            EXPECT_EQ(step.suppressed, suppressed);
        }
    }
    // A success ends the run: the next failure is logged at once.
    EXPECT_EQ(0u, limiter.success());
    EXPECT_TRUE(limiter.failure(130001, suppressed));
    EXPECT_FALSE(limiter.failure(130002, suppressed));
    EXPECT_EQ(1u, limiter.success());
}

// Burst marks refused while the back end is away are kept for the next
// connection: a warning per episode, not an error, and never one per tick.
// Speech dropped outside a burst is lost: its own error, once per episode.
TEST(ProxyClientFailureLog, AnUnreachableBackEndIsLoggedOnceNotEveryTick)
{
    CapturingLogger log;
    const ProxyTest::RefusingPort down;
    ASSERT_NE(down.port(), 0);
    LinguisticsProxyClient client("127.0.0.1", down.port(), description(), nullptr, 0, nullptr, 0);
    client.start();
    const std::vector<uint8_t> slice = pattern(8000);
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(client.sendStartOfBurstNotification());
        client.sendPcm(slice.data(), slice.size());
        EXPECT_FALSE(client.sendEndOfBurstNotification());
        client.sendPcm(slice.data(), slice.size());
    }
    client.stop();
    const auto failuresAt = [&](ILogger::Level level) {
        size_t failures = 0;
        for (const std::string& text : log.texts(level, "liPrxClient")) {
            failures += text.find("TCP send failure") != std::string::npos ? 1 : 0;
        }
        return failures;
    };
    EXPECT_EQ(1u, failuresAt(ILogger::Level::warning));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "liPrxClient",
                            line(client, "sendStartOfBurstNotification TCP send failure")));
    EXPECT_EQ(1u, failuresAt(ILogger::Level::error));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "liPrxClient", line(client, "_internal_sendPcm TCP send failure")));
}

// A listener that never accepts, with a small receive buffer: the connection
// is made by the kernel and then nothing is ever read.
class SilentBackEnd
{
public:
    SilentBackEnd() : _fd(ServiceTest::loopbackListener(port, 4096)) {}
    ~SilentBackEnd() { ::close(_fd); }
    int port = 0;

private:
    int _fd;
};

TEST(ProxyClientKernelBacklog, ABackEndThatStopsReadingHoldsAboutTwoSecondsOfSpeech)
{
    CapturingLogger log;
    SilentBackEnd backEnd;
    LinguisticsProxyClient::Settings settings;
    settings.writeStallLimitMs = 3000;
    // Shorter than the stall limit: a back end that stops reading still
    // acknowledges what its kernel took and the probes of its closed
    // window, and must not pass for a dead path.
    settings.deadPathLimitMs = 1000;
    LinguisticsProxyClient client("127.0.0.1", backEnd.port, description(), nullptr, 0, nullptr, 0, settings);
    client.start();
    ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }));

    // 30 s of speech in 500 ms hand-overs.
    const std::vector<uint8_t> slice = pattern(8000);
    for (int i = 0; i < 60; ++i) {
        client.sendPcm(slice.data(), slice.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Queued speech waits until the stall limit gives the connection up.
    ASSERT_TRUE(waitUntil([&] { return client.getStatistics().queuedPcmBytes == 0; }, 30000));
    // The connection is made again after the queue is given up, on the
    // client's own thread: wait for it rather than read the figures first.
    waitUntil([&] { return client.getStatistics().pipelinesCreated >= 2; }, 30000);
    const LinguisticsProxyClient::Statistics stats = client.getStatistics();
    // Taken by the kernel: its unsent limit (about a second of speech) and
    // what the silent peer's small receive buffer took before its window
    // closed.  A buffer of the kernel's own size would have taken all 30 s.
    EXPECT_LE(stats.pcmBytesSent, 64u * 1024);
    EXPECT_GE(stats.pcmBytesSent, 8000u);  // at least one hand-over went out
    EXPECT_EQ(60u * 8000, stats.pcmBytesSent + stats.pcmBytesDropped);
    EXPECT_GE(ServiceTest::linesContaining(log, ILogger::Level::warning, "liPrxClient", "dropping PCM").size(), 1u);
    // The full buffer held up a heartbeat: the connection was given up and
    // made again.
    EXPECT_GE(stats.pipelinesCreated, 2u);
    EXPECT_GE(log.count(ILogger::Level::error, "liPrxClient", line(client, "sendHeartbeat TCP send failure")), 1u);
    EXPECT_GE(ServiceTest::linesContaining(log, ILogger::Level::error, "liPrxClient", "the back end is not reading").size(),
              1u);
    EXPECT_TRUE(ServiceTest::linesContaining(log, ILogger::Level::error, "liPrxClient", "the path to the back end is dead")
                    .empty());
    client.stop();
}

} // namespace
