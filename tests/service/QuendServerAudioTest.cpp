// The audio pump (speaker reads, hand-over, microphone writes, device
// control), translated speech and text on their way into the groups, and
// text blobs from the groups to the back end.

#include "tests/service/QuendServerTestSupport.hpp"

#include "runtime/CorvelSemaphore.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <future>
#include <thread>

using ServerTest::groupsJson;
using ServerTest::sessionJson;
using Json = nlohmann::json;

namespace
{

// Group A: speaker device 101 (index 2), microphone 102 (index 3).
// Group B: speaker 103 (index 4), microphone 104 (index 5).
class AudioPump : public ServerTest::Server
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B"}) + ",\"sessions\":[" +
                              sessionJson("s", {"A", "B"}) + "]}"));
        engineStarted();
        instances = openDevices();
        ASSERT_EQ((std::vector<int32_t>{1, 2, 3, 4}), instances);
        a = clientOf("A");
        b = clientOf("B");
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        msPerTick = 10;
    }

    // Translated speech from client as the back end sent it.
    void reply(RecordingProxyClient* client, uint16_t index, const std::vector<uint8_t>& bytes)
    {
        QuendServer::myPcmConsumer(client, "xx", index, bytes.data(), bytes.size(), 0);
        ASSERT_TRUE(server->waitForMainQueue());
    }
    static std::vector<uint8_t> samples(size_t count, int16_t first)
    {
        return ServerTest::littleEndian(ServerTest::ramp(count, first));
    }
    static std::vector<int16_t> ramp(size_t count, int16_t first) { return ServerTest::ramp(count, first); }
    uint64_t counter(uint64_t QuendServer::AppAudioDevice::*field, bool speaker, size_t entry = 0)
    {
        uint64_t value = 0;
        server->withDevices([&] {
            const auto& e = *server->sessions()[0]->_entries[entry];
            value = (speaker ? e._speaker : e._microphone).*field;
        });
        return value;
    }

    // The speech in what was written: lead-in, padding and gap silence are
    // zeros, the test's speech never is.
    static std::vector<int16_t> speechIn(const std::vector<int16_t>& written)
    {
        std::vector<int16_t> speech;
        std::copy_if(written.begin(), written.end(), std::back_inserter(speech), [](int16_t v) { return v != 0; });
        return speech;
    }
    // Blocks of silence that keep a transmission open after its speech.
    static constexpr size_t kGapBlocks = 30;

    // Holds the main queue in tick `number`'s speaker read (group A's burst
    // must be open), as a read waiting for the engine's main queue would,
    // until releaseMainQueue.
    struct MainQueueHold
    {
        CorvelSemaphore held;
        CorvelSemaphore released;
    };
    void holdMainQueue(MainQueueHold& hold, uint64_t number)
    {
        engine.onRead = [&hold] {
            hold.held.notify();
            hold.released.wait();
        };
        engine.tick(1, number);
        hold.held.wait();
    }
    void releaseMainQueue(MainQueueHold& hold)
    {
        engine.onRead = nullptr;
        hold.released.notify();
    }

    // Holds the main queue, as a slow task would, from tick `first`'s phase 1
    // while the engine ticks on through ten more; returns the next tick.
    uint64_t fallBehind(uint64_t first)
    {
        MainQueueHold hold;
        holdMainQueue(hold, first);
        uint64_t t = first + 1;
        for (; t <= first + 10; ++t) {
            engine.tick(1, t);
            engine.tick(2, t);
            engine.tick(3, t);
        }
        releaseMainQueue(hold);
        EXPECT_TRUE(server->waitForMainQueue());
        return t;
    }

    // queued samples of speech wait in group A's speaker; the engine ends
    // the burst after tick 50, and tick endTick ends it at the back end.
    void expectBurstEndsAt(size_t queued, uint64_t endTick, uint64_t transferred, size_t handOvers)
    {
        engine.queueSpeakerSamples(101, ramp(queued, 1));
        groupEvent(engine.callbacks.onGroupRxStarted, "A");
        for (; nextTick <= 50; ++nextTick) {
            tick(nextTick);
        }
        groupEvent(engine.callbacks.onGroupRxEnded, "A");
        for (; nextTick < endTick; ++nextTick) {
            tick(nextTick);
        }
        std::vector<std::string> events = a->eventsSoFar();
        EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), "end")) << "open until tick " << endTick;
        tick(nextTick++);
        events = a->eventsSoFar();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ("end", events.back());
        EXPECT_EQ(handOvers, static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
                      return e.rfind("pcm:", 0) == 0;
                  })));
        EXPECT_EQ(transferred, counter(&QuendServer::AppAudioDevice::_transferred, true));
        EXPECT_EQ(0u, counter(&QuendServer::AppAudioDevice::_discarded, true));
        // Two hand-overs later nothing more was read or sent.
        for (const uint64_t last = nextTick + 100; nextTick < last; ++nextTick) {
            tick(nextTick);
        }
        EXPECT_EQ(events, a->eventsSoFar());
    }

    std::vector<int32_t> instances;
    RecordingProxyClient* a = nullptr;
    RecordingProxyClient* b = nullptr;
    uint64_t nextTick = 1;
};

TEST_F(AudioPump, AReceivedBurstGoesToTheBackEndEvery500MsAndEndsASecondAfterTheEvent)
{
    // 50 ticks of speech, then the silence of the hold.
    std::vector<int16_t> speech(4000 + 80, 0);
    for (size_t i = 0; i < 4000; ++i) {
        speech[i] = static_cast<int16_t>(i);
    }
    engine.queueSpeakerSamples(101, speech);
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    for (; nextTick <= 50; ++nextTick) {
        tick(nextTick);
    }
    // Ticks 1..50 read 50 x 80 samples; tick 50 hands them over.
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:8000"}), a->eventsSoFar());
    groupEvent(engine.callbacks.onGroupRxEnded, "A");
    clockMs += 999;
    tick(nextTick++);
    EXPECT_EQ(2u, a->eventsSoFar().size());
    clockMs += 1;
    tick(nextTick++);
    // The hold ended: the burst is over; what was read after the last
    // hand-over (one tick) waits for the next one and is then discarded.
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:8000", "end"}), a->eventsSoFar());
    for (; nextTick <= 100; ++nextTick) {
        tick(nextTick);
    }
    EXPECT_EQ(3u, a->eventsSoFar().size());
    EXPECT_EQ(4000u, counter(&QuendServer::AppAudioDevice::_transferred, true));
    EXPECT_EQ(80u, counter(&QuendServer::AppAudioDevice::_discarded, true));
    // The bytes are the samples in order, little-endian.
    ASSERT_EQ(8000u, a->pcm.size());
    EXPECT_EQ(0x01, a->pcm[2]);
    EXPECT_EQ(0x0f, a->pcm[7999]);
}

