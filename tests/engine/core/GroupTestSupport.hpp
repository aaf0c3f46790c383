#pragma once

// Pieces of the engine's group tests: a group that records what the engine
// asks of it (standing in through the engine's group factory), a subscriber
// that records every event with the thread it arrived on, and an engine set
// up with a real policy.

#include "tests/engine/core/EngineTestSupport.hpp"

#include "engine/Notifications.hpp"
#include "engine/groups/Group.hpp"

#include "runtime/TaskExecutor.hpp"

#include "tests/support/CapturingLogger.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace GroupTest
{

// What every fake group did, across groups, in order; plus the live count so
// a test sees that a refused creation leaves no group behind.
struct GroupJournal
{
    // Guards the fields below. It is not recursive, so code that already holds it must let go
    // before calling add, snapshot, clear or liveGroups, or it deadlocks on itself.
    std::mutex lock;
    std::vector<std::string> calls;  // "id:call"
    // Filled by a successful configure only; a refused configuration leaves no entry, and a later
    // reconfigure does not update it.
    std::map<std::string, ConfigurationObjects::Group> configured;
    std::vector<uint64_t> sequences;  // creation numbers handed to groups
    int live = 0;
    // Sum of the sizes of the buffers groups were given to own and have deleted, so a test can
    // check that ownership was really passed on.
    size_t freedBytes = 0;

    // Builds the line tests compare with: add("{a}", "join") stores "{a}:join".
    void add(const std::string& id, const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(id + ":" + call);
    }
    // Hands back a copy, so the caller can walk it while groups keep adding calls.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    // Forgets the calls only. The configurations, the sequences, the freed bytes and the live
    // count carry on across a clear.
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.clear();
    }
    int liveGroups()
    {
        std::lock_guard<std::mutex> hold(lock);
        return live;
    }
};

// Refuses its configuration when the crypto password is this text, with
// kRefusedCode, as a real group does with a password it cannot use.
inline constexpr const char* kRefusedPassword = "unusable-password";
inline constexpr int32_t kRefusedCode = -21;

// Does no network or audio work: a call is journalled and, where the engine depends on it, the
// matching flag is set and the matching event raised. The notifications and services pointers are
// tested before use, so the group also works with neither attached.
class FakeGroup : public Group
{
public:
    // Counts the group from construction, before it is configured, so one whose configuration is
    // refused is counted too and must be destroyed for the count to return to 0. The journal is
    // held by reference and must outlive the group.
    explicit FakeGroup(GroupJournal& journal) : _journal(journal)
    {
        std::lock_guard<std::mutex> hold(_journal.lock);
        ++_journal.live;
    }
    ~FakeGroup() override
    {
        std::lock_guard<std::mutex> hold(_journal.lock);
        --_journal.live;
    }

