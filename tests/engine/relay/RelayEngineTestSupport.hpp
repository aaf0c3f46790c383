/*
 * Layers two fixtures over the group engine fixture: the base one adds a clock the test moves and
 * a subscriber that records events, and the derived one makes the engine build TestLeaf links that
 * share one journal. Helpers settle the engine or run on its main queue before they return, so a
 * test can check results on the next line. Events and test reads meet in the recorder under its
 * lock.
 */
#pragma once

// An initialised engine whose groups are real, with a clock of the test's
// for the links' idle deadlines and a recording Vantor subscriber; in
// RelayEngineTest its relay links are the tests' own (TestLeaf).

#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/engine/relay/TestLeaf.hpp"

#include <atomic>

namespace RelayTest
{

// Every Vantor event as "name|host|json" (round trips: "name|host|rtMs|rating|json").
class RecordingVantorSubscriber : public IVantorNotifications
{
public:
    std::vector<std::string> texts()
    {
        // Returns a copy made under the lock, so a test can walk the events while more arrive.
        std::lock_guard<std::mutex> hold(_lock);
        return _texts;
    }
    size_t count(const std::string& prefix)
    {
        // Takes no lock here: texts() locks _lock itself, and std::mutex is not recursive, so
        // holding it across that call would deadlock.
        size_t n = 0;
        for (const std::string& text : texts()) {
            n += text.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    void onVnLeafConnecting(const char* id, const char* json) override { add("onVnLeafConnecting", id, json); }
    void onVnLeafPausingConnectionAttempt(const char* id, const char* json) override
    {
        add("onVnLeafPausingConnectionAttempt", id, json);
    }
    void onVnLeafConnected(const char* id, const char* json) override { add("onVnLeafConnected", id, json); }
    void onVnLeafDisconnected(const char* id, const char* json) override { add("onVnLeafDisconnected", id, json); }
    void onVnLeafRoundtripReport(const char* id, uint32_t rtMs, uint32_t rating, const char* json) override
    {
        // The figures go in front of the JSON, so 12 and 70 give "name|id|12|70|json"; the
        // temporary string lives until add has copied it.
        add("onVnLeafRoundtripReport", id, (std::to_string(rtMs) + "|" + std::to_string(rating) + "|" + json).c_str());
    }

private:
    void add(const char* name, const char* id, const char* json)
    {
        std::lock_guard<std::mutex> hold(_lock);
        _texts.push_back(std::string(name) + "|" + id + "|" + json);
    }

    std::mutex _lock;
    std::vector<std::string> _texts;
};

// An engine with real groups and the helpers every relay suite drives it
// with; which link the engine makes is the suite's choice.
class RelayEngineBase : public GroupTest::GroupEngineTest
{
protected:
    void SetUp() override
    {
        GroupTest::GroupEngineTest::SetUp();
        // A fatal failure or skip in the parent's SetUp returns from that function alone, so this
        // level checks before it touches _engine.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        _engine->setGroupFactory(nullptr);
        // Reads _nowMs at each call, so a test moves link time by changing _nowMs and then calling
        // housekeep.
        _engine->setRelayLinkClock([this] { return _nowMs.load(); });
        _engine->setVantorNotificationSubscriber(&_vantor);
        GroupTest::settle(*_engine);
    }

    void join(const std::string& id)
    {
        _engine->joinGroup(id.c_str());
        GroupTest::settle(*_engine);
    }
    void leave(const std::string& id)
    {
        _engine->leaveGroup(id.c_str());
        GroupTest::settle(*_engine);
    }
    void remove(const std::string& id)
    {
        _engine->deleteGroup(id.c_str());
        GroupTest::settle(*_engine);
    }
    std::vector<Engine::RelayLinkState> links()
    {
        return GroupTest::onMainQueue(*_engine, [&] { return _engine->relayLinkStates(); });
    }
    void housekeep(bool roundTripsDue = false)
    {
        GroupTest::onMainQueue(*_engine, [&] {
            _engine->performRelayLinkHousekeeping(roundTripsDue);
            return 0;
        });
    }
    Group* realGroup(const std::string& id)
    {
        return GroupTest::onMainQueue(*_engine, [&] { return _engine->getGroup(id); });
    }

    RecordingVantorSubscriber _vantor;
    // Atomic, so the clock callback may read it on another thread while the test advances it.
    std::atomic<int64_t> _nowMs{1000000};
};

class RelayEngineTest : public RelayEngineBase
{
protected:
    void SetUp() override
    {
        RelayEngineBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        _engine->setLeafFactory([this](ILeafNotifications* listener, const char* deviceId, const char* nodeId) {
            return std::make_unique<TestLeaf>(_links, listener, deviceId, nodeId);
        });
    }

    static nlohmann::json relayEntry(const std::string& address = "relay-a", int32_t port = 7443)
    {
        return {{"host", {{"address", address}, {"port", port}}}};
    }

    // A raw group reaching its traffic through one relay entry.
    void createRelayGroup(const std::string& id, int32_t port = 7443, nlohmann::json extra = nlohmann::json::object())
    {
        // extra is applied as a JSON merge patch: new keys are added, a key given as null is
        // removed, and an array such as vantors is replaced whole.
        nlohmann::json definition = {{"vantors", {relayEntry("relay-a", port)}}};
        definition.merge_patch(extra);
        create(id, definition);
        GroupTest::settle(*_engine);
    }
    TestLeaf* link(size_t index)
    {
        // An index past the end of live gives nullptr, which a test can assert on.
        std::lock_guard<std::mutex> hold(_links.lock);
        return index < _links.live.size() ? _links.live[index] : nullptr;
    }

    LinkJournal _links;
};

} // namespace RelayTest