// A pump behind the engine reads a burst's speech after the engine's end
// of it: the hold runs from the last speech read, so that speech reaches the
// back end inside its burst instead of being discarded after its end; and
// a burst whose speech never stops still ends at the limit.
TEST_F(AudioPump, SpeechReadAfterTheEnginesEndKeepsTheBurstOpen)
{
    // The engine ends the burst at 500 ms; ticks 51-75 read the last 2000
    // samples, the last at 740 ms: the burst ends at 1740 ms (tick 175),
    // after tick 100 handed those samples over.
    expectBurstEndsAt(6000, 175, 6000, 2);
}

TEST_F(AudioPump, SpeechThatNeverStopsEndsTheBurstAtTheLimit)
{
    // Speech for 25 s: the burst ends at 500 + 1000 + 10000 ms (tick 1151),
    // everything read by then handed over.
    expectBurstEndsAt(200000, 1151, 1150 * 80, 23);
}

TEST_F(AudioPump, AStartDuringTheHoldCancelsItWithASecondStart)
{
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    groupEvent(engine.callbacks.onGroupRxEnded, "A");
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    clockMs += 5000;
    tick(nextTick++);
    EXPECT_EQ((std::vector<std::string>{"start", "start"}), a->eventsSoFar());
}

TEST_F(AudioPump, TranslatedSpeechIsPrecededBySilenceAndEndsTheTransmissionAfterItsLastBlock)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    reply(a, 5, samples(250, 1));
    ASSERT_EQ(1u, engine.callsNamed("corvelBeginGroupTx").size());
    EXPECT_EQ("B", engine.callsNamed("corvelBeginGroupTx")[0].text);
    // 26 blocks of lead-in, then 250 samples in four blocks: the short last
    // one is padded, never dropped.
    for (int i = 0; i < 30; ++i) {
        tick(nextTick++);
    }
    std::vector<int16_t> out = engine.writtenTo(104);
    ASSERT_EQ(30u * 80, out.size());
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2080, [](int16_t s) { return s == 0; }));
    EXPECT_EQ(ramp(250, 1), speechIn(out));
    EXPECT_EQ(250, out[2080 + 249]);
    EXPECT_EQ(2080u + 250, counter(&QuendServer::AppAudioDevice::_transferred, false, 1));
    // The transmission stays open on silence for a short gap, then ends,
    // well after the last block.
    for (size_t i = 0; i < kGapBlocks; ++i) {
        tick(nextTick++);
    }
    EXPECT_TRUE(engine.callsNamed("corvelEndGroupTx").empty());
    tick(nextTick++);
    ASSERT_EQ(1u, engine.callsNamed("corvelEndGroupTx").size());
    EXPECT_EQ("B", engine.callsNamed("corvelEndGroupTx")[0].text);
    out = engine.writtenTo(104);
    EXPECT_EQ((30u + kGapBlocks) * 80, out.size());
    EXPECT_EQ(2080u + 250, counter(&QuendServer::AppAudioDevice::_transferred, false, 1));
}

// Each transmission holds the pump's queue at real time from its begin to
// its end, and a stop gives back the hold of one it cut off.
TEST_F(AudioPump, ATransmissionHoldsThePumpAtRealTimeFromItsBeginToItsEnd)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    EXPECT_EQ(server->pumpRealTimeHolds(), 0);
    for (int transmission = 1; transmission <= 2; ++transmission) {
        SCOPED_TRACE(transmission);
        reply(a, 5, samples(250, 1));
        ASSERT_EQ(static_cast<size_t>(transmission), engine.callsNamed("corvelBeginGroupTx").size());
        EXPECT_EQ(server->pumpRealTimeHolds(), 1);
        // A second reply within the transmission takes no second hold.
        reply(a, 5, samples(80, 1000));
        EXPECT_EQ(server->pumpRealTimeHolds(), 1);
        while (engine.callsNamed("corvelEndGroupTx").size() < static_cast<size_t>(transmission) && nextTick < 1000) {
            tick(nextTick++);
        }
        ASSERT_EQ(static_cast<size_t>(transmission), engine.callsNamed("corvelEndGroupTx").size());
        EXPECT_EQ(server->pumpRealTimeHolds(), 0);
    }
    reply(a, 5, samples(250, 1));
    EXPECT_EQ(server->pumpRealTimeHolds(), 1);
    server->stop();
    EXPECT_EQ(server->pumpRealTimeHolds(), 0);
}

TEST_F(AudioPump, ASecondChunkDuringTheTransmissionGetsNoSilenceAndNoNewBegin)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    reply(a, 5, samples(160, 1));
    tick(nextTick++);
    reply(a, 5, samples(160, 1000));
    EXPECT_EQ(1u, engine.callsNamed("corvelBeginGroupTx").size());
    for (int i = 0; i < 80; ++i) {
        tick(nextTick++);
    }
    const std::vector<int16_t> out = engine.writtenTo(104);
    ASSERT_EQ(2080u + 320 + kGapBlocks * 80, out.size());
    EXPECT_EQ(1000, out[2080 + 160]);
    EXPECT_EQ(1u, engine.callsNamed("corvelEndGroupTx").size());
}

// A second reply of one utterance that comes within the gap continues the
// transmission: no second begin, no second lead-in.
TEST_F(AudioPump, AReplyWithinTheGapContinuesTheTransmission)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    reply(a, 5, samples(160, 1));
    for (int i = 0; i < 28 + 20; ++i) {  // speech written, 200 ms into the gap
        tick(nextTick++);
    }
    reply(a, 5, samples(160, 161));
    for (int i = 0; i < 80; ++i) {
        tick(nextTick++);
    }
    EXPECT_EQ(1u, engine.callsNamed("corvelBeginGroupTx").size());
    EXPECT_EQ(1u, engine.callsNamed("corvelEndGroupTx").size());
    const std::vector<int16_t> out = engine.writtenTo(104);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2080, [](int16_t s) { return s == 0; }));
    EXPECT_EQ(ramp(320, 1), speechIn(out));
}