    // Journals the sequence and the call before checking the password, so a refused attempt is
    // still visible in both. On refusal nothing is stored, and the caller learns why from
    // errorCode.
    bool configure(const ConfigurationObjects::Group& configuration, int32_t& errorCode) override
    {
        {
            // Held in a block of its own because add, called next, takes the same mutex.
            std::lock_guard<std::mutex> hold(_journal.lock);
            _journal.sequences.push_back(creationSequence());
        }
        _journal.add(id(), "configure");
        if (configuration.cryptoPassword == kRefusedPassword) {
            errorCode = kRefusedCode;
            return false;
        }
        {
            std::lock_guard<std::mutex> hold(_journal.lock);
            _journal.configured[id()] = configuration;
        }
        _configuration = configuration;
        errorCode = 0;
        return true;
    }
    // Follows the same refusal rule as configure, keeping the old configuration when it refuses.
    // Success is reported as status 1 here, where configure reports 0.
    bool reconfigure(const ConfigurationObjects::Group& configuration, int32_t& status) override
    {
        _journal.add(id(), "reconfigure");
        if (configuration.cryptoPassword == kRefusedPassword) {
            status = kRefusedCode;
            return false;
        }
        _configuration = configuration;
        status = 1;
        return true;
    }
    // Raises the joined event at once, as there is no transport to wait for; no connected event
    // follows by itself. The advertisement uses the addresses of the stored configuration, so
    // configure has to come first.
    void join() override
    {
        _journal.add(id(), "join");
        _joined = true;
        if (_notifications != nullptr) {
            _notifications->onGroupJoined(id().c_str(), nullptr);
        }
        if (_services != nullptr && !_configuration.blockAdvertising) {
            _services->advertiseGroup(id().c_str(), type(), _configuration.rx.address.c_str(), _configuration.rx.port,
                                      _configuration.tx.address.c_str(), _configuration.tx.port);
        }
    }
    // A group that is still transmitting ends that first, so the journal reads "leave(...)" and
    // then "endTx(...)", and the transmit-ended event comes before the left event. A quiet leave
    // holds back the left and disconnected events, but not the transmit-ended one, and the group
    // is unadvertised either way.
    void leave(bool notify) override
    {
        _journal.add(id(), notify ? "leave(notify)" : "leave(quiet)");
        if (_transmitting) {
            endTx(ConfigurationObjects::GroupTxDetail::txsEnded);
        }
        _joined = false;
        _connectionMode = 0;
        _directConnectionState = 0;
        _relayConnectionState = 0;
        if (notify && _notifications != nullptr) {
            _notifications->onGroupLeft(id().c_str(), nullptr);
            _notifications->onGroupDisconnected(id().c_str(), nullptr);
        }
        if (_services != nullptr) {
            _services->unadvertiseGroup(id().c_str());
        }
    }
    // Accepts any priority and flags and starts at once. beginTx(3, 0) on "{a}" is journalled as
    // "{a}:beginTx(3,0)".
    bool beginTx(int32_t priority, uint32_t flags) override
    {
        _journal.add(id(), "beginTx(" + std::to_string(priority) + "," + std::to_string(flags) + ")");
        _transmitting = true;
        if (_notifications != nullptr) {
            _notifications->onGroupTxStarted(id().c_str(), nullptr);
        }
        return true;
    }
    // Records the parameters and then declines: the transmitting flag stays as it was and no event
    // is raised.
    bool beginTxAdvanced(const std::string& json, bool reBegin) override
    {
        _journal.add(id(), "beginTxAdvanced(" + json + "," + (reBegin ? "1" : "0") + ")");
        return false;
    }
    // Puts the status into the JSON of the ended event, so a test can tell from the event why the
    // transmission stopped. It does not ask whether one was running: the event is raised
    // regardless.
    bool endTx(int32_t status) override
    {
        _journal.add(id(), "endTx(" + std::to_string(status) + ")");
        _transmitting = false;
        if (_notifications != nullptr) {
            ConfigurationObjects::GroupTxDetail detail;
            detail.id = id();
            detail.status = status;
            _notifications->onGroupTxEnded(id().c_str(), detail.serialize(-1).c_str());
        }
        return true;
    }
    void setRxTag(uint16_t tag) override { _journal.add(id(), "setRxTag(" + std::to_string(tag) + ")"); }
    void muteRx() override
    {
        _journal.add(id(), "muteRx");
        // Passes the event as a member pointer, so the four mute calls share one routine and
        // differ only in flag, value and event.
        mute(_rxMuted, true, &IGroupNotifications::onGroupRxMuted);
    }
    void unmuteRx() override
    {
        _journal.add(id(), "unmuteRx");
        mute(_rxMuted, false, &IGroupNotifications::onGroupRxUnmuted);
    }
    void muteTx() override
    {
        _journal.add(id(), "muteTx");
        mute(_txMuted, true, &IGroupNotifications::onGroupTxMuted);
    }
    void unmuteTx() override
    {
        _journal.add(id(), "unmuteTx");
        mute(_txMuted, false, &IGroupNotifications::onGroupTxUnmuted);
    }
    void setRxVolume(int32_t left, int32_t right) override
    {
        _journal.add(id(), "setRxVolume(" + std::to_string(left) + "," + std::to_string(right) + ")");
    }
    void setRules(const std::string& json) override { _journal.add(id(), "setRules(" + json + ")"); }
    void registerRtpHandler(uint16_t payloadId) override
    {
        _journal.add(id(), "registerRtpHandler(" + std::to_string(payloadId) + ")");
    }
    void unregisterRtpHandler(uint16_t payloadId) override
    {
        _journal.add(id(), "unregisterRtpHandler(" + std::to_string(payloadId) + ")");
    }
    void notifyInboundRtpProcessorDrained(uint32_t ssrc) override
    {
        _journal.add(id(), "drained(" + std::to_string(ssrc) + ")");
    }
    void sendBlob(uint8_t* buffer, size_t size, const std::string& json, bool ownsBuffer, bool force) override
    {
        record("sendBlob", buffer, size, json, ownsBuffer, force);
    }
    void sendRtp(uint8_t* buffer, size_t size, const std::string& json, bool ownsBuffer) override
    {
        record("sendRtp", buffer, size, json, ownsBuffer, false);
    }
    void sendRaw(uint8_t* buffer, size_t size, const std::string& json, bool ownsBuffer, bool force) override
    {
        record("sendRaw", buffer, size, json, ownsBuffer, force);
    }
    // Writes group, status and alias in that order: an item for "{a}" with status 3 and alias
    // "Alpha" becomes "presenceItem({a},3,Alpha)" behind this group's own id.
    void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item) override
    {
        _journal.add(id(), "presenceItem(" + item.groupId + "," + std::to_string(item.status) + "," + item.alias + ")");
    }
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool forceBeacon) override
    {
        _journal.add(id(), "presenceDescriptor(" + descriptor.comment + "," + (forceBeacon ? "beacon" : "quiet") + ")");
        return true;
    }
    void removePresenceGroupItem(const std::string& groupId) override
    {
        _journal.add(id(), "removePresenceItem(" + groupId + ")");
    }
    void performHousekeeping() override { _journal.add(id(), "housekeeping"); }

    // Raises an event from the group's side, as its transports would.
    IGroupNotifications* notifications() { return _notifications; }

