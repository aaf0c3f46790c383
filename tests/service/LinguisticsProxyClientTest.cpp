// LinguisticsProxyClient against the back-end simulator (tools/linguistics-sim,
// python3, written apart from this code): what the simulator received, in
// what order and when, and what the client delivered from its answers.
#include "runtime/StartThread.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/service/ProxyTestSupport.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace ProxyTest;

namespace
{

class ProxyAgainstSimulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestSupport::haveProgram("python3")) {
            GTEST_SKIP() << "'python3' is not installed; run scripts/setup";
        }
    }

    // Starts the simulator in mode; fails the test when it does not come up.
    void startSimulator(const std::string& mode = "normal", int port = 0, const std::vector<std::string>& extra = {})
    {
        // A log file per simulator, so one started later never reads an
        // earlier one's events.
        const std::string events = folder.file("events-" + std::to_string(++simulators) + ".jsonl");
        sim = std::make_unique<LinguisticsSimulator>(LinguisticsSimulator::scriptIn(TestSupport::sourceDir()), events,
                                                     mode, port, extra);
        ASSERT_TRUE(sim->started()) << "the simulator did not start";
    }

    void startClient(const std::string& pipelineDescription = description(),
                     const LinguisticsProxyClient::Settings& settings = LinguisticsProxyClient::Settings())
    {
        client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", sim->port(), pipelineDescription,
                                                          &Deliveries::onPcm, deliveries.context(),
                                                          &Deliveries::onJson, deliveries.context(), settings);
        client->start();
    }

    // Waits until connection conn has its pipeline and the client accepts frames.
    Events waitForPipeline(int conn = 1)
    {
        Events events = sim->waitFor([&](const Events& e) { return !select(e, "pipeline", conn).empty(); });
        EXPECT_FALSE(select(events, "pipeline", conn).empty()) << "no pipeline on connection " << conn;
        EXPECT_TRUE(waitUntil([&] { return client->isConnected(); }));
        return events;
    }

    void sendPcm(const std::vector<uint8_t>& bytes) { EXPECT_TRUE(client->sendPcm(bytes.data(), bytes.size())); }

    void TearDown() override
    {
        // The client first, so its farewell reaches a simulator that still runs.
        client.reset();
        sim.reset();
    }

    CapturingLogger log;
    TestSupport::TempDir folder;
    Deliveries deliveries;
    std::unique_ptr<LinguisticsSimulator> sim;
    std::unique_ptr<LinguisticsProxyClient> client;
    int simulators = 0;
};

} // namespace

TEST_F(ProxyAgainstSimulator, PipelineComesFirstAndHeartbeatsFollowEverySecond)
{
    startSimulator();
    startClient();
    const Events events = sim->waitFor([](const Events& e) { return select(e, "heartbeat", 1).size() >= 4; });

    EXPECT_EQ(firstOp(events, 1), 1) << "OP_CREATE_PIPELINE must be the first frame";
    const Events pipeline = select(events, "pipeline", 1);
    ASSERT_EQ(pipeline.size(), 1u);
    EXPECT_EQ(pipeline[0]["pipelineId"], "p-g1");
    EXPECT_TRUE(pipeline[0]["canonical"].get<bool>());
    EXPECT_EQ(pipeline[0]["description"].dump(), description());

    const Events beats = select(events, "heartbeat", 1);
    ASSERT_GE(beats.size(), 4u);
    // The first one right after the pipeline (within a few wait slices; the
    // bound is loose because the machine is shared), then one per second:
    // never early, whatever the load.
    EXPECT_LT(beats[0]["sincePipelineMs"].get<double>(), 500.0);
    for (size_t i = 1; i < beats.size(); ++i) {
        EXPECT_GE(beats[i]["intervalMs"].get<double>(), 900.0) << "heartbeat " << i + 1;
    }
    EXPECT_TRUE(protocolErrors(events).empty()) << protocolErrors(events).front();
    // The back end's heartbeats are read and logged.
    EXPECT_TRUE(waitUntil([&] { return log.count(ILogger::Level::debug, "liPrxClient",
                                                 line(*client, "handle_OP_HEARTBEAT")) >= 1; }));
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, "connected to '127.0.0.1':") +
                                                                  std::to_string(sim->port())),
              1u);
}

