// How LinguisticsProxyClient reads and hands on what the back end sends,
// with frames the simulator never makes: a header in two pieces, replies
// with no speech or no text, ids without their NUL, consumers missing.  The
// peer here is a scripted socket that writes bytes spelled out by hand.
#include "tests/service/ProxyTestSupport.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <algorithm>
#include <map>
#include <sstream>

using namespace ProxyTest;

namespace
{

using Bytes = std::vector<uint8_t>;

// A frame written out byte by byte, independently of the code under test.
Bytes rawFrame(uint8_t version, uint16_t op, uint16_t targetIndex, const std::string& payload)
{
    Bytes out = {version, 0, 0, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op),
                 static_cast<uint8_t>(targetIndex >> 8), static_cast<uint8_t>(targetIndex),
                 static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes rawFrame(uint16_t op, uint16_t targetIndex, const std::string& payload)
{
    return rawFrame(3, op, targetIndex, payload);
}

// Accepts connections on a loopback port one at a time; the test writes to
// the current one and can wait for the next.
class ScriptedBackEnd
{
public:
    // receiveBufferBytes > 0: a small window, so that a back end that does
    // not read soon leaves frames waiting in the client.
    explicit ScriptedBackEnd(int receiveBufferBytes = 0)
    {
        _listener = ServiceTest::loopbackListener(_port, receiveBufferBytes);
    }

    ~ScriptedBackEnd()
    {
        if (_connection >= 0) {
            ::close(_connection);
        }
        ::close(_listener);
    }

    int port() const { return _port; }

    // Accepts the next connection and reads its first frame (the pipeline
    // description); returns that frame's op, or -1.
    int accept()
    {
        if (_connection >= 0) {
            ::close(_connection);
        }
        _connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A client that never sends what a test waits for fails the test
        // rather than hanging it.
        const timeval limit{30, 0};
        ::setsockopt(_connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        uint8_t header[9];
        if (!readExactly(header, sizeof(header))) {
            return -1;
        }
        std::string payload((header[7] << 8) | header[8], '\0');
        if (!readExactly(payload.data(), payload.size())) {
            return -1;
        }
        return (header[3] << 8) | header[4];
    }

    // The ops of the frames the client sends on the current connection,
    // heartbeats left out, up to and including the first `last`; the list
    // ends early (without `last`) when the connection fails or stays silent.
    std::vector<int> opsUntil(int last)
    {
        std::vector<int> ops;
        for (const auto& frame : framesUntil(last)) {
            ops.push_back(frame.first);
        }
        return ops;
    }

    // The ops up to and including the first `last`, and the speech each PCM
    // frame carried (its payload past the pipeline id's terminator).
    std::pair<std::vector<int>, std::vector<std::vector<uint8_t>>> opsAndSpeechUntil(int last)
    {
        std::pair<std::vector<int>, std::vector<std::vector<uint8_t>>> seen;
        for (const auto& [op, payload] : framesUntil(last)) {
            seen.first.push_back(op);
            if (op == 3) {
                const std::string data = payload.substr(payload.find('\0') + 1);
                seen.second.emplace_back(data.begin(), data.end());
            }
        }
        return seen;
    }

    // The same frames with their payloads.
    std::vector<std::pair<int, std::string>> framesUntil(int last)
    {
        std::vector<std::pair<int, std::string>> frames;
        for (;;) {
            uint8_t header[9];
            if (!readExactly(header, sizeof(header))) {
                return frames;
            }
            std::string payload((header[7] << 8) | header[8], '\0');
            if (!readExactly(payload.data(), payload.size())) {
                return frames;
            }
            const int op = (header[3] << 8) | header[4];
            if (op == 5) {
                continue;
            }
            frames.emplace_back(op, std::move(payload));
            if (op == last) {
                return frames;
            }
        }
    }

    void write(const Bytes& bytes)
    {
        ASSERT_EQ(::send(_connection, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Ends the back end's side with a FIN.  Closing outright would send a
    // reset instead (the client's heartbeats lie unread), and a reset may
    // discard bytes the client has not read yet.
    void finish() { ::shutdown(_connection, SHUT_WR); }

private:
    bool readExactly(void* into, size_t count)
    {
        auto* bytes = static_cast<uint8_t*>(into);
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::recv(_connection, bytes + done, count - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int _listener = -1;
    int _connection = -1;
    int _port = 0;
};

// Opens a gate that holds a consumer and then destroys the client, so the
// consumer is never left blocked in a gate that is going away.
template <typename Gate>
struct ReleaseGate
{
    Gate& gate;
    std::unique_ptr<LinguisticsProxyClient>& client;
    ~ReleaseGate()
    {
        {
            std::lock_guard<std::mutex> hold(gate.mutex);
            gate.open = true;
        }
        gate.signal.notify_all();
        client.reset();
    }
};

class ProxyReplies : public ::testing::Test
{
protected:
    void start(bool withConsumers = true,
               const LinguisticsProxyClient::Settings& settings = ManualAnswerClock::settings())
    {
        client = std::make_unique<LinguisticsProxyClient>(
            "127.0.0.1", backEnd.port(), description(), withConsumers ? &Deliveries::onPcm : nullptr,
            deliveries.context(), withConsumers ? &Deliveries::onJson : nullptr, deliveries.context(), settings);
        client->start();
        ASSERT_EQ(backEnd.accept(), 1);
    }

    // A reply that must be delivered: proves that the stream is still framed
    // after whatever was sent before it.
    void expectStillFramed(size_t jsonBefore)
    {
        backEnd.write(rawFrame(9, 5, std::string("fr\0{\"ok\":1}", 11)));
        ASSERT_TRUE(waitUntil([&] { return deliveries.jsonCount() == jsonBefore + 1; }));
        std::lock_guard<std::mutex> hold(deliveries.mutex);
        EXPECT_EQ(deliveries.json.back().json, R"({"ok":1})");
    }

    void TearDown() override { client.reset(); }

    CapturingLogger log;
    ScriptedBackEnd backEnd;
    Deliveries deliveries;
    std::unique_ptr<LinguisticsProxyClient> client;
};

} // namespace

TEST_F(ProxyReplies, AHeaderInTwoPiecesIsOneFrame)
{
    start();
    const Bytes heartbeat = rawFrame(5, 0, "");
    backEnd.write(Bytes(heartbeat.begin(), heartbeat.begin() + 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    backEnd.write(Bytes(heartbeat.begin() + 4, heartbeat.end()));

    // A JSON reply cut inside its id and again inside its text.
    const Bytes json = rawFrame(9, 7, std::string("de\0{\"text\":\"hallo\"}", 19));
    backEnd.write(Bytes(json.begin(), json.begin() + 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    backEnd.write(Bytes(json.begin() + 10, json.begin() + 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    backEnd.write(Bytes(json.begin() + 20, json.end()));

    ASSERT_TRUE(waitUntil([&] { return deliveries.jsonCount() == 1; }));
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, "handle_OP_HEARTBEAT")), 1u);
    std::lock_guard<std::mutex> hold(deliveries.mutex);
    EXPECT_EQ(deliveries.json[0].language, "de");
    EXPECT_EQ(deliveries.json[0].targetIndex, 7);
    EXPECT_EQ(deliveries.json[0].json, R"({"text":"hallo"})");
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, "readSocketMessage failed ... pausing")),
              0u);
}

// The back end's heartbeats carry nothing for a consumer: the reader logs
// them as it reads them and wakes "liPrxClQ" only for replies, so an idle
// connection costs one thread's wake-up per heartbeat.
TEST_F(ProxyReplies, HeartbeatsAreLoggedWhereReadAndOnlyRepliesAreHandedOn)
{
    start();
    constexpr size_t kHeartbeats = 5;
    Bytes heartbeats;
    for (size_t i = 0; i < kHeartbeats; ++i) {
        const Bytes one = rawFrame(5, 0, "");
        heartbeats.insert(heartbeats.end(), one.begin(), one.end());
    }
    backEnd.write(heartbeats);
    ASSERT_TRUE(waitUntil([&] {
        return log.count(ILogger::Level::debug, "liPrxClient", line(*client, "handle_OP_HEARTBEAT")) == kHeartbeats;
    }));
    EXPECT_EQ(client->getStatistics().framesReceived, kHeartbeats);
    EXPECT_EQ(client->getStatistics().deliveryTasks, 0u);

    expectStillFramed(0);
    const LinguisticsProxyClient::Statistics stats = client->getStatistics();
    EXPECT_EQ(stats.framesReceived, kHeartbeats + 1);
    EXPECT_EQ(stats.deliveryTasks, 1u);
    EXPECT_EQ(stats.queuedReplies, 0u);
}

TEST_F(ProxyReplies, RepliesWithoutContentAreDroppedAndTheStreamStaysFramed)
{
    struct Row
    {
        const char* what;
        Bytes frame;
        ILogger::Level level;
        std::string message;  // empty: nothing logged for it
        size_t pcmDelivered;  // speech bytes the consumer got
    };
    // The two bytes go first: behind a lone byte the target owes one, and
    // they would go to pay it (ALoneByteOfSpeechOwesTheNextDeliveryItsFirstByte).
    const std::vector<Row> rows = {
        {"two bytes of speech", rawFrame(4, 5, std::string("fr\0\x01\x02", 5)), ILogger::Level::warning, "", 2},
        {"one byte of speech", rawFrame(4, 5, std::string("fr\0\x01", 4)), ILogger::Level::warning,
         "no pcm received!!!", 0},
        {"no speech", rawFrame(4, 5, std::string("fr\0", 3)), ILogger::Level::warning, "no pcm received!!!", 0},
        {"empty text", rawFrame(9, 7, std::string("de\0", 3)), ILogger::Level::warning, "no json received!!!", 0},
        {"speech id without NUL", rawFrame(4, 5, "fr\x01\x02"), ILogger::Level::warning, "", 0},
        {"text id without NUL", rawFrame(9, 5, "fr{}"), ILogger::Level::warning, "", 0},
        {"op 0", rawFrame(0, 0, "xyz"), ILogger::Level::error, "unsupported op code 0", 0},
        {"op 8", rawFrame(8, 0, ""), ILogger::Level::error, "unsupported op code 8", 0},
        {"op 11", rawFrame(11, 0, "a"), ILogger::Level::error, "unsupported op code 11", 0},
        {"OP_PCM sent back", rawFrame(3, 0, std::string("p-g1\0\x01\x02", 7)), ILogger::Level::error,
         "unsupported op code 3", 0},
        {"heartbeat with a payload", rawFrame(5, 0, "\x01\x02\x03"), ILogger::Level::warning, "", 0},
    };
    start();
    size_t json = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        backEnd.write(row.frame);
        expectStillFramed(json++);
        const std::vector<std::string> warnings = log.texts(ILogger::Level::warning, "liPrxClient");
        const std::vector<std::string> errors = log.texts(ILogger::Level::error, "liPrxClient");
        if (row.message.empty()) {
            EXPECT_TRUE(warnings.empty() && errors.empty());
        } else {
            EXPECT_EQ(log.texts(row.level, "liPrxClient"), std::vector<std::string>{line(*client, row.message)});
        }
        auto speech = deliveries.speechByTarget();
        EXPECT_EQ(speech[5].size(), row.pcmDelivered);
        std::lock_guard<std::mutex> hold(deliveries.mutex);
        deliveries.pcm.clear();
    }
    // None of them cost the connection.
    EXPECT_EQ(client->getStatistics().pipelinesCreated, 1u);
}

// A reply of one speech byte is not handed on, but the byte was part of the
// target's stream: the consumer pairs bytes across replies, so the next
// delivery for that target gives up its first byte, and every sample after
// it is made of the same two bytes as in the back end's stream.
TEST_F(ProxyReplies, ALoneByteOfSpeechOwesTheNextDeliveryItsFirstByte)
{
    struct Reply
    {
        uint16_t target;
        Bytes speech;
    };
    struct Row
    {
        const char* what;
        std::vector<Reply> replies;
        Bytes delivered5;  // what target 5's consumer gets, concatenated
        uint64_t bytesSkipped;
    };
    const std::vector<Row> rows = {
        {"after an odd reply", {{5, {1, 2, 3}}, {5, {4}}, {5, {5, 6, 7, 8}}}, {1, 2, 3, 6, 7, 8}, 1},
        {"two lone bytes owe nothing", {{5, {1, 2}}, {5, {3}}, {5, {4}}, {5, {5, 6}}}, {1, 2, 5, 6}, 0},
        {"owed through a two-byte reply",
         {{5, {1, 2}}, {5, {3}}, {5, {4, 5}}, {5, {6, 7, 8, 9}}},
         {1, 2, 7, 8, 9},
         3},
        {"another target's lone byte", {{5, {1, 2}}, {6, {9}}, {5, {3, 4}}}, {1, 2, 3, 4}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        client.reset();
        deliveries.pcm.clear();
        deliveries.json.clear();
        start();
        for (const Reply& reply : row.replies) {
            backEnd.write(rawFrame(4, reply.target, std::string("fr\0", 3) + std::string(reply.speech.begin(),
                                                                                          reply.speech.end())));
        }
        expectStillFramed(0);
        EXPECT_EQ(deliveries.speechByTarget()[5], row.delivered5);
        EXPECT_EQ(client->getStatistics().replyPcmBytesDropped, row.bytesSkipped);
    }
}

// The back end's speech on a new connection starts on a whole sample, while
// the consumer still holds the odd byte a connection that ended halfway
// through a sample left it: the first delivery of the new connection gives
// up its first byte, so the samples after it are the back end's again.  A
// reply still waiting when its connection ends settles the debt only once
// it is handled itself.
TEST_F(ProxyReplies, SpeechOnANewConnectionStartsOnAWholeSample)
{
    struct Reply
    {
        uint16_t target;
        Bytes speech;
    };
    struct Row
    {
        const char* what;
        std::vector<Reply> before;  // on the first connection
        bool holdConsumer;          // the first reply holds the consumer until the second connection's arrive
        std::vector<Reply> after;   // on the second connection
        std::vector<Bytes> delivered5;
        uint64_t bytesSkipped;
    };
    const std::vector<Row> rows = {
        {"ended odd", {{5, {1, 2, 3}}}, false, {{5, {10, 11, 12, 13}}}, {{1, 2, 3}, {11, 12, 13}}, 1},
        {"ended even", {{5, {1, 2, 3}}, {5, {4, 5, 6}}}, false, {{5, {10, 11}}}, {{1, 2, 3}, {4, 5, 6}, {10, 11}}, 0},
        {"another target ended odd", {{5, {1, 2}}, {6, {7, 8, 9}}}, false, {{5, {10, 11}}}, {{1, 2}, {10, 11}}, 0},
        {"ended odd on a lone byte", {{5, {1, 2}}, {5, {3}}}, false, {{5, {10, 11, 12}}}, {{1, 2}, {10, 11, 12}}, 0},
        {"ended odd while its speech waited",
         {{5, {1, 2}}, {5, {3, 4, 5}}},
         true,
         {{5, {10, 11, 12, 13}}},
         {{1, 2}, {3, 4, 5}, {11, 12, 13}},
         1},
    };
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable signal;
        bool entered = false;
        bool open = false;
        std::vector<Bytes> pcm5;
        size_t texts = 0;
    };
    static Gate* current = nullptr;
    auto gatedPcm = [](LinguisticsProxyClient*, const char*, uint16_t target, const uint8_t* bytes, size_t count,
                       uint64_t) {
        Gate& g = *current;
        std::unique_lock<std::mutex> hold(g.mutex);
        if (target == 5) {
            g.pcm5.emplace_back(bytes, bytes + count);
        }
        g.entered = true;
        g.signal.notify_all();
        g.signal.wait(hold, [&g] { return g.open; });
    };
    auto countText = [](LinguisticsProxyClient*, const char*, uint16_t, const char*, uint64_t) {
        std::lock_guard<std::mutex> hold(current->mutex);
        current->texts += 1;
    };
    auto speech = [](const Reply& reply) {
        return rawFrame(4, reply.target, std::string("fr\0", 3) + std::string(reply.speech.begin(), reply.speech.end()));
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Gate gate;
        gate.open = !row.holdConsumer;
        current = &gate;
        ReleaseGate<Gate> release{gate, client};

        client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", backEnd.port(), description(), gatedPcm, 0,
                                                          countText, 0);
        client->start();
        ASSERT_EQ(backEnd.accept(), 1);
        for (const Reply& reply : row.before) {
            backEnd.write(speech(reply));
        }
        if (row.holdConsumer) {
            std::unique_lock<std::mutex> hold(gate.mutex);
            ASSERT_TRUE(gate.signal.wait_for(hold, std::chrono::seconds(60), [&gate] { return gate.entered; }));
        }
        ASSERT_TRUE(waitUntil([&] { return client->getStatistics().framesReceived == row.before.size(); }));
        backEnd.finish();
        ASSERT_EQ(backEnd.accept(), 1);
        for (const Reply& reply : row.after) {
            backEnd.write(speech(reply));
        }
        // Handled after all the speech before it.
        backEnd.write(rawFrame(9, 7, std::string("de\0{}", 5)));
        ASSERT_TRUE(waitUntil(
            [&] { return client->getStatistics().framesReceived == row.before.size() + row.after.size() + 1; }));
        {
            std::lock_guard<std::mutex> hold(gate.mutex);
            gate.open = true;
        }
        gate.signal.notify_all();
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> hold(gate.mutex);
            return gate.texts == 1;
        }));
        EXPECT_EQ(client->getStatistics().replyPcmBytesDropped, row.bytesSkipped);
        std::lock_guard<std::mutex> hold(gate.mutex);
        EXPECT_EQ(gate.pcm5, row.delivered5);
    }
}

// The back end takes speech only inside a burst.  A connection lost in the
// middle of one would leave the rest of the talk spurt outside any burst on
// the next connection, never translated: a burst still open is started again
// right behind the pipeline, with the speech the lost connection took of it;
// one that ended and was answered is not.
TEST_F(ProxyReplies, ABurstOpenWhenItsConnectionIsLostStartsAgainOnTheNext)
{
    const Bytes speech = pattern(1600);
    start();
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    ASSERT_TRUE(client->sendStartOfBurstNotification());
    client->sendPcm(speech.data(), speech.size());
    EXPECT_EQ(backEnd.opsUntil(3), (std::vector<int>{6, 3}));

    backEnd.finish();
    ASSERT_EQ(backEnd.accept(), 1);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    client->sendPcm(speech.data(), speech.size());
    ASSERT_TRUE(client->sendEndOfBurstNotification());
    EXPECT_EQ(backEnd.opsUntil(7), (std::vector<int>{6, 3, 3, 7}));
    // Answered: both audio targets spoke after the end, then stayed quiet
    // beyond the quiet that ends an answer.
    ASSERT_TRUE(waitUntil([&] { return client->getStatistics().kept.burstsKept == 1; }));
    backEnd.write(rawFrame(4, 5, std::string("fr\0\x01\x02", 5)));
    backEnd.write(rawFrame(4, 7, std::string("de\0\x01\x02", 5)));
    ASSERT_TRUE(waitUntil([&] { return client->getStatistics().framesReceived == 2; }));
    ManualAnswerClock::advance(2500);
    ASSERT_TRUE(waitUntil([&] { return client->getStatistics().kept.burstsKept == 0; }));
    EXPECT_EQ(client->getStatistics().kept.burstsAnswered, 1u);

    backEnd.finish();
    ASSERT_EQ(backEnd.accept(), 1);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    ASSERT_TRUE(client->sendText("after"));
    EXPECT_EQ(backEnd.opsUntil(10), (std::vector<int>{10}));
    EXPECT_EQ(client->getStatistics().pipelinesCreated, 3u);
}

// A back end answers a burst at its end, and a pipeline lost with its
// connection forgets the burst's speech: what the lost connection took of a
// burst still open goes again on the next connection, ahead of the rest, so
// the translation is of the whole talk spurt rather than of its tail (or of
// nothing, when the connection went during the burst's closing hold).  A
// start inside the burst (the next talker keyed up in the hold) begins a new
// burst at the back end: the speech before it goes again as a burst of its
// own, then the open one.
TEST_F(ProxyReplies, SpeechTheLostConnectionTookOfAnOpenBurstGoesAgainOnTheNext)
{
    struct Case
    {
        const char* name;
        std::string before;  // S start, P 1600 bytes of speech; on the first connection
        std::vector<int> opsBefore;
        std::vector<int> opsAfter;  // the next connection's, to its end mark
    };
    const Case cases[] = {
        {"one start", "SPP", {6, 3, 3}, {6, 3, 3, 3, 7}},
        {"a start inside the burst", "SPSP", {6, 3, 6, 3}, {6, 3, 7, 6, 3, 3, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> spoken;
        start();
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        for (char step : c.before) {
            if (step == 'S') {
                ASSERT_TRUE(client->sendStartOfBurstNotification());
            } else {
                spoken.push_back(pattern(1600, static_cast<uint8_t>(spoken.size() + 1)));
                client->sendPcm(spoken.back().data(), spoken.back().size());
            }
        }
        std::vector<int> opsBefore;
        while (opsBefore.size() < c.opsBefore.size()) {
            const std::vector<int> more = backEnd.opsUntil(3);
            ASSERT_FALSE(more.empty());
            opsBefore.insert(opsBefore.end(), more.begin(), more.end());
        }
        EXPECT_EQ(opsBefore, c.opsBefore);

        backEnd.finish();
        ASSERT_EQ(backEnd.accept(), 1);
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        spoken.push_back(pattern(1600, 9));
        client->sendPcm(spoken.back().data(), spoken.back().size());
        ASSERT_TRUE(client->sendEndOfBurstNotification());
        std::vector<int> ops;
        std::vector<Bytes> speech;
        while (std::count(ops.begin(), ops.end(), 7) < std::count(c.opsAfter.begin(), c.opsAfter.end(), 7)) {
            auto [more, moreSpeech] = backEnd.opsAndSpeechUntil(7);
            ASSERT_FALSE(more.empty());
            ops.insert(ops.end(), more.begin(), more.end());
            speech.insert(speech.end(), moreSpeech.begin(), moreSpeech.end());
        }
        EXPECT_EQ(ops, c.opsAfter);
        EXPECT_TRUE(speech == spoken) << speech.size() << " speech frames";
        // Each byte handed over counts once as sent; the second sending apart.
        ASSERT_TRUE(waitUntil([&] { return client->getStatistics().queuedFrames == 0; }));
        const LinguisticsProxyClient::Statistics stats = client->getStatistics();
        EXPECT_EQ(stats.pcmBytesSent, 4800u);
        EXPECT_EQ(stats.pcmBytesResent, 3200u);
        EXPECT_EQ(stats.pcmBytesDropped, 0u);
        client.reset();
    }
}

// The protocol has no acknowledgement and no reply says which speech it
// answers (a translator answers sentence by sentence, targets at lags of
// their own), so the client keeps a burst's speech until the burst has ended
// and both audio targets (5 and 7) have finished answering it: they answered
// it, then stayed quiet longer than the pace each has shown (its delay
// before answering, its pauses) allows: that pace plus half of it, at least
// plus 500 ms.
// Each case runs on the first connection, on a clock moved by hand; then the
// connection is lost, and the case names what the next one gets again, in
// the bursts it was spoken in.  The whole matrix of back ends and cut points
// is replayed against the keeping rule itself (KeptSpeechTest); these cases
// show the client feeds it what the wire carries.
TEST_F(ProxyReplies, SpeechIsKeptUntilEveryTargetHasFinishedAnsweringItsBurstAndGoesAgainOnTheNextConnection)
{
    struct Case
    {
        const char* name;
        // Steps on the first connection, separated by blanks: S start, E
        // end, P 1600 bytes of speech (numbered from 1), A translated speech
        // for target 5, B for target 7, T translated text, +N the clock
        // moves N ms, =N wait until N ended bursts are kept.
        const char* steps;
        // What the next connection gets before the test's closing text: S
        // and E marks and the numbers of the speech frames sent again.
        const char* again;
    };
    const Case cases[] = {
        {"nothing answered", "S P +500 P +500 P", "S 1 2 3"},
        {"an open burst stays whole however much was answered", "S P +100 A B +1000 P +100 A B +3000 A B P",
         "S 1 2 3"},
        {"answered at once, before the end mark: let go a short quiet later", "S P A B +1000 E +100 =0", ""},
        {"answered before the end, then quiet less than the pace allows: kept", "S P +100 A B E +500 =1", "S 1 E"},
        {"a pause shorter than the delay the back end showed: kept",
         "S P +3000 A B E +2000 A B +3500 =1", "S 1 E"},
        {"quiet longer than the delay allows: let go", "S P +3000 A B E +2000 A B +5000 =0", ""},
        {"text answers no speech: kept", "S P E +100 T +3000 =1", "S 1 E"},
        {"one target still to answer: kept", "S P E +100 A +3000 =1", "S 1 E"},
        {"both answered after the end but one not yet quiet: kept", "S P E +100 A B +500 B +900 =1", "S 1 E"},
        {"both answered after the end and quiet: let go", "S P E +100 A B +2500 =0", ""},
        {"the first burst let go, the second still answered", "S P E +100 A B +2500 =0 S P P E +100 A B +500 =1",
         "S 2 3 E"},
        {"a burst left unanswered takes the next one's run: the next waits for a run of its own",
         "S P E +100 A B +2500 =0 S P E +3000 S P E +100 A B +2500 =1", "S 3 E"},
        {"a burst spoken while that run went on waits for an answer of its own",
         "S P E +100 A B +2500 =0 S P E +3000 S P +100 A B P E +2500 =1", "S 3 4 E"},
        {"no pace shown yet: nothing is judged answered", "S P E +3000 S P E +100 A B +2500 =2", "S 1 E S 2 E"},
        {"ended and open bursts go again in order", "S P E +100 S P +100 A", "S 1 E S 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        std::vector<Bytes> spoken;
        uint64_t replies = 0;
        std::istringstream steps(c.steps);
        for (std::string step; steps >> step;) {
            if (step == "S") {
                ASSERT_TRUE(client->sendStartOfBurstNotification());
                EXPECT_EQ(backEnd.opsUntil(6), (std::vector<int>{6}));
            } else if (step == "E") {
                ASSERT_TRUE(client->sendEndOfBurstNotification());
                EXPECT_EQ(backEnd.opsUntil(7), (std::vector<int>{7}));
                // Recorded as written on the clock as it stands.
                ASSERT_TRUE(waitUntil([&] { return client->getStatistics().queuedFrames == 0; }));
            } else if (step == "P") {
                spoken.push_back(pattern(1600, static_cast<uint8_t>(spoken.size() + 1)));
                client->sendPcm(spoken.back().data(), spoken.back().size());
                EXPECT_EQ(backEnd.opsUntil(3), (std::vector<int>{3}));
                ASSERT_TRUE(waitUntil([&] { return client->getStatistics().pcmFramesSent == spoken.size(); }));
            } else if (step[0] == '+') {
                ManualAnswerClock::advance(std::stoll(step.substr(1)));
            } else if (step[0] == '=') {
                const uint64_t awaiting = std::stoull(step.substr(1));
                ASSERT_TRUE(waitUntil([&] { return client->getStatistics().kept.burstsKept == awaiting; }))
                    << client->getStatistics().kept.burstsKept << " ended bursts kept";
            } else {
                const std::map<std::string, Bytes> reply = {
                    {"A", rawFrame(4, 5, std::string("fr\0\x01\x02", 5))},
                    {"B", rawFrame(4, 7, std::string("de\0\x01\x02", 5))},
                    {"T", rawFrame(9, 5, std::string("fr\0{}", 5))},
                };
                ASSERT_EQ(reply.count(step), 1u) << step;
                backEnd.write(reply.at(step));
                ++replies;
                ASSERT_TRUE(waitUntil([&] { return client->getStatistics().framesReceived == replies; }));
            }
        }

        backEnd.finish();
        ASSERT_EQ(backEnd.accept(), 1);
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        ASSERT_TRUE(client->sendText("after"));
        std::string again;
        size_t framesAgain = 0;
        for (const auto& [op, payload] : backEnd.framesUntil(10)) {
            if (op == 3) {
                const std::string data = payload.substr(payload.find('\0') + 1);
                const auto number = std::find(spoken.begin(), spoken.end(), Bytes(data.begin(), data.end()));
                again += number == spoken.end() ? " ?" : " " + std::to_string(number - spoken.begin() + 1);
                ++framesAgain;
            } else if (op != 10) {
                again += op == 6 ? " S" : op == 7 ? " E" : " op" + std::to_string(op);
            }
        }
        EXPECT_EQ(again.empty() ? again : again.substr(1), c.again);
        // Counted once the write returns, which may be just after the back end read it.
        ASSERT_TRUE(waitUntil([&] { return client->getStatistics().queuedFrames == 0; }));
        EXPECT_EQ(client->getStatistics().pcmBytesResent, 1600u * framesAgain);
        EXPECT_EQ(client->getStatistics().pcmBytesDropped, 0u);
        client.reset();
    }
}

// A talker may hold the key for a minute: a burst that long goes again whole
// after a cut, however the pump framed it.  Beyond the bound on kept speech
// (90 s) the oldest goes, counted and logged once for the burst.
TEST_F(ProxyReplies, AMinuteLongBurstGoesAgainWholeAndOnlyAnOverlongOneLosesItsOldestSpeech)
{
    struct Case
    {
        int seconds;            // of speech, in frames of 500 ms
        int secondsAgain;       // the newest seconds the next connection gets again
        size_t warnings;        // "passed" lines logged
    };
    const Case cases[] = {{70, 70, 0}, {100, 90, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s");
        log.clear();
        start();
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        ASSERT_TRUE(client->sendStartOfBurstNotification());
        const int frames = c.seconds * 2;
        std::vector<Bytes> spoken;
        for (int i = 0; i < frames; ++i) {
            Bytes speech = pattern(8000, static_cast<uint8_t>(i));
            speech[0] = static_cast<uint8_t>(i >> 8);  // unique past 256 frames
            speech[1] = static_cast<uint8_t>(i);
            spoken.push_back(speech);
            client->sendPcm(speech.data(), speech.size());
            // Read as the pump hands it over, so no backlog bound is met.
            EXPECT_EQ(backEnd.opsUntil(3), i == 0 ? (std::vector<int>{6, 3}) : (std::vector<int>{3}));
        }
        ASSERT_TRUE(waitUntil([&] { return client->getStatistics().pcmFramesSent == spoken.size(); }));

        backEnd.finish();
        ASSERT_EQ(backEnd.accept(), 1);
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        ASSERT_TRUE(client->sendEndOfBurstNotification());
        const auto [ops, speech] = backEnd.opsAndSpeechUntil(7);
        const std::vector<Bytes> newest(spoken.end() - c.secondsAgain * 2, spoken.end());
        EXPECT_EQ(ops.front(), 6);
        EXPECT_EQ(ops.size(), newest.size() + 2);
        EXPECT_TRUE(speech == newest) << speech.size() << " frames again";
        const LinguisticsProxyClient::Statistics stats = client->getStatistics();
        EXPECT_EQ(stats.kept.bytesOverBound, static_cast<uint64_t>(c.seconds - c.secondsAgain) * 16000);
        EXPECT_EQ(stats.pcmBytesDropped, 0u);
        size_t passed = 0;
        for (const std::string& text : log.texts(ILogger::Level::warning, "liPrxClient")) {
            passed += text.find("speech kept for the next connection passed") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(passed, c.warnings);
        client.reset();
    }
}

// What the talker says while the back end is away (between a lost
// connection and the next) is held for the next connection, inside the
// bursts it was spoken in, behind what the lost connection took of the burst
// open when it went; burst marks asked for while away are refused as before,
// and the next connection's marks make up for them.
TEST_F(ProxyReplies, SpeechHandedOverWhileTheBackEndIsAwayReachesTheNextConnectionInItsBursts)
{
    struct Case
    {
        const char* name;
        std::string before;  // S start, E end, P 1600 bytes of speech; on the first connection
        std::string away;    // the same, while the back end is away
        std::string after;   // the same, on the next connection
        std::vector<int> ops;  // on the next connection, up to a closing text
        size_t pcmBytesDropped;
    };
    const Case cases[] = {
        {"a burst goes on", "SP", "PP", "E", {6, 3, 3, 3, 7, 10}, 0},
        {"a burst ends", "SP", "PE", "", {6, 3, 3, 7, 10}, 0},
        {"another burst begins", "SP", "PESP", "E", {6, 3, 3, 7, 6, 3, 7, 10}, 0},
        {"a burst begins", "", "SP", "E", {6, 3, 7, 10}, 0},
        {"no burst", "", "P", "", {10}, 1600},
        {"a burst goes on in silence", "SP", "", "E", {6, 3, 7, 10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t seed = 0;
        std::vector<std::string> heldSpeech;
        // The speech the next connection carries: what the first one took
        // (every burst there is still open when it goes), then what waited.
        auto play = [&](const std::string& steps, bool connected, bool lostWithItsConnection = false) {
            for (char step : steps) {
                if (step == 'S') {
                    EXPECT_EQ(client->sendStartOfBurstNotification(), connected);
                } else if (step == 'E') {
                    EXPECT_EQ(client->sendEndOfBurstNotification(), connected);
                } else {
                    const Bytes speech = pattern(1600, ++seed);
                    client->sendPcm(speech.data(), speech.size());
                    if (!connected || !heldSpeech.empty() || lostWithItsConnection) {
                        heldSpeech.emplace_back(speech.begin(), speech.end());
                    }
                }
            }
        };
        start();
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        play(c.before, true, true);
        ASSERT_TRUE(client->sendText("before"));
        ASSERT_EQ(backEnd.opsUntil(10).back(), 10);

        backEnd.finish();
        ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
        play(c.away, false);
        ASSERT_EQ(backEnd.accept(), 1);
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        play(c.after, true);
        ASSERT_TRUE(client->sendText("after"));

        std::vector<int> ops;
        std::vector<std::string> speech;
        for (const auto& [op, payload] : backEnd.framesUntil(10)) {
            ops.push_back(op);
            if (op == 3) {
                speech.push_back(payload.substr(payload.find('\0') + 1));
            }
        }
        EXPECT_EQ(ops, c.ops);
        if (c.pcmBytesDropped == 0) {
            // Compared whole rather than printed: the bytes say nothing.
            EXPECT_TRUE(speech == heldSpeech) << speech.size() << " speech frames, " << heldSpeech.size() << " held";
        }
        EXPECT_EQ(client->getStatistics().pcmBytesDropped, c.pcmBytesDropped);
        client.reset();
    }
}

// Held speech is for the next connection of this run only: a stop drops it.
TEST_F(ProxyReplies, SpeechHeldWhileTheBackEndIsAwayIsDroppedByAStop)
{
    // The back end listens throughout: after the lost connection the reader
    // pauses longer than the test runs (the stop cuts the pause short), so it
    // cannot connect again and send the held speech, however late the test's
    // thread gets to look at it.
    LinguisticsProxyClient::Settings settings = ManualAnswerClock::settings();
    settings.pauseMs = 10 * 60 * 1000;
    start(true, settings);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    ASSERT_TRUE(client->sendStartOfBurstNotification());
    EXPECT_EQ(backEnd.opsUntil(6), (std::vector<int>{6}));
    backEnd.finish();
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    const Bytes speech = pattern(1600);
    client->sendPcm(speech.data(), speech.size());
    EXPECT_EQ(client->getStatistics().queuedPcmBytes, 1600u);

    client->stop();
    EXPECT_EQ(client->getStatistics().queuedPcmBytes, 0u);
    EXPECT_EQ(client->getStatistics().pcmBytesDropped, 1600u);
    client->start();
    ASSERT_EQ(backEnd.accept(), 1);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    ASSERT_TRUE(client->sendText("after"));
    // The burst is still open for the caller, so it starts again, empty.
    EXPECT_EQ(backEnd.opsUntil(10), (std::vector<int>{6, 10}));
}

// Frames the client had queued and not yet written when its connection
// went are the next connection's first, behind the start of their burst.
TEST(ProxyRepliesBacklog, FramesQueuedWhenTheConnectionGoesAreSentOnTheNext)
{
    CapturingLogger log;
    ScriptedBackEnd backEnd(4096);
    Deliveries deliveries;
    auto client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", backEnd.port(), description(),
                                                           &Deliveries::onPcm, deliveries.context(),
                                                           &Deliveries::onJson, deliveries.context());
    client->start();
    ASSERT_EQ(backEnd.accept(), 1);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    ASSERT_TRUE(client->sendStartOfBurstNotification());
    // The back end reads nothing: past its small window and the kernel's
    // unsent limit the frames wait in the client.
    const Bytes speech = pattern(8000);
    for (int i = 0; i < 20; ++i) {
        client->sendPcm(speech.data(), speech.size());
    }
    ASSERT_TRUE(waitUntil([&] { return client->getStatistics().queuedPcmBytes >= 8000; }));

    backEnd.finish();
    ASSERT_EQ(backEnd.accept(), 1);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    ASSERT_TRUE(client->sendEndOfBurstNotification());
    // The burst was never answered: all of it, what the old connection took
    // (the frame it had begun too) and what waited, goes on the next.
    const std::vector<int> ops = backEnd.opsUntil(7);
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops.front(), 6);
    EXPECT_EQ(ops.back(), 7);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 3), 20);
    // The reader counts a frame as sent once its write returns, which may be
    // after the back end has read it (and the end behind it): until then its
    // speech still counts as waiting.
    ASSERT_TRUE(waitUntil([&] { return client->getStatistics().queuedPcmBytes == 0; }));
    const LinguisticsProxyClient::Statistics stats = client->getStatistics();
    // Each frame counts once as first sent, whether the old connection took
    // it whole, began it, or never had it; what went again apart.
    EXPECT_EQ(stats.pcmFramesDropped, 0u);
    EXPECT_EQ(stats.pcmFramesSent, 20u);
    EXPECT_EQ(stats.pcmBytesSent, 20u * 8000);
    EXPECT_EQ(stats.pcmFramesResent, stats.kept.bytesHandedOn / 8000);
    client.reset();
}

TEST_F(ProxyReplies, RepliesWithoutAConsumerAreReported)
{
    start(false);
    backEnd.write(rawFrame(4, 5, std::string("fr\0\x01\x02", 5)));
    backEnd.write(rawFrame(9, 5, std::string("fr\0{}", 5)));
    ASSERT_TRUE(waitUntil([&] { return log.texts(ILogger::Level::error, "liPrxClient").size() == 2; }));
    EXPECT_EQ(log.texts(ILogger::Level::error, "liPrxClient"),
              (std::vector<std::string>{line(*client, "no _pcmConsumer!!!"), line(*client, "no _jsonConsumer!!!")}));
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, "handle_OP_CONSUME_TARGET_JSON, len=2")),
              1u);
}

TEST_F(ProxyReplies, AConnectionClosedInsideAHeaderIsReadAsAFailure)
{
    start();
    ::testing::internal::CaptureStdout();
    const Bytes heartbeat = rawFrame(5, 0, "");
    backEnd.write(Bytes(heartbeat.begin(), heartbeat.begin() + 4));
    backEnd.finish();
    // Pause, then a new connection that starts with the pipeline again.
    EXPECT_EQ(backEnd.accept(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "insufficient header data\n");
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, "readSocketMessage failed ... pausing")),
              1u);
}