TEST_F(AudioPump, OddByteChunksAreCarriedIntoWholeSamples)
{
    // 3, 2 and 1 bytes: one sample each, nothing left over.
    reply(a, 5, {0x01, 0x02, 0x03});
    reply(a, 5, {0x04, 0x05});
    reply(a, 5, {0x06});
    server->withDevices([&] {
        const auto& mic = server->sessions()[0]->_entries[1]->_microphone;
        EXPECT_EQ(3u, mic._session.queuedSamples());
        ASSERT_EQ(1u, mic._carries.size());
        EXPECT_FALSE(mic._carries[0].hasOddByte);
    });
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    for (int i = 0; i < 27; ++i) {
        tick(nextTick++);
    }
    EXPECT_EQ((std::vector<int16_t>{0x0201, 0x0403, 0x0605}), speechIn(engine.writtenTo(104)));
}

// A back end that answers faster than a held main queue takes its replies
// meets a bound, not the heap; what the bound refuses is counted, a refused
// odd byte count does not shift the samples after it, and the wrappers of
// the flood are not all kept once it is over.
TEST_F(AudioPump, RepliesWhileTheMainQueueIsHeldAreBoundedAndKeepTheirSampleAlignment)
{
    MainQueueHold hold;
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    holdMainQueue(hold, nextTick++);
    const uint64_t bound = QuendServer::kMaxRepliesInFlightBytes;
    const std::vector<uint8_t> chunk(64000, 0x11);
    const size_t chunks = bound / chunk.size() + 3;
    for (size_t i = 0; i < chunks; ++i) {
        QuendServer::myPcmConsumer(b, "xx", 3, chunk.data(), chunk.size(), 0);
    }
    const uint64_t inFlight = server->repliesInFlightBytes();
    // Group B's microphone gets a stream of samples 1 to 101 cut after its
    // third byte; the budget is spent, so the first three bytes are refused.
    const std::vector<uint8_t> stream = samples(101, 1);
    QuendServer::myPcmConsumer(a, "xx", 5, stream.data(), 3, 0);
    QuendServer::myJsonConsumer(a, "xx", 5, "{\"text\":\"refused\"}", 0);
    releaseMainQueue(hold);
    ASSERT_TRUE(server->waitForMainQueue());
    EXPECT_LE(inFlight, bound);
    EXPECT_EQ(0u, server->repliesInFlightBytes());
    const uint64_t accepted = bound / chunk.size();
    EXPECT_EQ((chunks - accepted) * chunk.size() + 3 + std::strlen("{\"text\":\"refused\"}"),
              server->repliesDroppedBytes());
    EXPECT_LE(server->wrapperPoolStats().pooledBytes, QuendServer::kMaxPooledWrapperBytes);
    EXPECT_TRUE(engine.callsNamed("corvelSendGroupBlob").empty());
    // The rest of the stream: its first byte pairs with the refused odd one
    // and goes too; the samples after it are whole.
    reply(a, 5, std::vector<uint8_t>(stream.begin() + 3, stream.end()));
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    for (int i = 0; i < 30; ++i) {
        tick(nextTick++);
    }
    EXPECT_EQ(ramp(99, 3), speechIn(engine.writtenTo(104)));
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::warning, "QuendServer",
                                               "replies from the back end wait beyond their bound")
                      .size());
}

// With three or more groups several pipelines feed one microphone: each
// keeps its own queue and carry, and the streams play one after the other.
TEST_F(AudioPump, StreamsFromTwoPipelinesNeverInterleave)
{
    server.reset();
    clients.clear();
    engine.reset();
    ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B", "C"}) + ",\"sessions\":[" +
                          sessionJson("s", {"A", "B", "C"}) + "]}"));
    engineStarted();
    openDevices();
    RecordingProxyClient* fromA = clientOf("A");
    RecordingProxyClient* fromB = clientOf("B");
    // C's microphone is index 7, device 106.  A's speech in odd-sized
    // chunks, B's in between with its own odd byte.
    std::vector<uint8_t> speechA = samples(200, 1000);
    std::vector<uint8_t> speechB = samples(200, -1000);
    reply(fromA, 7, std::vector<uint8_t>(speechA.begin(), speechA.begin() + 101));
    reply(fromB, 7, std::vector<uint8_t>(speechB.begin(), speechB.begin() + 201));
    reply(fromA, 7, std::vector<uint8_t>(speechA.begin() + 101, speechA.end()));
    reply(fromB, 7, std::vector<uint8_t>(speechB.begin() + 201, speechB.end()));
    groupEvent(engine.callbacks.onGroupTxUnmuted, "C");
    msPerTick = 10;
    for (int i = 0; i < 80; ++i) {
        tick(i + 1);
    }
    const std::vector<int16_t> out = engine.writtenTo(106);
    ASSERT_EQ(2080u + 400 + 30 * 80, out.size());
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(1000 + i, out[2080 + i]) << i;
        ASSERT_EQ(-1000 + i, out[2280 + i]) << i;
    }
    EXPECT_EQ(1u, engine.callsNamed("corvelBeginGroupTx").size());
    EXPECT_EQ(1u, engine.callsNamed("corvelEndGroupTx").size());
}

// A pipeline's reply may name only the microphones of its own targets: its
// own microphone, a speaker side or an unknown index are dropped and counted.
TEST_F(AudioPump, RepliesForIndicesOutsideThePipelinesTargetsAreDropped)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "A");
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    reply(a, 3, samples(100, 1));   // A's own microphone
    reply(a, 4, samples(100, 1));   // B's speaker side
    reply(a, 99, samples(100, 1));  // nobody
    QuendServer::myJsonConsumer(a, "xx", 2, "{\"text\":\"hi\"}", 0);
    ASSERT_TRUE(server->waitForMainQueue());
    EXPECT_TRUE(engine.callsNamed("corvelBeginGroupTx").empty());
    EXPECT_TRUE(engine.callsNamed("corvelSendGroupBlob").empty());
    server->withDevices([&] {
        for (const auto& entry : server->sessions()[0]->_entries) {
            EXPECT_EQ(0u, entry->_speaker.pendingSamples());
            EXPECT_EQ(0u, entry->_microphone.pendingSamples());
        }
    });
    EXPECT_EQ(4u, server->sessions()[0]->_entries[0]->_rejectedReplies);
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::warning, "QuendServer",
                                               "answered for microphone 3, not one of its targets")
                      .size());
    // The same client's reply for its target goes through.
    reply(a, 5, samples(100, 1));
    EXPECT_EQ(1u, engine.callsNamed("corvelBeginGroupTx").size());
}