// An idle connection sleeps until something is due: a few wake-ups per
// heartbeat (the heartbeat, the back end's answer), not one per wait slice.
TEST_F(ProxyAgainstSimulator, AnIdleConnectionWakesPerHeartbeatNotPerSlice)
{
    startSimulator();
    startClient();
    sim->waitFor([](const Events& e) { return select(e, "heartbeat", 1).size() >= 2; });
    const uint64_t before = client->getStatistics().readerWakeUps;
    const Events events = sim->waitFor([](const Events& e) { return select(e, "heartbeat", 1).size() >= 5; });
    const uint64_t wakeUps = client->getStatistics().readerWakeUps - before;
    // Three heartbeat intervals: at 10 ms slices that would be 300 wake-ups.
    EXPECT_GE(select(events, "heartbeat", 1).size(), 5u);
    EXPECT_LE(wakeUps, 3u * 8u);
    EXPECT_TRUE(protocolErrors(events).empty()) << protocolErrors(events).front();
}

TEST_F(ProxyAgainstSimulator, PcmIsGatheredThenCutIntoFramesOfAtMost32768Bytes)
{
    startSimulator();
    startClient();
    waitForPipeline();

    const std::vector<uint8_t> a = pattern(1000, 1);
    const std::vector<uint8_t> b = pattern(1000, 2);
    const std::vector<uint8_t> c = pattern(70000, 3);
    ASSERT_TRUE(client->sendStartOfBurstNotification());
    sendPcm(a);  // below 1600 bytes: gathered, nothing sent
    sendPcm(b);  // 2000 gathered: one frame
    sendPcm(c);  // 70000: three frames
    ASSERT_TRUE(client->sendEndOfBurstNotification());

    const Events events = sim->waitFor([](const Events& e) { return !select(e, "burst-end", 1).empty(); });
    std::vector<int> sizes;
    for (const nlohmann::json& pcm : select(events, "pcm", 1)) {
        sizes.push_back(pcm["bytes"].get<int>());
        EXPECT_EQ(pcm["pipelineId"], "p-g1");
        EXPECT_EQ(pcm["burst"], 1);
    }
    EXPECT_EQ(sizes, (std::vector<int>{2000, 32768, 32768, 4464}));
    const Events end = select(events, "burst-end", 1);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["pcmBytes"], 72000);
    EXPECT_TRUE(protocolErrors(events).empty()) << protocolErrors(events).front();

    // What went out is what came back: the simulator echoes the burst to
    // both targets, each with its language and its index.
    ASSERT_TRUE(waitUntil([&] {
        auto speech = deliveries.speechByTarget();
        return speech[5].size() == 72000 && speech[7].size() == 72000;
    }));
    std::vector<uint8_t> sent = a;
    sent.insert(sent.end(), b.begin(), b.end());
    sent.insert(sent.end(), c.begin(), c.end());
    auto speech = deliveries.speechByTarget();
    EXPECT_EQ(speech[5], sent);
    EXPECT_EQ(speech[7], sent);
    std::lock_guard<std::mutex> hold(deliveries.mutex);
    for (const Deliveries::Pcm& one : deliveries.pcm) {
        EXPECT_EQ(one.language, one.targetIndex == 5 ? "fr" : "de");
        EXPECT_EQ(one.thread, "liPrxClQ");  // consumers run on the client's queue
    }
}

