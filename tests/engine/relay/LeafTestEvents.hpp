#pragma once

// What a relay link reports, recorded for the link tests that run against
// the test relay (UDP streaming, failback, QUIC): link events by kind and
// reason, stream events and stream data, each waited for in real time with
// a generous bound (the tests assert order and counts, never durations).

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"

#include "tests/engine/net/TestRelay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace LeafTest
{

using Json = nlohmann::json;

inline std::string objectText(const void* object)
{
    char text[64];
    std::snprintf(text, sizeof(text), "{%p}", object);
    return text;
}

// Every link event as "kind" or "kind:reason", with its detail.
class Events : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*, const Json* detail) override { add("connecting", *detail); }
    void onLeafPausingConnectionAttempt(Leaf*, void*, const Json* detail) override
    {
        add("pausing:" + std::to_string((*detail)["vantorConnectionDetail"]["reason"].get<int>()), *detail);
    }
    void onLeafConnected(Leaf*, void*, const Json* detail) override { add("connected", *detail); }
    void onLeafDisconnected(Leaf*, void*, const Json* detail) override
    {
        add("disconnected:" + std::to_string((*detail)["vantorConnectionDetail"]["reason"].get<int>()), *detail);
    }
    void onLeafRoundtripReport(Leaf*, void*, const Json* detail) override { add("roundtrip", *detail); }

    size_t count(const std::string& kind)
    {
        std::lock_guard<std::mutex> hold(_lock);
        return static_cast<size_t>(std::count_if(_events.begin(), _events.end(),
                                                 [&](const auto& event) { return event.first == kind; }));
    }
    bool waitFor(const std::string& kind, size_t n = 1, int timeoutMs = 20000)
    {
        return TestRelay::waitUntil([&] { return count(kind) >= n; }, timeoutMs);
    }
    Json last(const std::string& kind)
    {
        std::lock_guard<std::mutex> hold(_lock);
        for (auto it = _events.rbegin(); it != _events.rend(); ++it) {
            if (it->first == kind) {
                return it->second["vantorConnectionDetail"];
            }
        }
        return Json();
    }
    std::vector<std::string> kinds()
    {
        std::lock_guard<std::mutex> hold(_lock);
        std::vector<std::string> out;
        for (const auto& event : _events) {
            out.push_back(event.first);
        }
        return out;
    }

private:
    void add(const std::string& kind, const Json& detail)
    {
        std::lock_guard<std::mutex> hold(_lock);
        _events.emplace_back(kind, detail);
    }
    std::mutex _lock;
    std::vector<std::pair<std::string, Json>> _events;
};

// A stream owner: "c<token>" on connected, "d<token>/<reason>" on
// disconnected, and the data received.
class Owner : public IStreamNotifications
{
public:
    void onStreamConnected(Leaf*, uint16_t token) override { add("c" + std::to_string(token)); }
    void onStreamDisconnected(Leaf*, uint16_t token, DisconnectedReason_t reason) override
    {
        add("d" + std::to_string(token) + "/" + reasonText(reason));
    }
    void onStreamDataReceived(Leaf*, uint16_t token, const uint8_t* data, size_t length) override
    {
        std::lock_guard<std::mutex> hold(_lock);
        received.emplace_back(token, std::vector<uint8_t>(data, data + length));
    }
    size_t count(const std::string& event)
    {
        std::lock_guard<std::mutex> hold(_lock);
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }
    bool waitFor(const std::string& event, size_t n = 1, int timeoutMs = 20000)
    {
        return TestRelay::waitUntil([&] { return count(event) >= n; }, timeoutMs);
    }
    size_t receivedCount()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return received.size();
    }
    std::vector<std::vector<uint8_t>> data()
    {
        std::lock_guard<std::mutex> hold(_lock);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& item : received) {
            out.push_back(item.second);
        }
        return out;
    }

    std::mutex _lock;
    std::vector<std::string> events;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> received;

private:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> hold(_lock);
        events.push_back(event);
    }
};

// Holds a link's "leafQ" busy from construction until opened (or
// destroyed), as an owner downstream that stalls would.  The held task
// keeps its own share of the state, so it may still be leaving its wait
// when the hold is gone.
class QueueHold
{
public:
    explicit QueueHold(TaskExecutor& queue) : _state(std::make_shared<State>())
    {
        queue.submit("hold", [state = _state] {
            std::unique_lock<std::mutex> hold(state->lock);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(hold, [&] { return state->open; });
        });
        // Bounded, so that a queue that dropped the task fails the test's
        // own checks instead of hanging it.
        std::unique_lock<std::mutex> hold(_state->lock);
        _state->changed.wait_for(hold, std::chrono::seconds(20), [&] { return _state->entered; });
    }
    ~QueueHold() { open(); }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

    void open()
    {
        std::lock_guard<std::mutex> hold(_state->lock);
        _state->open = true;
        _state->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> _state;
};

} // namespace LeafTest