// A microphone that cannot play keeps its speech up to a bound; beyond it
// the oldest speech goes, counted once, logged, and the rest plays later.
TEST_F(AudioPump, AMicrophonesBacklogIsBoundedAndWhatItDropsIsCountedOnce)
{
    const size_t cap = TransmitSession::Settings().maxBacklogSamples;
    server.reset();
    clients.clear();
    engine.reset();
    configuration.statusReport.includeSessionGroupDetail = true;
    ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B", "C"}) + ",\"sessions\":[" +
                          sessionJson("s", {"A", "B", "C"}) + "]}"));
    engineStarted();
    openDevices();
    // The group never grants the begin: the speech only waits.
    engine.answerBegin = false;
    const auto first = samples(cap / 2, 1);
    const auto second = samples(cap / 2 + 1000, 1);
    QuendServer::myPcmConsumer(clientOf("A"), "xx", 7, first.data(), first.size(), 0);
    ASSERT_TRUE(server->waitForMainQueue());
    for (int i = 0; i < 5; ++i) {
        tick(nextTick++);
    }
    EXPECT_EQ(0u, counter(&QuendServer::AppAudioDevice::_discarded, false, 2));
    // Another pipeline's utterance pushes the total over the bound by 1000
    // samples: the oldest utterance goes whole, counted once.
    QuendServer::myPcmConsumer(clientOf("B"), "xx", 7, second.data(), second.size(), 0);
    ASSERT_TRUE(server->waitForMainQueue());
    for (int i = 0; i < 5; ++i) {
        tick(nextTick++);
    }
    server->withDevices([&] {
        const auto& mic = server->sessions()[0]->_entries[2]->_microphone;
        EXPECT_EQ(cap / 2, mic._discarded);
        EXPECT_EQ(cap / 2 + 1000, mic.pendingSamples());
        EXPECT_EQ(1u, mic._session.counters().droppedUtterances);
    });
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::warning, "QuendServer",
                                               "translated speech for group 'C' waits too long")
                      .size());
    std::string report;
    ASSERT_TRUE(server->waitForMainQueue());
    const Json doc = Json::parse(server->buildStatusReport(TaskExecutor::Statistics()));
    EXPECT_EQ(cap / 2, doc["sessions"][0]["groups"][2]["txSamples"]["discarded"].get<uint64_t>());
}

// A talker who holds the key for a minute and a half: the back end answers
// the whole burst at its end, in frames as large as the protocol allows, on
// a microphone side with nothing else waiting.  All of it goes on air, from
// its first sample, in order.
TEST_F(AudioPump, ATranslationLongerThanAMinuteArrivingAtOnceGoesOnAirWhole)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    const size_t total = 90 * 8000;
    // A frame's 65535 payload bytes less the language id "fr" and its NUL.
    const size_t frameSamples = (65535 - 3) / 2;
    const std::vector<int16_t> speech = ramp(total, 1);
    for (size_t at = 0; at < total; at += frameSamples) {
        const auto end = speech.begin() + static_cast<std::ptrdiff_t>(std::min(total, at + frameSamples));
        reply(a, 5, ServerTest::littleEndian(std::vector<int16_t>(speech.begin() + static_cast<std::ptrdiff_t>(at), end)));
    }
    ASSERT_EQ(1u, engine.callsNamed("corvelBeginGroupTx").size());
    const uint64_t ticks = (2080 + total) / 80 + kGapBlocks + 2;
    for (uint64_t i = 0; i < ticks && engine.callsNamed("corvelEndGroupTx").empty(); ++i) {
        tick(nextTick++);
    }
    ASSERT_EQ(1u, engine.callsNamed("corvelEndGroupTx").size());
    const std::vector<int16_t> out = engine.writtenTo(104);
    ASSERT_GE(out.size(), 2080 + total);
    EXPECT_TRUE(std::equal(speech.begin(), speech.end(), out.begin() + 2080)) << "the translation's first sample is "
                                                                              << out[2080];
    EXPECT_EQ(0u, counter(&QuendServer::AppAudioDevice::_discarded, false, 1));
    EXPECT_EQ(2080u + total, counter(&QuendServer::AppAudioDevice::_transferred, false, 1));
}

TEST_F(AudioPump, DeviceControlStartKeepsMicrophoneSpeechAndClearsSpeakerSamples)
{
    reply(a, 5, samples(100, 1));
    engine.queueSpeakerSamples(101, std::vector<int16_t>(80, 7));
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    tick(nextTick++);
    engine.deviceCallback(101, static_cast<int16_t>(instances[0]), EngineSeam::kAudioDeviceOpStart, 0);
    engine.deviceCallback(104, static_cast<int16_t>(instances[3]), EngineSeam::kAudioDeviceOpStart, 0);
    ASSERT_TRUE(server->waitForMainQueue());
    server->withDevices([&] {
        const auto& entries = server->sessions()[0]->_entries;
        EXPECT_EQ(0u, entries[0]->_speaker.pendingSamples());
        EXPECT_EQ(100u, entries[1]->_microphone.pendingSamples());
    });
    // Stop (the engine ends a transmission) keeps the speech queued for the
    // next one; destroy forgets the instance.
    engine.deviceCallback(104, static_cast<int16_t>(instances[3]), EngineSeam::kAudioDeviceOpStop, 0);
    engine.deviceCallback(104, static_cast<int16_t>(instances[3]), EngineSeam::kAudioDeviceOpDestroyInstance, 0);
    ASSERT_TRUE(server->waitForMainQueue());
    server->withDevices([&] {
        const auto& mic = server->sessions()[0]->_entries[1]->_microphone;
        EXPECT_EQ(100u, mic.pendingSamples());
        EXPECT_EQ(0, mic._state);
        EXPECT_EQ(0, mic._instanceId);
    });
    // An unknown device gets no instance.
    EXPECT_EQ(-1, engine.deviceCallback(555, 0, EngineSeam::kAudioDeviceOpCreateInstance, 0));
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::error, "QuendServer", "getGdi failed").size());
}