// The id in front of the speech is the one the description gives, "******"
// for a description without "id" and nothing at all for one that is not
// JSON; the simulator derives its own and compares.
TEST_F(ProxyAgainstSimulator, PcmCarriesThePipelineIdAndANul)
{
    struct Row
    {
        std::string description;
        std::string id;
    };
    const Row rows[] = {
        {description("grp"), "p-grp"},
        {R"({"type":0})", "******"},
        {"not json", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        startSimulator();
        startClient(row.description);
        waitForPipeline();
        EXPECT_EQ(client->pipelineId(), row.id);
        ASSERT_TRUE(client->sendStartOfBurstNotification());
        sendPcm(pattern(1600));
        const Events events = sim->waitFor([](const Events& e) { return !select(e, "pcm", 1).empty(); });
        const Events pcm = select(events, "pcm", 1);
        ASSERT_EQ(pcm.size(), 1u);
        EXPECT_EQ(pcm[0]["pipelineId"], row.id);
        EXPECT_EQ(pcm[0]["bytes"], 1600);
        for (const std::string& error : protocolErrors(events)) {
            EXPECT_EQ(error.find("pcm-"), std::string::npos) << error;
        }
        client.reset();
        sim.reset();
    }
}

// Burst marks and speech leave in the order asked for, and the speech
// gathered below the frame threshold goes out ahead of the burst's end
// instead of leaking into the next burst.
TEST_F(ProxyAgainstSimulator, EveryBurstCarriesExactlyItsOwnSpeech)
{
    startSimulator();
    startClient();
    waitForPipeline();

    // Per burst: the slices handed over, as the pump does every 500 ms.
    const std::vector<std::vector<size_t>> bursts = {
        {1000},               // never reaches 1600 bytes
        {8000, 1000},         // a remainder after a full slice
        {8000, 8000, 8000},
        {1598},
        {2},
        {1001},               // an odd last byte cannot be sent as a sample
        {40000, 500, 500, 500},
    };
    std::vector<int> expected;
    uint8_t seed = 0;
    for (int round = 0; round < 3; ++round) {
        for (const std::vector<size_t>& slices : bursts) {
            ASSERT_TRUE(client->sendStartOfBurstNotification());
            size_t total = 0;
            for (size_t slice : slices) {
                sendPcm(pattern(slice, ++seed));
                total += slice;
            }
            ASSERT_TRUE(client->sendEndOfBurstNotification());
            expected.push_back(static_cast<int>(total & ~size_t{1}));
        }
    }

    const Events events = sim->waitFor(
        [&](const Events& e) { return select(e, "burst-end", 1).size() == expected.size(); });
    std::vector<int> got;
    for (const nlohmann::json& end : select(events, "burst-end", 1)) {
        EXPECT_TRUE(end["inBurst"].get<bool>());
        got.push_back(end["pcmBytes"].get<int>());
    }
    EXPECT_EQ(got, expected);
    for (const nlohmann::json& pcm : select(events, "pcm", 1)) {
        EXPECT_FALSE(pcm["burst"].is_null()) << "speech outside a burst: " << pcm.dump();
    }
    EXPECT_TRUE(protocolErrors(events).empty()) << protocolErrors(events).front();
    // The lone odd bytes are counted, not silently lost.
    EXPECT_EQ(client->getStatistics().pcmBytesDropped, 3u);
}

TEST_F(ProxyAgainstSimulator, TextGoesOutAndTranslatedTextComesBackPerTarget)
{
    startSimulator();
    startClient();
    waitForPipeline();

    ASSERT_TRUE(client->sendText("abc"));
    // A text longer than one frame carries, made of two-byte characters: cut
    // between characters, so the back end still receives valid UTF-8.
    std::string longText;
    for (int i = 0; i < 40000; ++i) {
        longText += "\xC3\xA9";
    }
    ASSERT_TRUE(client->sendText(longText.c_str()));
    EXPECT_FALSE(client->sendText(""));
    EXPECT_FALSE(client->sendText(nullptr));

    const Events events = sim->waitFor([](const Events& e) { return select(e, "text", 1).size() == 2; });
    const Events texts = select(events, "text", 1);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["text"], "abc");
    EXPECT_EQ(texts[0]["bytes"], 3);
    EXPECT_EQ(texts[1]["bytes"], 65534);
    EXPECT_EQ(texts[1]["text"].get<std::string>(), longText.substr(0, 65534));
    EXPECT_TRUE(protocolErrors(events).empty()) << protocolErrors(events).front();
    EXPECT_EQ(log.count(ILogger::Level::warning, "liPrxClient",
                        line(*client, "sendText: text of 80000 bytes cut to 65534 to fit one frame")),
              1u);

    // "abc" comes back translated for both targets; the long text's answer
    // does not fit one frame, so the simulator skips it.
    ASSERT_TRUE(waitUntil([&] { return deliveries.jsonCount() >= 2; }));
    std::lock_guard<std::mutex> hold(deliveries.mutex);
    ASSERT_EQ(deliveries.json.size(), 2u);
    EXPECT_EQ(deliveries.json[0].targetIndex, 5);
    EXPECT_EQ(deliveries.json[0].language, "fr");
    EXPECT_EQ(deliveries.json[0].json, R"({"language":"fr","source":"en","text":"abc"})");
    EXPECT_EQ(deliveries.json[1].targetIndex, 7);
    EXPECT_EQ(deliveries.json[1].language, "de");
    EXPECT_EQ(deliveries.json[1].json, R"({"language":"de","source":"en","text":"abc"})");
}