private:
    // The contract's own events for a mute change, without the real group's
    // presence refresh.
    void mute(bool& flag, bool muted, void (IGroupNotifications::*event)(const char*, const char*))
    {
        // The flag is set before the event goes out, so a listener that asks the group sees the
        // new state. Setting a value it already has raises the event again.
        flag = muted;
        if (_notifications != nullptr) {
            (_notifications->*event)(id().c_str(), nullptr);
        }
    }

    // Shared by the three send calls. Two bytes starting with 7, JSON "{}", owned and not forced,
    // give "sendBlob(2,7,{},owns,plain)". With size 0 the buffer is not read and "-" stands for
    // the first byte.
    void record(const char* what, uint8_t* buffer, size_t size, const std::string& json, bool ownsBuffer,
                bool force)
    {
        // The first byte shows the engine handed over the caller's bytes.
        std::string first = size > 0 ? std::to_string(buffer[0]) : "-";
        _journal.add(id(), std::string(what) + "(" + std::to_string(size) + "," + first + "," + json + "," +
                               (ownsBuffer ? "owns" : "lent") + "," + (force ? "forced" : "plain") + ")");
        // An owned buffer is deleted here with delete[], so it must come from new[] and the sender
        // must not touch it afterwards. A lent one stays the caller's.
        if (ownsBuffer) {
            std::lock_guard<std::mutex> hold(_journal.lock);
            _journal.freedBytes += size;
            delete[] buffer;
        }
    }

    GroupJournal& _journal;
};

// Every event as "name|id|second text|json" (a null text as "(null)"), with
// whether it arrived on engineMainQ.
class RecordingSubscriber : public IGroupNotifications
{
public:
    // One received event. The payload is a copy and stays empty for events that carry none.
    struct Event
    {
        std::string text;
        bool onMainQueue;
        std::vector<uint8_t> payload;
    };