// The engine may destroy a speaker's instance while its burst is open or
// its hold runs: the back end is still told the burst ended, one hold after
// the engine's end, and an instance made afterwards for the next burst gets
// no late end inside it.
TEST_F(AudioPump, ABurstWhoseSpeakerInstanceWentStillEndsAtTheBackEnd)
{
    struct Case
    {
        const char* name;
        bool destroyBeforeEngineEnd;
    };
    for (const Case& c : {Case{"destroyed during the burst", true}, Case{"destroyed during the hold", false}}) {
        SCOPED_TRACE(c.name);
        int16_t instance = 0;
        server->withDevices([&] { instance = server->sessions()[0]->_entries[0]->_speaker._instanceId; });
        ASSERT_NE(0, instance);
        const size_t before = a->eventsSoFar().size();
        engine.queueSpeakerSamples(101, ramp(800, 1));
        groupEvent(engine.callbacks.onGroupRxStarted, "A");
        for (int i = 0; i < 10; ++i) {
            tick(nextTick++);
        }
        auto destroy = [&] {
            engine.deviceCallback(101, instance, EngineSeam::kAudioDeviceOpDestroyInstance, 0);
            ASSERT_TRUE(server->waitForMainQueue());
        };
        if (c.destroyBeforeEngineEnd) {
            destroy();
        }
        groupEvent(engine.callbacks.onGroupRxEnded, "A");
        tick(nextTick++);
        if (!c.destroyBeforeEngineEnd) {
            destroy();
        }
        clockMs += QuendServer::kRxEndHoldMs;
        tick(nextTick++);
        std::vector<std::string> events = a->eventsSoFar();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ((std::vector<std::string>{"start", "end"}), events) << "the back end's burst was left open";
        // The next burst on a new instance: one start, nothing ended early.
        const int32_t next = engine.deviceCallback(101, 0, EngineSeam::kAudioDeviceOpCreateInstance, 0);
        ASSERT_GT(next, 0);
        engine.deviceCallback(101, static_cast<int16_t>(next), EngineSeam::kAudioDeviceOpStart, 0);
        ASSERT_TRUE(server->waitForMainQueue());
        groupEvent(engine.callbacks.onGroupRxStarted, "A");
        for (int i = 0; i < 10; ++i) {
            tick(nextTick++);
        }
        events = a->eventsSoFar();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ((std::vector<std::string>{"start", "end", "start"}), events);
        groupEvent(engine.callbacks.onGroupRxEnded, "A");
        clockMs += QuendServer::kRxEndHoldMs;
        tick(nextTick++);
        EXPECT_EQ("end", a->eventsSoFar().back());
    }
}

// The engine drops the end of a burst whose group it deletes, and the
// speaker's instance goes with the group: the instance's going ends the
// burst at the back end a hold later, once, whether the engine's end then
// comes during that hold, after it, or not at all.
TEST_F(AudioPump, ASpeakerInstanceDestroyedMidBurstEndsTheBurstOnce)
{
    enum class EngineEnd
    {
        never,
        duringTheHold,
        afterTheHold
    };
    struct Case
    {
        const char* name;
        EngineEnd engineEnd;
    };
    for (const Case& c : {Case{"no end from the engine", EngineEnd::never},
                          Case{"the engine's end during the hold", EngineEnd::duringTheHold},
                          Case{"the engine's end after the hold", EngineEnd::afterTheHold}}) {
        SCOPED_TRACE(c.name);
        int16_t instance = 0;
        server->withDevices([&] { instance = server->sessions()[0]->_entries[0]->_speaker._instanceId; });
        ASSERT_NE(0, instance);
        const size_t before = a->eventsSoFar().size();
        auto burstEvents = [&] {
            std::vector<std::string> events = a->eventsSoFar();
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
            return events;
        };
        groupEvent(engine.callbacks.onGroupRxStarted, "A");
        tick(nextTick++);
        engine.deviceCallback(101, instance, EngineSeam::kAudioDeviceOpStop, 0);
        engine.deviceCallback(101, instance, EngineSeam::kAudioDeviceOpDestroyInstance, 0);
        ASSERT_TRUE(server->waitForMainQueue());
        clockMs += QuendServer::kRxEndHoldMs / 2;
        tick(nextTick++);
        if (c.engineEnd == EngineEnd::duringTheHold) {
            groupEvent(engine.callbacks.onGroupRxEnded, "A");
        }
        clockMs += QuendServer::kRxEndHoldMs;
        tick(nextTick++);
        EXPECT_EQ((std::vector<std::string>{"start", "end"}), burstEvents()) << "the back end's burst was left open";
        if (c.engineEnd == EngineEnd::afterTheHold) {
            groupEvent(engine.callbacks.onGroupRxEnded, "A");
        }
        clockMs += 2 * QuendServer::kRxEndHoldMs;
        for (int i = 0; i < 3; ++i) {
            tick(nextTick++);
        }
        EXPECT_EQ((std::vector<std::string>{"start", "end"}), burstEvents()) << "one start, one end";
        // The next burst, on the instance the engine makes for it, opens and
        // closes as usual.
        const int32_t next = engine.deviceCallback(101, 0, EngineSeam::kAudioDeviceOpCreateInstance, 0);
        ASSERT_GT(next, 0);
        engine.deviceCallback(101, static_cast<int16_t>(next), EngineSeam::kAudioDeviceOpStart, 0);
        ASSERT_TRUE(server->waitForMainQueue());
        groupEvent(engine.callbacks.onGroupRxStarted, "A");
        tick(nextTick++);
        groupEvent(engine.callbacks.onGroupRxEnded, "A");
        clockMs += QuendServer::kRxEndHoldMs;
        tick(nextTick++);
        EXPECT_EQ((std::vector<std::string>{"start", "end", "start", "end"}), burstEvents());
    }
}

// The engine asks for an instance from its main queue, which the server's
// queue may be waiting for in a speaker read: the answer must not wait for
// the server's queue.
TEST_F(AudioPump, InstanceCreationIsAnsweredWhileTheMainQueueIsBusy)
{
    MainQueueHold hold;
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    holdMainQueue(hold, 1);
    // The main queue now waits in the speaker read, as it would wait for the
    // engine's main queue; the engine opens another device meanwhile.
    auto created = std::async(std::launch::async, [&] {
        return engine.deviceCallback(103, 0, EngineSeam::kAudioDeviceOpCreateInstance, 0);
    });
    const bool answered = created.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    releaseMainQueue(hold);
    ASSERT_TRUE(answered) << "instance creation waited for the busy main queue";
    EXPECT_EQ(5, created.get());
    ASSERT_TRUE(server->waitForMainQueue());
    server->withDevices([&] { EXPECT_EQ(5, server->sessions()[0]->_entries[1]->_speaker._instanceId); });
}