// Replies in frames of odd length: every byte reaches the consumer, in
// order, the odd ones included; carrying the odd byte is the consumer's job.
TEST_F(ProxyAgainstSimulator, OddLengthReplyPcmIsDeliveredWhole)
{
    startSimulator("odd-pcm");
    startClient();
    waitForPipeline();

    const std::vector<uint8_t> sent = pattern(8000, 9);
    ASSERT_TRUE(client->sendStartOfBurstNotification());
    sendPcm(sent);
    ASSERT_TRUE(client->sendEndOfBurstNotification());

    ASSERT_TRUE(waitUntil([&] {
        auto speech = deliveries.speechByTarget();
        return speech[5].size() == sent.size() && speech[7].size() == sent.size();
    }));
    auto speech = deliveries.speechByTarget();
    EXPECT_EQ(speech[5], sent);
    EXPECT_EQ(speech[7], sent);
    size_t odd = 0;
    std::lock_guard<std::mutex> hold(deliveries.mutex);
    for (const Deliveries::Pcm& one : deliveries.pcm) {
        odd += one.bytes.size() % 2;
    }
    EXPECT_GT(odd, 0u);
}

// An index that names no target is the consumer's to judge: the client
// delivers it as the back end gave it.
TEST_F(ProxyAgainstSimulator, RepliesForAnUnknownTargetAreDeliveredAsAddressed)
{
    startSimulator("bad-target");
    startClient();
    waitForPipeline();
    ASSERT_TRUE(client->sendText("hello"));
    ASSERT_TRUE(waitUntil([&] { return deliveries.jsonCount() == 1; }));
    std::lock_guard<std::mutex> hold(deliveries.mutex);
    EXPECT_EQ(deliveries.json[0].targetIndex, 65535);
    EXPECT_EQ(deliveries.json[0].language, "fr");
}