// Received frames still queued when the client stops are dropped, not
// delivered, and their buffers go back to the pool.
TEST_F(ProxyReplies, FramesNotYetHandledAtStopAreDropped)
{
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable signal;
        bool entered = false;
        bool open = false;
        std::atomic<int> calls{0};
    };
    // The consumer is a plain function, so it reaches this run's gate
    // through a static; the gate itself is new for every run, so the test
    // also holds when repeated in one process.
    Gate gate;
    static Gate* current = nullptr;
    current = &gate;
    // However the test ends, the client (and the consumer blocked in the
    // gate) is gone before the gate.
    ReleaseGate<Gate> release{gate, client};
    auto blockingConsumer = [](LinguisticsProxyClient*, const char*, uint16_t, const char*, uint64_t) {
        Gate& g = *current;
        g.calls.fetch_add(1);
        std::unique_lock<std::mutex> hold(g.mutex);
        g.entered = true;
        g.signal.notify_all();
        g.signal.wait(hold, [&g] { return g.open; });
    };
    PoolStats before;
    ProxyBufferPool::instance().getStats(before);

    client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", backEnd.port(), description(), nullptr, 0,
                                                      blockingConsumer, 0);
    client->start();
    ASSERT_EQ(backEnd.accept(), 1);
    for (int i = 0; i < 5; ++i) {
        backEnd.write(rawFrame(9, 5, std::string("fr\0{}", 5)));
    }
    {
        std::unique_lock<std::mutex> hold(gate.mutex);
        ASSERT_TRUE(gate.signal.wait_for(hold, std::chrono::seconds(10), [&gate] { return gate.entered; }));
    }
    // Let the other four arrive and queue behind the blocked one.
    ASSERT_TRUE(waitUntil([&] { return client->getStatistics().framesReceived >= 5; }));

    std::thread stopper([&] { client->stop(); });
    // The gate stays shut until the stop has reached the queue, however long
    // a loaded machine takes to run the stopping thread.
    const bool stopReachedTheQueue = waitUntil([&] { return !client->isDeliveringFrames(); });
    {
        std::lock_guard<std::mutex> hold(gate.mutex);
        gate.open = true;
        gate.signal.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(stopReachedTheQueue);
    EXPECT_EQ(gate.calls.load(), 1);

    client.reset();
    PoolStats after;
    ProxyBufferPool::instance().getStats(after);
    EXPECT_EQ(after.activeObjects, before.activeObjects);
}

