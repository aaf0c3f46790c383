#pragma once

// What the proxy client tests share: consumers that record what they are
// given, pipeline descriptions as the daemon writes them, and waiting.

#include "service/LinguisticsProxyClient.hpp"
#include "tests/service/LinguisticsSimulator.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ProxyTest
{

// Every delivery a client made to its consumers, in order.  Handed to the
// client as the consumers' context.
struct Deliveries
{
    struct Pcm
    {
        std::string language;
        uint16_t targetIndex;
        std::vector<uint8_t> bytes;
        std::string thread;
    };
    struct Json
    {
        std::string language;
        uint16_t targetIndex;
        std::string json;
    };

    std::mutex mutex;
    std::vector<Pcm> pcm;
    std::vector<Json> json;

    static void onPcm(LinguisticsProxyClient*, const char* language, uint16_t targetIndex, const uint8_t* bytes,
                      size_t count, uint64_t context)
    {
        auto* self = reinterpret_cast<Deliveries*>(context);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> hold(self->mutex);
        self->pcm.push_back({language, targetIndex, std::vector<uint8_t>(bytes, bytes + count), name});
    }

    static void onJson(LinguisticsProxyClient*, const char* language, uint16_t targetIndex, const char* json,
                       uint64_t context)
    {
        auto* self = reinterpret_cast<Deliveries*>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->json.push_back({language, targetIndex, json});
    }

    uint64_t context() { return reinterpret_cast<uint64_t>(this); }

    // Concatenated speech delivered per target index.
    std::map<uint16_t, std::vector<uint8_t>> speechByTarget()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::map<uint16_t, std::vector<uint8_t>> out;
        for (const Pcm& one : pcm) {
            out[one.targetIndex].insert(out[one.targetIndex].end(), one.bytes.begin(), one.bytes.end());
        }
        return out;
    }

    size_t jsonCount()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return json.size();
    }
};

// A type-0 pipeline description as session set-up writes it: group "g1"
// (English, microphone index 3) translated into two other groups.
inline std::string description(const std::string& groupId = "g1")
{
    nlohmann::json targets = nlohmann::json::array();
    targets.push_back({{"idx", 5}, {"language", "fr"}, {"voice", "fr-v1"}, {"wantAudio", true}, {"wantText", true}});
    targets.push_back({{"idx", 7}, {"language", "de"}, {"voice", "de-v2"}, {"wantAudio", true}, {"wantText", true}});
    nlohmann::json doc = {{"id", "p-" + groupId}, {"type", 0},         {"source", "en"},      {"mode", 0},
                          {"idx", 3},            {"wantAudio", true}, {"wantText", true}, {"targets", targets}};
    return doc.dump();  // compact, keys in ascending order
}

// Polls until done() or timeoutMs; returns done()'s last answer.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 15000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The clock of the client's answer rule (Settings::answerClockMs), moved
// only by the test: when speech counts as written and a reply as read is
// then the test's to say, however slowly the machine runs.
struct ManualAnswerClock
{
    static std::atomic<int64_t>& value()
    {
        static std::atomic<int64_t> nowMs{1000000};
        return nowMs;
    }
    static int64_t nowMs() { return value().load(); }
    static void advance(int64_t ms) { value() += ms; }
    static LinguisticsProxyClient::Settings settings(LinguisticsProxyClient::Settings base = {})
    {
        base.answerClockMs = &ManualAnswerClock::nowMs;
        return base;
    }
};

// A message as the client logs it: "[lpc=<address>] " and the text.
inline std::string line(const LinguisticsProxyClient& client, const std::string& text)
{
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "[lpc=%p] ", static_cast<const void*>(&client));
    return prefix + text;
}

inline std::vector<uint8_t> pattern(size_t count, uint8_t seed = 0)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// A loopback port where no back end is, for as long as this lives: bound and
// never listening, so every connection to it is refused.  A port merely
// looked up free is no such thing: the tests run in parallel, and a back end
// of another test may be given it and then answer this test's client (and
// that test's client the back end it waits for); nor may the kernel give the
// port to a connection of this machine as its own end, which would leave the
// client connected to itself.  Bound without SO_REUSEADDR, nobody else can
// have it.
class RefusingPort
{
public:
    RefusingPort() { _descriptor = TestSupport::bindLoopbackTcp(-1, _port); }
    ~RefusingPort() { release(); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be bound.
    int port() const { return _port; }

    // Lets the port go, for a back end of this test about to listen on it.
    void release()
    {
        if (_descriptor >= 0) {
            ::close(_descriptor);
            _descriptor = -1;
        }
    }

private:
    int _descriptor = -1;
    int _port = 0;
};

using Events = LinguisticsSimulator::Events;

inline Events select(const Events& events, const std::string& kind, int conn = 0)
{
    return LinguisticsSimulator::select(events, kind, conn);
}

// The frames a connection received, as op codes in arrival order.
inline std::vector<int> opsOf(const Events& events, int conn)
{
    std::vector<int> ops;
    for (const nlohmann::json& frame : select(events, "frame", conn)) {
        ops.push_back(frame.value("op", -1));
    }
    return ops;
}

// The first and the last op a connection received; -1 when it received none.
inline int firstOp(const Events& events, int conn)
{
    const std::vector<int> ops = opsOf(events, conn);
    return ops.empty() ? -1 : ops.front();
}

inline int lastOp(const Events& events, int conn)
{
    const std::vector<int> ops = opsOf(events, conn);
    return ops.empty() ? -1 : ops.back();
}

// Protocol errors the simulator found, as "reason: detail" lines.
inline std::vector<std::string> protocolErrors(const Events& events)
{
    std::vector<std::string> out;
    for (const nlohmann::json& error : select(events, "protocol-error")) {
        out.push_back(error.value("reason", "") + ": " + error.value("detail", ""));
    }
    return out;
}

} // namespace ProxyTest