// Faults that end the connection: the client pauses 500 ms, tries
// OP_DESTROY_PIPELINE, closes and reconnects with OP_CREATE_PIPELINE first.
TEST_F(ProxyAgainstSimulator, ReconnectsAfterAFrameCutShortOrAWrongVersion)
{
    struct Row
    {
        std::string mode;
        std::string standardOutput;
    };
    const Row rows[] = {
        {"close-mid-frame", ""},
        {"wrong-version", "invalid header version 2\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        log.clear();
        startSimulator(row.mode);
        ::testing::internal::CaptureStdout();
        startClient();
        const Events events = sim->waitFor([](const Events& e) { return !select(e, "pipeline", 2).empty(); });
        client->stop();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(row.standardOutput), std::string::npos) << printed;

        // Connection 1: the pipeline, then (after the fault) its destruction,
        // no sooner than 500 ms after the fault was sent.
        Events faults;
        for (const nlohmann::json& sent : select(events, "sent", 1)) {
            if (sent.value("kind", "") == "fault") {
                faults.push_back(sent);
            }
        }
        const Events destroyed = select(events, "destroy", 1);
        ASSERT_EQ(faults.size(), 1u);
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_TRUE(destroyed[0]["matches"].get<bool>());
        EXPECT_GE(destroyed[0]["tMs"].get<double>() - faults[0]["tMs"].get<double>(), 495.0);
        EXPECT_EQ(firstOp(events, 1), 1);
        EXPECT_EQ(lastOp(events, 1), 2);
        // Connection 2 starts over with the same description.
        EXPECT_EQ(firstOp(events, 2), 1);
        EXPECT_EQ(select(events, "pipeline", 2)[0]["description"].dump(), description());
        EXPECT_GE(log.count(ILogger::Level::debug, "liPrxClient",
                            line(*client, "readSocketMessage failed ... pausing")),
                  1u);
        // The cut frame was never delivered.
        EXPECT_EQ(deliveries.speechByTarget().size(), 0u);
        client.reset();
        sim.reset();
    }
}

// Faults inside one frame: the frame is skipped or reported, the stream stays
// framed and the connection stays up.
TEST_F(ProxyAgainstSimulator, OddFramesFromTheBackEndKeepTheConnection)
{
    struct Row
    {
        std::string mode;
        std::string error;  // logged at error level, or empty
    };
    const Row rows[] = {
        {"unsupported-op", "unsupported op code 8"},
        {"heartbeat-payload", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        log.clear();
        startSimulator(row.mode);
        startClient();
        waitForPipeline();
        // The next frame after the odd one is read correctly: text comes back.
        ASSERT_TRUE(client->sendText("still framed"));
        ASSERT_TRUE(waitUntil([&] { return deliveries.jsonCount() == 2; }));
        const Events events = sim->waitFor([](const Events& e) { return select(e, "heartbeat", 1).size() >= 2; });
        EXPECT_TRUE(select(events, "connection-opened", 2).empty());
        EXPECT_TRUE(select(events, "destroy").empty());
        const std::vector<std::string> errors = log.texts(ILogger::Level::error, "liPrxClient");
        if (row.error.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], line(*client, row.error));
        }
        client.reset();
        sim.reset();
        std::lock_guard<std::mutex> hold(deliveries.mutex);
        deliveries.json.clear();
    }
}

// A back end that stops reading: the caller's queue (a stand-in for the
// server's main queue, with the watchdog the server runs) keeps ticking, PCM
// beyond the backlog is dropped and counted, and once a heartbeat has waited
// for the stall limit the client gives the connection up and starts over.
// A sendPcm that blocked would trip the watchdog and abort the run.
TEST_F(ProxyAgainstSimulator, ABackEndThatStopsReadingNeverBlocksTheCaller)
{
    startSimulator("stop-reading");
    LinguisticsProxyClient::Settings settings;
    settings.writeStallLimitMs = 2000;
    startClient(description(), settings);
    waitForPipeline();

    TaskExecutor mainQueue("quendSrvMainQ");
    mainQueue.start(0);
    TaskExecutor::WatchdogSettings watchdog;
    watchdog.intervalMs = 4000;
    watchdog.hangDetectionMs = 2000;
    watchdog.abortOnHang = true;
    mainQueue.startWatchdog(watchdog);

    // Hand-overs of 500 ms of speech, many times faster than the pump makes
    // them, until the stalled connection has been given up and a new one
    // carries the pipeline again.
    const std::vector<uint8_t> slice = pattern(8000);
    std::atomic<uint64_t> ticks{0};
    ASSERT_TRUE(client->sendStartOfBurstNotification());
    uint64_t submitted = 0;
    Events events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (select(events, "pipeline", 2).empty() && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 50; ++i) {
            mainQueue.submit("tick", [&] {
                client->sendPcm(slice.data(), slice.size());
                ticks.fetch_add(1);
            });
            ++submitted;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        events = sim->events();
    }
    ASSERT_TRUE(waitUntil([&] { return ticks.load() == submitted; }));
    mainQueue.stop();

    EXPECT_EQ(firstOp(events, 2), 1) << "no new connection with its pipeline first";
    EXPECT_EQ(log.count(ILogger::Level::error, "liPrxClient", line(*client, "sendHeartbeat TCP send failure")), 1u);
    EXPECT_EQ(log.count(ILogger::Level::error, "liPrxClient", line(*client, "sendHeartbeat failed ... pausing")),
              1u);

    const LinguisticsProxyClient::Statistics stats = client->getStatistics();
    EXPECT_GT(stats.pcmBytesDropped, 0u);
    EXPECT_LE(stats.queuedPcmBytes, settings.pcmBacklogBytes);
    // Every byte handed over is accounted for: on the wire, waiting, or dropped.
    EXPECT_EQ(stats.pcmBytesSent + stats.queuedPcmBytes + stats.pcmBytesDropped, submitted * slice.size());
    // Dropped where it waits: in the send queue, or before it would wait
    // in the kernel beyond about 2 s of speech.
    EXPECT_GE(ServiceTest::linesContaining(log, ILogger::Level::warning, "liPrxClient", "dropping PCM").size(), 1u);
}