    // Copies the texts out under the lock, in order of arrival, so a test can compare them while
    // events still come in.
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> hold(_lock);
        std::vector<std::string> out;
        for (const Event& event : _events) {
            out.push_back(event.text);
        }
        return out;
    }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(_lock);
        _events.clear();
    }

    void onGroupMembershipCountChanged(const char* id, uint64_t count, const char* json) override
    {
        // The text made from the number lives until the end of this statement, which is long
        // enough because add copies it.
        add("onGroupMembershipCountChanged", id, std::to_string(count).c_str(), json);
    }
    void onGroupBlobReceived(const char* id, const char* info, const uint8_t* payload, uint64_t size,
                             const char* json) override
    {
        add("onGroupBlobReceived", id, info, json, payload, size);
    }
    void onGroupRtpReceived(const char* id, const char* info, const uint8_t* payload, uint64_t size,
                            const char* json) override
    {
        add("onGroupRtpReceived", id, info, json, payload, size);
    }
    void onGroupRawReceived(const char* id, const uint8_t* payload, uint64_t size, const char* json) override
    {
        add("onGroupRawReceived", id, nullptr, json, payload, size);
    }
    void onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* json) override
    {
        // Joins both volumes into one detail: 50 and 80 for "{a}" with null JSON read
        // "onGroupRxVolumeChanged|{a}|50,80|(null)".
        add("onGroupRxVolumeChanged", id, (std::to_string(left) + "," + std::to_string(right)).c_str(), json);
    }