TEST_F(AudioPump, TranslatedTextGoesIntoTheTargetGroupAsABlobWithAnOriginator)
{
    groupEvent(engine.callbacks.onGroupJoined, "B");
    QuendServer::myJsonConsumer(a, "xx", 5, "{\"text\":\"hallo\"}", 0);
    ASSERT_TRUE(server->waitForMainQueue());
    const auto blobs = engine.callsNamed("corvelSendGroupBlob");
    ASSERT_EQ(1u, blobs.size());
    EXPECT_EQ("B", blobs[0].text);
    const size_t bar = blobs[0].extra.find('|');
    EXPECT_EQ("{\"originator\":{\"alias\":\"\",\"nodeId\":\"\",\"txId\":0},\"text\":\"hallo\"}",
              blobs[0].extra.substr(0, bar));
    const Json info = Json::parse(blobs[0].extra.substr(bar + 1));
    EXPECT_EQ(2, info["payloadType"]);
    EXPECT_EQ(66, info["rtpHeader"]["pt"]);
    EXPECT_EQ("", info["target"]);
    // Users' speech stays out of the log at the information level.
    EXPECT_EQ(0u, ServiceTest::linesContaining(log, ILogger::Level::info, "QuendServer", "hallo").size());
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::debug, "QuendServer", "hallo").size());

    QuendServer::myJsonConsumer(a, "xx", 5, "[1,2]", 0);
    ASSERT_TRUE(server->waitForMainQueue());
    EXPECT_EQ(1u, engine.callsNamed("corvelSendGroupBlob").size());
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "QuendServer",
                            "exception while building blob message - possible error in back-end processor proxy!"));
}

TEST_F(AudioPump, TranslatedTextNestedTooDeepIsRefused)
{
    // One text frame of brackets from the back end: the parser takes it
    // without recursion, writing it back out would not.
    const struct {
        size_t depth;
        bool sent;
    } cases[] = {{100, true}, {1000, false}, {32000, false}};
    groupEvent(engine.callbacks.onGroupJoined, "B");
    size_t sent = 0;
    size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string text = "{\"text\":" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
        QuendServer::myJsonConsumer(a, "xx", 5, text.c_str(), 0);
        ASSERT_TRUE(server->waitForMainQueue());
        (c.sent ? sent : refused) += 1;
        EXPECT_EQ(sent, engine.callsNamed("corvelSendGroupBlob").size());
        EXPECT_EQ(refused, log.count(ILogger::Level::error, "QuendServer",
                                     "exception while building blob message - possible error in back-end processor proxy!"));
    }
}

// The engine drops a blob for a group it has not joined, while speech for
// that group waits for the join: text waits the same way, in order, and
// goes at once while the group is joined.
TEST_F(AudioPump, TranslatedTextWaitsForTheGroupsJoinAndGoesOutInOrder)
{
    auto texts = [&] {
        std::vector<std::string> sent;
        for (const auto& blob : engine.callsNamed("corvelSendGroupBlob")) {
            EXPECT_EQ("B", blob.text);
            sent.push_back(Json::parse(blob.extra.substr(0, blob.extra.find('|')))["text"]);
        }
        return sent;
    };
    auto translate = [&](const std::string& text) {
        const std::string json = "{\"text\":\"" + text + "\"}";
        QuendServer::myJsonConsumer(a, "xx", 5, json.c_str(), 0);
        ASSERT_TRUE(server->waitForMainQueue());
    };
    translate("one");
    translate("two");
    groupEvent(engine.callbacks.onGroupCreated, "B");
    groupEvent(engine.callbacks.onGroupConnected, "B");
    groupEvent(engine.callbacks.onGroupJoined, "A");
    EXPECT_TRUE(texts().empty()) << "sent into a group not joined";
    groupEvent(engine.callbacks.onGroupJoined, "B");
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), texts());
    translate("three");
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), texts());
    // A left group takes nothing until it is joined again.
    groupEvent(engine.callbacks.onGroupLeft, "B");
    translate("four");
    EXPECT_EQ(3u, texts().size());
    groupEvent(engine.callbacks.onGroupJoined, "B");
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three", "four"}), texts());
    EXPECT_EQ(0u, server->groupStates().at("B")->_droppedTexts);
}

// Text waiting for a join is bounded in count and bytes: the oldest goes,
// counted and logged once; what a deleted group held goes with it.
TEST_F(AudioPump, TranslatedTextWaitingForAJoinIsBoundedOldestFirst)
{
    struct Case
    {
        const char* name;
        size_t texts;
        size_t textBytes;
        size_t kept;
    };
    const size_t bigText = QuendServer::kMaxWaitingTextBytes / 3 - 400;
    const Case cases[] = {
        {"by count", QuendServer::kMaxWaitingTexts + 3, 10, QuendServer::kMaxWaitingTexts},
        {"by bytes", 5, bigText, 3},
        {"one text over the byte bound", 1, QuendServer::kMaxWaitingTextBytes, 0},
    };
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.reset();
        for (size_t i = 0; i < c.texts; ++i) {
            std::string text = std::to_string(i);
            text.resize(c.textBytes, '.');
            const std::string json = "{\"text\":\"" + text + "\"}";
            QuendServer::myJsonConsumer(a, "xx", 5, json.c_str(), 0);
        }
        ASSERT_TRUE(server->waitForMainQueue());
        dropped += c.texts - c.kept;
        EXPECT_EQ(dropped, server->groupStates().at("B")->_droppedTexts);
        groupEvent(engine.callbacks.onGroupJoined, "B");
        const auto blobs = engine.callsNamed("corvelSendGroupBlob");
        ASSERT_EQ(c.kept, blobs.size());
        for (size_t i = 0; i < blobs.size(); ++i) {
            const std::string text = Json::parse(blobs[i].extra.substr(0, blobs[i].extra.find('|')))["text"];
            EXPECT_EQ(std::to_string(c.texts - c.kept + i), text.substr(0, text.find('.')));
        }
        groupEvent(engine.callbacks.onGroupLeft, "B");
    }
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::warning, "QuendServer",
                                               "translated text for group 'B' waits for the join beyond its bound")
                      .size());
    // A deleted group's waiting text is not sent into the group made anew.
    engine.reset();
    QuendServer::myJsonConsumer(a, "xx", 5, "{\"text\":\"gone\"}", 0);
    ASSERT_TRUE(server->waitForMainQueue());
    groupEvent(engine.callbacks.onGroupDeleted, "B");
    groupEvent(engine.callbacks.onGroupCreated, "B");
    groupEvent(engine.callbacks.onGroupJoined, "B");
    EXPECT_TRUE(engine.callsNamed("corvelSendGroupBlob").empty());
    EXPECT_EQ(dropped + 1, server->groupStates().at("B")->_droppedTexts);
}