TEST_F(ProxyAgainstSimulator, WithTheBackEndDownItRetriesEvery500MsAndRefusesBurstMarks)
{
    RefusingPort down;
    const int port = down.port();
    ASSERT_NE(port, 0);
    client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", port, description(), &Deliveries::onPcm,
                                                      deliveries.context(), &Deliveries::onJson,
                                                      deliveries.context());
    const auto started = std::chrono::steady_clock::now();
    client->start();
    const std::string refused = line(*client, "connect('127.0.0.1':" + std::to_string(port) + ") failed ... pausing");
    ASSERT_TRUE(waitUntil([&] { return log.count(ILogger::Level::debug, "liPrxClient", refused) >= 3; }));
    const size_t attempts = log.count(ILogger::Level::debug, "liPrxClient", refused);
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Paused between attempts: never more than one attempt per 500 ms.
    EXPECT_LE(attempts, static_cast<size_t>(elapsedMs / 500 + 1));

    // A burst mark is kept for the next connection, so its failure is a
    // warning, once for the episode; the text is lost, an error.
    EXPECT_FALSE(client->sendStartOfBurstNotification());
    EXPECT_FALSE(client->sendEndOfBurstNotification());
    EXPECT_EQ(log.count(ILogger::Level::warning, "liPrxClient",
                        line(*client, "sendStartOfBurstNotification TCP send failure")),
              1u);
    EXPECT_TRUE(
        ServiceTest::linesContaining(log, ILogger::Level::warning, "liPrxClient", "sendEndOfBurstNotification").empty());
    EXPECT_FALSE(client->sendText("nobody listens"));
    EXPECT_EQ(log.count(ILogger::Level::error, "liPrxClient", line(*client, "sendText TCP send failure")), 1u);

    // The back end comes up: the client connects and creates its pipeline.
    down.release();
    startSimulator("normal", port);
    waitForPipeline();
    EXPECT_TRUE(client->sendStartOfBurstNotification());
    // The episode ends with the count of what it did not report.
    EXPECT_EQ(log.count(ILogger::Level::info, "liPrxClient",
                        line(*client, "the back end is reachable again; 1 more burst marks were kept for it meanwhile")),
              1u);
}