// A consumer held up while the back end floods: the replies waiting for it
// stay within their bounds by losing the oldest speech first; texts and
// heartbeats all arrive, in order, and speech dropped in odd byte counts
// never shifts the samples that follow by a byte.
TEST_F(ProxyReplies, RepliesWaitingForAHeldConsumerAreBoundedOldestSpeechFirst)
{
    struct Row
    {
        const char* what;
        size_t maxQueuedReplies;
        size_t backlogBytes;
        int replies;         // speech replies after the one that holds the consumer
        size_t replyBytes;   // speech bytes in each
        int textEvery;       // a text follows every this many speech replies
        int keptSpeech;      // the newest speech replies that must survive
    };
    const Row rows[] = {
        {"count bound", 8, 1 << 20, 100, 40, 20, 3},
        {"speech bound", 64, 4000, 50, 1000, 25, 4},
        {"speech bound, odd replies", 64, 3000, 40, 999, 40, 3},
    };
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable signal;
        bool entered = false;
        bool open = false;
        std::vector<std::vector<uint8_t>> pcm;
        std::vector<std::string> json;
    };
    static Gate* current = nullptr;
    auto heldPcm = [](LinguisticsProxyClient*, const char*, uint16_t, const uint8_t* bytes, size_t count, uint64_t) {
        Gate& g = *current;
        std::unique_lock<std::mutex> hold(g.mutex);
        g.pcm.emplace_back(bytes, bytes + count);
        g.entered = true;
        g.signal.notify_all();
        g.signal.wait(hold, [&g] { return g.open; });
    };
    auto recordJson = [](LinguisticsProxyClient*, const char*, uint16_t, const char* json, uint64_t) {
        std::lock_guard<std::mutex> hold(current->mutex);
        current->json.emplace_back(json);
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Gate gate;
        current = &gate;
        // However a row ends, the client (and a consumer held in the gate)
        // goes before the gate.
        ReleaseGate<Gate> release{gate, client};
        log.clear();

        LinguisticsProxyClient::Settings settings;
        settings.maxQueuedReplies = row.maxQueuedReplies;
        settings.replyBacklogPcmBytes = row.backlogBytes;
        client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", backEnd.port(), description(), heldPcm, 0,
                                                          recordJson, 0, settings);
        client->start();
        ASSERT_EQ(backEnd.accept(), 1);

        // One continuous speech stream, cut into replies; reply 0 holds the consumer.
        const std::vector<uint8_t> stream = pattern((static_cast<size_t>(row.replies) + 1) * row.replyBytes, 3);
        auto replyBytes = [&](int n) {
            const auto from = stream.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n) * row.replyBytes);
            return std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(row.replyBytes));
        };
        auto speechFrame = [&](int n) {
            const std::vector<uint8_t> bytes = replyBytes(n);
            return rawFrame(4, 5, std::string("fr\0", 3) + std::string(bytes.begin(), bytes.end()));
        };
        backEnd.write(speechFrame(0));
        {
            std::unique_lock<std::mutex> hold(gate.mutex);
            ASSERT_TRUE(gate.signal.wait_for(hold, std::chrono::seconds(60), [&gate] { return gate.entered; }));
        }
        std::vector<std::string> texts;
        uint64_t frames = 1;
        for (int n = 1; n <= row.replies; ++n) {
            backEnd.write(speechFrame(n));
            backEnd.write(rawFrame(5, 0, ""));
            frames += 2;
            if (n % row.textEvery == 0) {
                texts.push_back("{\"n\":" + std::to_string(n) + "}");
                backEnd.write(rawFrame(9, 7, std::string("de\0", 3) + texts.back()));
                frames += 1;
            }
        }
        // Everything read while the consumer is still held: the bounds, not
        // the consumer, kept the waiting replies small.
        ASSERT_TRUE(waitUntil([&] { return client->getStatistics().framesReceived == frames; }, 60000));
        const uint64_t dropped = static_cast<uint64_t>(row.replies - row.keptSpeech);
        // A frame is counted as read before it joins the waiting replies,
        // where the last text may still push the oldest speech out: waited
        // for here, checked (with the figure) below.
        waitUntil([&] { return client->getStatistics().repliesDropped == dropped; });
        const LinguisticsProxyClient::Statistics held = client->getStatistics();
        EXPECT_EQ(held.repliesDropped, dropped);
        EXPECT_LE(held.queuedReplyPcmBytes, row.backlogBytes);
        EXPECT_EQ(log.count(ILogger::Level::warning, "liPrxClient",
                            line(*client, "replies are waiting for the consumer beyond their bound: oldest dropped, "
                                          "1 so far")),
                  1u);

        {
            std::lock_guard<std::mutex> hold(gate.mutex);
            gate.open = true;
        }
        gate.signal.notify_all();
        const size_t expectedCalls = 1 + static_cast<size_t>(row.keptSpeech);
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(gate.mutex);
                return gate.pcm.size() == expectedCalls && gate.json.size() == texts.size() &&
                       log.count(ILogger::Level::debug, "liPrxClient", line(*client, "handle_OP_HEARTBEAT")) ==
                           static_cast<size_t>(row.replies);
            },
            60000));
        EXPECT_EQ(client->getStatistics().queuedReplies, 0u);

        std::lock_guard<std::mutex> hold(gate.mutex);
        EXPECT_EQ(gate.json, texts);
        EXPECT_EQ(gate.pcm[0], replyBytes(0));
        // The newest replies, in order; after an odd count of dropped bytes
        // the first of them gives up one byte to keep the pairs whole.
        const bool oddDrop = (dropped * row.replyBytes) % 2 == 1;
        size_t delivered = 0;
        for (size_t k = 0; k < gate.pcm.size(); ++k) {
            delivered += gate.pcm[k].size();
            if (k == 0) {
                continue;
            }
            std::vector<uint8_t> expected = replyBytes(row.replies - row.keptSpeech + static_cast<int>(k));
            if (k == 1 && oddDrop) {
                expected.erase(expected.begin());
            }
            EXPECT_EQ(gate.pcm[k], expected) << "delivery " << k;
        }
        EXPECT_EQ(delivered % 2, stream.size() % 2);
        EXPECT_EQ(client->getStatistics().replyPcmBytesDropped, dropped * row.replyBytes + (oddDrop ? 1 : 0));
    }
}