TEST_F(AudioPump, ReceivedTextBlobsArePrintedAndPassedToTheGroupsOwnPipeline)
{
    const uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
    QuendServer::onGroupBlobReceived("A", "{\"payloadType\":1,\"source\":\"n1\",\"target\":\"\"}", text, 5, "");
    QuendServer::onGroupBlobReceived("A", "{\"payloadType\":2}", text, 5, "");
    QuendServer::onGroupBlobReceived("nobody", "{\"payloadType\":5}", text, 5, "");
    QuendServer::onGroupBlobReceived("A", "not json", text, 5, "");
    ASSERT_TRUE(server->waitForMainQueue());
    EXPECT_EQ((std::vector<std::string>{"text:hello"}), a->eventsSoFar());
    EXPECT_TRUE(b->eventsSoFar().empty());
    EXPECT_EQ("onGroupBlobReceived [APP TEXT UTF8]: A, blobSize=5, blobJson={\"payloadType\":1,\"source\":\"n1\","
              "\"target\":\"\"}\n\tsrc=n1\n\ttgt=\n"
              "onGroupBlobReceived [MIME]: nobody, blobSize=5, blobJson={\"payloadType\":5}\n\tsrc=\n\ttgt=\n",
              output());
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "QuendServer", "onGroupBlobReceived ERROR: Cannot parse blob info JSON"));
}

// Text blobs come from the other nodes of a group: a flood of them while the
// main queue is held meets a bound of its own, is counted and warned about
// once, and texts after the queue frees again still reach the pipeline, in
// order, after the ones the bound let through.
TEST_F(AudioPump, TextBlobsWhileTheMainQueueIsHeldAreBoundedAndLaterOnesArriveInOrder)
{
    MainQueueHold hold;
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    holdMainQueue(hold, nextTick++);
    auto numbered = [](const char* prefix, size_t i) {
        std::string text(4000, 't');
        const std::string label = prefix + std::to_string(i) + ":";
        text.replace(0, label.size(), label);
        return text;
    };
    auto blob = [](const std::string& text) {
        QuendServer::onGroupBlobReceived("A", "{\"payloadType\":1}", reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size(), "");
    };
    const uint64_t charge = 4000 + std::strlen("A") + QuendServer::kReceivedTextTaskBytes;
    const size_t accepted = QuendServer::kMaxReceivedTextsInFlightBytes / charge;
    const size_t sent = accepted + 40;
    for (size_t i = 0; i < sent; ++i) {
        blob(numbered("held", i));
    }
    EXPECT_EQ(accepted * charge, server->receivedTextsInFlightBytes());
    EXPECT_EQ(sent - accepted, server->receivedTextsDropped());
    // The back end's replies keep their own budget.
    EXPECT_EQ(0u, server->repliesInFlightBytes());
    releaseMainQueue(hold);
    ASSERT_TRUE(server->waitForMainQueue());
    EXPECT_EQ(0u, server->receivedTextsInFlightBytes());
    for (size_t i = 0; i < 3; ++i) {
        blob(numbered("after", i));
    }
    ASSERT_TRUE(server->waitForMainQueue());
    std::vector<std::string> expected{"start"};
    for (size_t i = 0; i < accepted; ++i) {
        expected.push_back("text:" + numbered("held", i));
    }
    for (size_t i = 0; i < 3; ++i) {
        expected.push_back("text:" + numbered("after", i));
    }
    const std::vector<std::string> events = a->eventsSoFar();
    ASSERT_EQ(expected.size(), events.size());
    EXPECT_TRUE(expected == events) << "texts out of order or not the first ones the bound let through";
    EXPECT_EQ(sent - accepted, server->receivedTextsDropped());
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::warning, "QuendServer",
                                               "text blobs from the groups wait beyond their bound")
                      .size());
}

TEST_F(AudioPump, TicksWhileNotRunningPostNothing)
{
    server->stop();
    const int writes = engine.writeCalls;
    engine.tick(1, 1);
    engine.tick(3, 50);
    EXPECT_EQ(writes, engine.writeCalls);
    EXPECT_EQ(0, engine.deviceCallback(101, 0, EngineSeam::kAudioDeviceOpCreateInstance, 0));
}

TEST_F(AudioPump, ConsoleStatsShowEveryGroupsCounters)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    reply(a, 5, samples(80, 1));
    tick(nextTick++);
    server->printStats();
    EXPECT_EQ("s\n"
              "                    A          0/         0          0/         0\n"
              "                    B          0/         0         80/         0\n",
              output());
}

} // namespace