// The back end translates a burst at its end and answers seconds later; a
// lost connection takes the pipeline, and the burst, with it.  A burst that
// ended goes again whole on the next connection, ahead of anything newer,
// until both targets have finished answering it: translated speech after its
// end, then 2 s of quiet (on the clock the test moves).  An answer that may
// still go on keeps it, so the talker's words are translated at least once.
// One the back end leaves unanswered past the keep bound is given up, not
// replayed long after it was spoken.
TEST_F(ProxyAgainstSimulator, ABurstEndedButNotYetAnsweredGoesAgainOnTheNextConnection)
{
    struct Case
    {
        const char* name;
        bool answered;              // the first back end answers at once, and the client reads it before the drop
        std::vector<size_t> spoken; // speech bytes of each burst ended on the first connection
        std::vector<int64_t> quietMs;  // the clock moves this far after each burst's answer
        bool boundPasses;           // the keep bound passes before the drop
        std::vector<size_t> again;  // the bursts the next connection gets again, by their number (from 0), in order
    };
    const Case cases[] = {
        {"drop before any reply", false, {3200}, {0}, false, {0}},
        {"drop while the answer may go on", true, {3200}, {300}, false, {0}},
        {"a finished answer lets its burst go", true, {3200}, {2500}, false, {}},
        {"the first burst's answer finished, the second's may go on", true, {3200, 4800}, {2500, 300}, false, {1}},
        {"two ended bursts then drop", false, {3200, 4800}, {0, 0}, false, {0, 1}},
        {"bound passed", false, {3200}, {0}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliveries.pcm.clear();
        deliveries.json.clear();
        // Held back far beyond the test: replies that never come in time.
        startSimulator("normal", 0, {"--reply-delay-ms", c.answered ? "0" : "600000"});
        const int port = sim->port();
        LinguisticsProxyClient::Settings settings = ManualAnswerClock::settings();
        if (c.boundPasses) {
            settings.kept.keepAfterEndMs = 100;
        }
        startClient(description(), settings);
        waitForPipeline();

        std::vector<std::vector<uint8_t>> bursts;
        std::vector<uint8_t> translated;  // what the two back ends translate, in order
        for (size_t i = 0; i < c.spoken.size(); ++i) {
            bursts.push_back(pattern(c.spoken[i], static_cast<uint8_t>(bursts.size() + 1)));
            ASSERT_TRUE(client->sendStartOfBurstNotification());
            sendPcm(bursts.back());
            ASSERT_TRUE(client->sendEndOfBurstNotification());
            if (c.answered) {
                translated.insert(translated.end(), bursts.back().begin(), bursts.back().end());
                // Read, on the clock as it stands, before the clock moves.
                ASSERT_TRUE(waitUntil([&] {
                    auto speech = deliveries.speechByTarget();
                    return speech[5].size() == translated.size() && speech[7].size() == translated.size();
                }));
                ManualAnswerClock::advance(c.quietMs[i]);
                // The burst let go, or not, before the next is spoken.
                const size_t kept = std::count_if(c.again.begin(), c.again.end(), [i](size_t n) { return n <= i; });
                ASSERT_TRUE(waitUntil([&] { return client->getStatistics().kept.burstsKept == kept; }));
            }
        }
        sim->waitFor([&](const Events& e) { return select(e, "burst-end", 1).size() == c.spoken.size(); });
        if (c.boundPasses) {
            // The keep bound runs on the keeping rule's clock.
            ManualAnswerClock::advance(settings.kept.keepAfterEndMs);
            EXPECT_TRUE(waitUntil([&] { return client->getStatistics().kept.burstsGivenUp == c.spoken.size(); }));
        } else {
            EXPECT_TRUE(waitUntil([&] { return client->getStatistics().kept.burstsKept == c.again.size(); }));
        }
        EXPECT_EQ(client->getStatistics().kept.burstsKept, c.again.size());

        // The back end goes (with the replies it held) and comes back.
        sim->stop();
        startSimulator("normal", port);
        waitForPipeline();
        ASSERT_TRUE(client->sendText("after"));
        const Events events = sim->waitFor([](const Events& e) { return !select(e, "text", 1).empty(); });
        std::vector<int> ops;
        for (int op : opsOf(events, 1)) {
            if (op != 5) {
                ops.push_back(op);
            }
        }
        std::vector<int> expectedOps = {1};
        for (size_t i = 0; i < c.again.size(); ++i) {
            expectedOps.insert(expectedOps.end(), {6, 3, 7});
        }
        expectedOps.push_back(10);
        EXPECT_EQ(ops, expectedOps);
        std::vector<size_t> againBytes;
        for (const nlohmann::json& end : select(events, "burst-end", 1)) {
            againBytes.push_back(end["pcmBytes"].get<size_t>());
        }
        std::vector<size_t> expectedBytes;
        size_t againTotal = 0;
        for (size_t number : c.again) {
            expectedBytes.push_back(c.spoken[number]);
            againTotal += c.spoken[number];
            translated.insert(translated.end(), bursts[number].begin(), bursts[number].end());
        }
        EXPECT_EQ(againBytes, expectedBytes);
        EXPECT_TRUE(protocolErrors(events).empty()) << protocolErrors(events).front();

        // Every burst not given up is translated, in order: what the first
        // back end answered, then what went again.
        ASSERT_TRUE(waitUntil([&] {
            auto speech = deliveries.speechByTarget();
            return speech[5].size() == translated.size() && speech[7].size() == translated.size();
        }));
        EXPECT_TRUE(deliveries.speechByTarget()[5] == translated);
        const LinguisticsProxyClient::Statistics stats = client->getStatistics();
        EXPECT_EQ(stats.kept.burstsResent, c.again.size());
        EXPECT_EQ(stats.pcmFramesResent, c.again.size());
        EXPECT_EQ(stats.pcmBytesResent, againTotal);
        EXPECT_EQ(stats.pcmBytesDropped, 0u);
        EXPECT_EQ(stats.kept.burstsGivenUp, c.boundPasses ? c.spoken.size() : 0u);
        EXPECT_EQ(stats.kept.burstsAnswered, c.spoken.size() - c.again.size() - stats.kept.burstsGivenUp);
        client.reset();
        sim.reset();
    }
}

TEST_F(ProxyAgainstSimulator, StopDestroysThePipelineBeforeClosing)
{
    startSimulator();
    startClient();
    waitForPipeline();
    ASSERT_TRUE(client->sendStartOfBurstNotification());
    sendPcm(pattern(4000));
    sim->waitFor([](const Events& e) { return !select(e, "pcm", 1).empty(); });
    client->stop();
    client->stop();  // a second stop does nothing

    const Events events = sim->waitFor([](const Events& e) { return !select(e, "connection-closed", 1).empty(); });
    EXPECT_EQ(lastOp(events, 1), 2);
    const Events destroyed = select(events, "destroy", 1);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0]["pipelineId"], "p-g1");
    EXPECT_TRUE(destroyed[0]["matches"].get<bool>());
    const Events closed = select(events, "connection-closed", 1);
    EXPECT_EQ(closed[0]["by"], "peer");
    EXPECT_FALSE(closed[0]["midFrame"].get<bool>());
    EXPECT_TRUE(protocolErrors(events).empty()) << protocolErrors(events).front();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, "sendDestroyPipeline")), 1u);

    // Nothing is accepted while stopped; a restart connects again.
    EXPECT_FALSE(client->sendStartOfBurstNotification());
    client->start();
    waitForPipeline(2);
}

// A queue or reader thread the system refuses: the client is not started,
// takes no frames and runs no reader; the next start connects.
TEST_F(ProxyAgainstSimulator, ARefusedThreadLeavesTheClientStartable)
{
    startSimulator();
    const struct
    {
        const char* thread;
        const char* error;
    } rows[] = {
        {"liPrxClQ", "no queue thread; not started"},
        {"liPrxClRdrTh", "no reader thread; not started"},
    };
    int connection = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.thread);
        StartThreadTesting::refuse(row.thread);
        startClient();
        EXPECT_EQ(StartThreadTesting::refusedCount(), 1);
        StartThreadTesting::clear();
        EXPECT_EQ(log.count(ILogger::Level::error, "liPrxClient", line(*client, row.error)), 1u);
        EXPECT_FALSE(client->isDeliveringFrames());
        EXPECT_FALSE(client->isConnected());
        client->start();
        waitForPipeline(++connection);
        EXPECT_TRUE(client->isDeliveringFrames());
        client->stop();
    }
}