TEST_F(ProxyReplies, LifecycleIsLogged)
{
    client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", backEnd.port(), R"({"id":"p-x"})", nullptr, 0,
                                                      nullptr, 0);
    const std::string created = line(*client, R"(created with '{"id":"p-x"}')");
    const std::string destroyed = line(*client, "destroyed");
    client->start();
    client->start();  // a second start does nothing
    ASSERT_EQ(backEnd.accept(), 1);
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, R"(sendCreatePipeline: {"id":"p-x"})")),
              1u);
    client.reset();
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", created), 1u);
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", destroyed), 1u);
}

TEST_F(ProxyReplies, StartRefusesWhatCannotWork)
{
    struct Row
    {
        int port;
        std::string description;
        std::string error;
    };
    const Row rows[] = {
        {0, "{}", "port 0 is not a TCP port; not started"},
        {70000, "{}", "port 70000 is not a TCP port; not started"},
        {backEnd.port(), std::string(65536, ' '),
         "pipeline description of 65536 bytes does not fit one frame; not started"},
    };
    for (const Row& row : rows) {
        LinguisticsProxyClient refused("127.0.0.1", row.port, row.description, nullptr, 0, nullptr, 0);
        refused.start();
        EXPECT_EQ(log.count(ILogger::Level::error, "liPrxClient", line(refused, row.error)), 1u);
        EXPECT_FALSE(refused.sendStartOfBurstNotification());
    }
}