namespace
{

// What the group does to the first transmission the daemon asks for.
struct Disruption
{
    const char* name;
    // Events the group raises, by slot, with their detail, after `afterTicks`
    // ticks of the transmission (or at once, for a refused begin).
    std::vector<std::pair<CorvelEventI_t CorvelEventCallbacks::*, const char*>> events;
    int afterTicks;
    bool refusesFirstBegin;
};

class TransmitDisruption : public AudioPump, public ::testing::WithParamInterface<Disruption>
{
};

// Whatever the group does to a transmission, the translated speech is
// written once, in order, and the side ends idle with nothing left.
TEST_P(TransmitDisruption, EveryTranslatedSampleIsWrittenOnceInOrder)
{
    const Disruption& d = GetParam();
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    engine.answerBegin = !d.refusesFirstBegin;
    reply(a, 5, samples(2000, 1));
    auto raise = [&] {
        for (const auto& [slot, detail] : d.events) {
            (engine.callbacks.*slot)("B", detail);
        }
        ASSERT_TRUE(server->waitForMainQueue());
    };
    if (d.refusesFirstBegin) {
        raise();
        engine.answerBegin = true;
    } else {
        for (int i = 0; i < d.afterTicks; ++i) {
            tick(nextTick++);
        }
        raise();
    }
    for (int i = 0; i < 600; ++i) {
        tick(nextTick++);
    }
    EXPECT_EQ(ramp(2000, 1), speechIn(engine.writtenTo(104)));
    const size_t begins = engine.callsNamed("corvelBeginGroupTx").size();
    EXPECT_EQ(2u, begins);
    server->withDevices([&] {
        const auto& mic = server->sessions()[0]->_entries[1]->_microphone;
        EXPECT_EQ(TransmitSession::State::idle, mic._session.state());
        EXPECT_EQ(0u, mic.pendingSamples());
        EXPECT_EQ(0u, mic._discarded);
    });
}

const char* const kNotConnected = R"({"groupTxDetail":{"status":-3}})";
const char* const kPriority = R"({"groupTxDetail":{"status":-6,"remotePriority":5}})";
const char* const kBusy = R"({"groupTxDetail":{"status":-7,"nonFdxMsHangRemaining":300}})";
const char* const kEnded = R"({"groupTxDetail":{"status":2}})";

INSTANTIATE_TEST_SUITE_P(
    Groups, TransmitDisruption,
    ::testing::Values(
        Disruption{"notConnected", {{&CorvelEventCallbacks::onGroupTxFailed, kNotConnected}}, 0, true},
        Disruption{"higherPriorityTalker", {{&CorvelEventCallbacks::onGroupTxFailed, kPriority}}, 0, true},
        Disruption{"halfDuplexBusy",
                   {{&CorvelEventCallbacks::onGroupRxStarted, ""},
                    {&CorvelEventCallbacks::onGroupTxFailed, kBusy},
                    {&CorvelEventCallbacks::onGroupRxEnded, ""}},
                   0,
                   true},
        Disruption{"maxTransmitTime",
                   {{&CorvelEventCallbacks::onGroupMaxTxTimeExceeded, ""},
                    {&CorvelEventCallbacks::onGroupTxEnded, kEnded}},
                   30,
                   false},
        Disruption{"usurped",
                   {{&CorvelEventCallbacks::onGroupTxUsurpedByPriority, kPriority},
                    {&CorvelEventCallbacks::onGroupTxEnded, kEnded}},
                   30,
                   false},
        Disruption{"leftAndRejoined",
                   {{&CorvelEventCallbacks::onGroupLeft, ""},
                    {&CorvelEventCallbacks::onGroupTxEnded, kEnded},
                    {&CorvelEventCallbacks::onGroupJoined, ""}},
                   30,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioPump, TicksThatFindThePumpBehindAreSkippedAndCounted)
{
    ASSERT_TRUE(server->waitForMainQueue());
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    EXPECT_EQ(12u, fallBehind(1));
    // Tick 1's phase 1 was running; the phases 1 and 3 of ticks 2 to 4 could
    // wait (six tasks); ticks 5 to 11 were skipped.
    EXPECT_EQ(7u, server->skippedTicks());
}

// The pump falling behind is worth a line when it happens, and one line a
// minute at most while it goes on; a daemon that caught up runs for months,
// and must not repeat an old total every minute all that time.
TEST_F(AudioPump, SkippedTicksAreLoggedWhenTheyHappenNotEveryMinuteAfter)
{
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    uint64_t t = 1;
    auto pumpLines = [&] {
        std::vector<std::string> found;
        for (const std::string& text : log.texts(ILogger::Level::warning, "QuendServer")) {
            if (text.rfind("audio pump behind:", 0) == 0) {
                found.push_back(text);
            }
        }
        return found;
    };
    const struct
    {
        int64_t advanceMs;  // before the step
        bool behind;
        size_t lines;  // after the step's on-time tick
    } steps[] = {
        {0, true, 1},        // at once
        {61000, false, 1},   // caught up: nothing new to say
        {600000, false, 1},  // ten minutes on time
        {1000, true, 2},     // behind again, a minute after the last line: at once
        {1000, true, 2},     // and again within the minute: counted
        {59000, false, 3},   // a minute after the last line: the new total
        {61000, false, 3},   // caught up again
    };
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        clockMs += steps[i].advanceMs;
        const uint64_t before = server->skippedTicks();
        if (steps[i].behind) {
            t = fallBehind(t);
            ASSERT_LT(before, server->skippedTicks());
        }
        tick(t++);
        if (steps[i].lines > expected.size()) {
            expected.push_back("audio pump behind: " + std::to_string(server->skippedTicks()) +
                               " ticks skipped so far");
        }
        ASSERT_EQ(steps[i].lines, expected.size());
        EXPECT_EQ(expected, pumpLines());
    }
}

TEST_F(AudioPump, SkippedTicksKeepTheirSpeechAndTheirHandOver)
{
    engine.queueSpeakerSamples(101, ramp(10000, 1));
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    for (; nextTick <= 40; ++nextTick) {
        tick(nextTick);
    }
    // Tick 41's read holds the main queue while the engine ticks on to 60.
    // A receiving pump posts only its reads between hand-overs: those of
    // ticks 42 to 47 wait and fill the queue's room, so the ticks from 47
    // to 60 are skipped (14), the 500 ms hand-over of tick 50 among them.
    MainQueueHold hold;
    holdMainQueue(hold, 41);
    engine.tick(3, 41);
    for (uint64_t t = 42; t <= 60; ++t) {
        engine.tick(1, t);
        engine.tick(3, t);
    }
    releaseMainQueue(hold);
    ASSERT_TRUE(server->waitForMainQueue());
    EXPECT_EQ(14u, server->skippedTicks());
    EXPECT_EQ((std::vector<std::string>{"start"}), a->eventsSoFar());

    // The first tick after them reads the skipped ticks' speech and hands
    // over what the missed hand-over would have, and the speech of the
    // ticks since: 61 ticks of it, in order.
    tick(61);
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:9760"}), a->eventsSoFar());
    ASSERT_EQ(9760u, a->pcm.size());
    for (size_t i = 0; i < 4880; ++i) {
        const auto value = static_cast<int16_t>(a->pcm[2 * i] | (a->pcm[2 * i + 1] << 8));
        ASSERT_EQ(static_cast<int16_t>(i + 1), value) << "sample " << i;
    }
    EXPECT_EQ(4880u, counter(&QuendServer::AppAudioDevice::_transferred, true));
    EXPECT_EQ(0u, counter(&QuendServer::AppAudioDevice::_discarded, true));
    // Back on time: one block per tick, the next hand-over on tick 100.
    for (nextTick = 62; nextTick <= 100; ++nextTick) {
        tick(nextTick);
    }
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:9760", "pcm:6240"}), a->eventsSoFar());
}

} // namespace