// For events with an id and JSON. The method's own name is turned into the recorded text, so the
// two cannot drift apart.
#define GROUP_TEST_OVERRIDE_I(name)                                                                                \
    void name(const char* id, const char* json) override { add(#name, id, nullptr, json); }
// For events that carry a further text between the id and the JSON.
#define GROUP_TEST_OVERRIDE_D(name)                                                                                \
    void name(const char* id, const char* detail, const char* json) override { add(#name, id, detail, json); }
    GROUP_TEST_OVERRIDE_I(onGroupCreated)
    GROUP_TEST_OVERRIDE_I(onGroupCreateFailed)
    GROUP_TEST_OVERRIDE_I(onGroupDeleted)
    GROUP_TEST_OVERRIDE_I(onGroupConnected)
    GROUP_TEST_OVERRIDE_I(onGroupConnectFailed)
    GROUP_TEST_OVERRIDE_I(onGroupDisconnected)
    GROUP_TEST_OVERRIDE_I(onGroupJoined)
    GROUP_TEST_OVERRIDE_I(onGroupJoinFailed)
    GROUP_TEST_OVERRIDE_I(onGroupLeft)
    GROUP_TEST_OVERRIDE_I(onGroupTxStarted)
    GROUP_TEST_OVERRIDE_I(onGroupTxEnded)
    GROUP_TEST_OVERRIDE_I(onGroupTxFailed)
    GROUP_TEST_OVERRIDE_I(onGroupTxUsurpedByPriority)
    GROUP_TEST_OVERRIDE_I(onGroupMaxTxTimeExceeded)
    GROUP_TEST_OVERRIDE_I(onGroupRxStarted)
    GROUP_TEST_OVERRIDE_I(onGroupRxEnded)
    GROUP_TEST_OVERRIDE_D(onGroupRxSpeakersChanged)
    GROUP_TEST_OVERRIDE_I(onGroupRxMuted)
    GROUP_TEST_OVERRIDE_I(onGroupRxUnmuted)
    GROUP_TEST_OVERRIDE_I(onGroupTxMuted)
    GROUP_TEST_OVERRIDE_I(onGroupTxUnmuted)
    GROUP_TEST_OVERRIDE_D(onGroupNodeDiscovered)
    GROUP_TEST_OVERRIDE_D(onGroupNodeRediscovered)
    GROUP_TEST_OVERRIDE_D(onGroupNodeUndiscovered)
    GROUP_TEST_OVERRIDE_D(onGroupAssetDiscovered)
    GROUP_TEST_OVERRIDE_D(onGroupAssetRediscovered)
    GROUP_TEST_OVERRIDE_D(onGroupAssetUndiscovered)
    GROUP_TEST_OVERRIDE_I(onGroupBlobSent)
    GROUP_TEST_OVERRIDE_I(onGroupBlobSendFailed)
    GROUP_TEST_OVERRIDE_I(onGroupRtpSent)
    GROUP_TEST_OVERRIDE_I(onGroupRtpSendFailed)
    GROUP_TEST_OVERRIDE_I(onGroupRawSent)
    GROUP_TEST_OVERRIDE_I(onGroupRawSendFailed)
    GROUP_TEST_OVERRIDE_D(onGroupTimelineEventStarted)
    GROUP_TEST_OVERRIDE_D(onGroupTimelineEventUpdated)
    GROUP_TEST_OVERRIDE_D(onGroupTimelineEventEnded)
    GROUP_TEST_OVERRIDE_D(onGroupTimelineReport)
    GROUP_TEST_OVERRIDE_I(onGroupTimelineReportFailed)
    GROUP_TEST_OVERRIDE_D(onGroupTimelineGroomed)
    GROUP_TEST_OVERRIDE_D(onGroupHealthReport)
    GROUP_TEST_OVERRIDE_I(onGroupHealthReportFailed)
    GROUP_TEST_OVERRIDE_D(onGroupStatsReport)
    GROUP_TEST_OVERRIDE_I(onGroupStatsReportFailed)
    GROUP_TEST_OVERRIDE_D(onGroupRxDtmf)
    GROUP_TEST_OVERRIDE_I(onGroupReconfigured)
    GROUP_TEST_OVERRIDE_I(onGroupReconfigurationFailed)
#undef GROUP_TEST_OVERRIDE_I
#undef GROUP_TEST_OVERRIDE_D

private:
    // Turns an event into its text, notes the thread and stores both. It may be called from any
    // thread.
    void add(const char* name, const char* id, const char* detail, const char* json, const uint8_t* payload = nullptr,
             uint64_t size = 0)
    {
        auto show = [](const char* text) { return text != nullptr ? std::string(text) : std::string("(null)"); };
        std::string text = std::string(name) + "|" + show(id);
        // A null detail is left out with its bar, unlike a null id or JSON, so such an event has
        // three parts instead of four.
        if (detail != nullptr) {
            text += "|" + std::string(detail);
        }
        text += "|" + show(json);
        // Null on a thread that belongs to no executor, which counts as not being on the main
        // queue.
        TaskExecutor* current = TaskExecutor::current();
        Event event{text, current != nullptr && current->getName() == "engineMainQ", {}};
        if (payload != nullptr) {
            // The bytes are copied because the pointer is the caller's and need not last beyond
            // the callback.
            event.payload.assign(payload, payload + size);
        }
        // Taken only once the event is complete, so the lock covers no more than the append.
        std::lock_guard<std::mutex> hold(_lock);
        _events.push_back(std::move(event));
    }

    std::mutex _lock;
    std::vector<Event> _events;
};

// The compact JSON of an {id, status} outcome record (creation,
// reconfiguration or transmit detail).
template <typename Detail>
std::string detailJson(const std::string& id, int32_t status)
{
    Detail detail;
    detail.id = id;
    detail.status = status;
    return detail.serialize(-1);
}

// Has `request` queue its work on a held engineMainQ, then stops the engine
// so that the stop's tasks queue behind that work, lets the queue go and
// waits until the closed queue has run what it holds.  Afterwards the
// stopped engine's state is read directly: its queue refuses tasks.
inline void stopBehind(Engine& engine, const std::function<void()>& request)
{
    // Counted as they are queued: the stop task is seen queued.
    engine.mainExecutor().setCountByName(true);
    // Keeps the hold task spinning on engineMainQ, so whatever is queued after it stays queued
    // until this turns true.
    std::atomic<bool> release{false};
    engine.mainExecutor().submit("hold", [&release] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    request();
    // The stop runs on a thread of its own, because this one must stay free to let the held queue
    // go.
    std::thread stopper([&engine] { engine.stop(); });
    // A name not yet counted reads as 0. The wait ends after about 20 seconds (10000 times 2 ms)
    // at the latest, so a stop that is never queued does not hang the test here.
    for (int i = 0; i < 10000 && engine.mainExecutor().getFunctionCounts()["stop"] == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Let go only now, so the request's work was queued ahead of the stop and runs before it.
    release = true;
    stopper.join();
    for (int i = 0; i < 10000 && !engine.mainExecutor().isIdle(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs engineMainQ until it has nothing left, so events that tasks posted
// behind themselves have been delivered too.
inline void settle(Engine& engine)
{
    for (int round = 0; round < 50; ++round) {
        // Flushes what was queued before this call. Those tasks may have queued others, which is
        // why the depth is read in a second task.
        engine.mainExecutor().submitAndWait("settle", [] {});
        bool idle = false;
        engine.mainExecutor().submitAndWait("settle", [&engine, &idle] {
            // Read from inside a task on the queue itself, so it shows what is waiting behind that
            // task.
            idle = engine.mainExecutor().getStatistics().normalPriorityQueueDepth == 0;
        });
        // Both must hold: nothing was waiting behind the probe, and the queue has come to rest
        // since. Otherwise another round starts, up to 50.
        if (idle && engine.mainExecutor().isIdle()) {
            return;
        }
    }
}

// Reads engine state on engineMainQ.
template <typename Fn>
auto onMainQueue(Engine& engine, Fn fn)
{
    // Starts value-initialised, so the result type needs a default constructor and assignment. fn
    // may capture the caller's locals by reference, as the caller waits for it.
    decltype(fn()) result{};
    engine.mainExecutor().submitAndWait("read", [&] { result = fn(); });
    return result;
}

// An initialised engine (not started) with the policy, a fake group factory
// and a recording subscriber.
class GroupEngineTest : public ::testing::Test
{
protected:
    // The identity is made once for the whole suite and shared by its tests; makeEngine reads it
    // for the policy.
    static void SetUpTestSuite() { EngineTest::makeSuiteIdentity(sDir, sIdentity); }
    static void TearDownTestSuite() { EngineTest::dropSuiteIdentity(sDir, sIdentity); }

    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        // Called from SetUp and not from a constructor, so a derived fixture's policyExtra is the
        // one that is used.
        makeEngine(policyExtra());
    }

    void TearDown() override
    {
        // The engine can be missing when SetUp ended early. Stop, cleanup and destruction run in
        // this order before the count below, which would otherwise still include the engine's
        // groups.
        if (_engine != nullptr) {
            _engine->stop();
            _engine->performCleanup();
            _engine.reset();
        }
        EXPECT_EQ(0, _journal.liveGroups()) << "every group is released";
    }

    // Override to add settings to the base policy before the engine is built.
    virtual nlohmann::json policyExtra() { return nlohmann::json::object(); }

    void makeEngine(const nlohmann::json& extra)
    {
        _engine = std::make_unique<Engine>();
        _engine->performInitialization();
        ASSERT_TRUE(_engine->setPolicy(EngineTest::basePolicy(*sDir, *sIdentity, extra).dump().c_str()));
        // Installed before a group is created, so the engine makes nothing but FakeGroups, which
        // the cast in group() relies on. The engine takes over the new object.
        _engine->setGroupFactory([this] { return new FakeGroup(_journal); });
        _engine->setGroupNotificationSubscriber(&_subscriber);
        settle(*_engine);
    }

    // Groups created here are raw (type 3) unless the definition says
    // otherwise: no audio checks stand in the way.
    static std::string groupJson(const std::string& id, nlohmann::json extra = nlohmann::json::object())
    {
        nlohmann::json group = {{"id", id}, {"type", 3}};
        // A merge patch: a key in extra replaces the default, and a null removes it. {"type": 1}
        // gives an audio group, while {"type": null} gives a definition with no type.
        group.merge_patch(extra);
        return group.dump();
    }

    // Only makes the request. Settle the engine before looking at the group or its events.
    void create(const std::string& id, nlohmann::json extra = nlohmann::json::object())
    {
        _engine->createGroup(groupJson(id, std::move(extra)).c_str());
    }

    // Looks the group up on engineMainQ, where the engine's state may be read, and gives null when
    // there is none. The pointer holds only as long as the engine keeps the group.
    FakeGroup* group(const std::string& id)
    {
        return static_cast<FakeGroup*>(onMainQueue(*_engine, [&] { return _engine->getGroup(id); }));
    }

    std::vector<std::string> eventsFor(const std::string& id)
    {
        std::vector<std::string> out;
        for (const std::string& text : _subscriber.texts()) {
            // The bars on both sides make the id match as a whole part, so "{a}" does not pick up
            // events of "{ab}".
            if (text.find("|" + id + "|") != std::string::npos) {
                out.push_back(text);
            }
        }
        return out;
    }

    static inline TestSupport::TempDir* sDir = nullptr;
    static inline EngineTest::Identity* sIdentity = nullptr;

    CapturingLogger _log;
    GroupJournal _journal;
    RecordingSubscriber _subscriber;
    // Declared last and so destroyed first, even if TearDown did not reset it: the engine refers
    // to the journal and the subscriber above.
    std::unique_ptr<Engine> _engine;
};

} // namespace GroupTest