// A back end that stops part-way through a frame but keeps the connection:
// the stream cannot be framed again, so after the frame-read limit the
// connection is given up like a failed read, and a new one starts over.
TEST_F(ProxyReplies, AFrameLeftUnfinishedIsGivenUpAfterTheReadLimit)
{
    LinguisticsProxyClient::Settings settings;
    settings.frameReadTimeoutMs = 300;
    client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", backEnd.port(), description(), &Deliveries::onPcm,
                                                      deliveries.context(), &Deliveries::onJson,
                                                      deliveries.context(), settings);
    client->start();
    ASSERT_EQ(backEnd.accept(), 1);
    const Bytes reply = rawFrame(4, 5, std::string("fr\0", 3) + std::string(1600, '\x10'));
    backEnd.write(Bytes(reply.begin(), reply.begin() + 100));
    EXPECT_EQ(backEnd.accept(), 1);
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient", line(*client, "readSocketMessage failed ... pausing")),
              1u);
    EXPECT_TRUE(deliveries.speechByTarget().empty());
}

TEST_F(ProxyReplies, HostNamesAreResolvedToIpv4)
{
    LinguisticsProxyClient::Settings settings;
    settings.resolveTimeoutMs = 2000;
    client = std::make_unique<LinguisticsProxyClient>("localhost", backEnd.port(), description(), nullptr, 0, nullptr,
                                                      0, settings);
    client->start();
    ASSERT_EQ(backEnd.accept(), 1);
    EXPECT_EQ(log.count(ILogger::Level::debug, "liPrxClient",
                        line(*client, "connected to 'localhost':" + std::to_string(backEnd.port()))),
              1u);
    client.reset();

    // A name that resolves to nothing: an error, a pause, another try (each
    // logged here, the log's spacing switched off).
    settings.sendFailureLogIntervalMs = 0;
    client = std::make_unique<LinguisticsProxyClient>("no-such-host.invalid", backEnd.port(), description(), nullptr,
                                                      0, nullptr, 0, settings);
    client->start();
    const std::string failed = line(*client, "ipAddressOfHost('no-such-host.invalid') failed ... pausing");
    EXPECT_TRUE(waitUntil([&] { return log.count(ILogger::Level::error, "liPrxClient", failed) >= 2; }));
}
