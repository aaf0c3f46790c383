#pragma once

// A relay link of the tests' own: the real link's contract (life cycle,
// cluster, stream registry, "leafQ") with every call recorded, and the means
// to raise what a relay would make the link report (stream connected or
// disconnected, stream data, link events), each on the link's own queue.
// Links made for one test share a LinkJournal; a relay hub can be attached
// to it to carry every sent stream message to the other links' streams of
// the same stream id.

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"

#include "runtime/ReferencedBuffer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RelayTest
{

class TestLeaf;

struct SentMessage
{
    int link = 0;
    uint16_t token = 0;
    std::vector<uint8_t> bytes;
    bool udpAllowed = false;
};

struct LinkJournal
{
    std::mutex lock;
    std::vector<std::string> calls;  // "L<n>:<call>"
    std::vector<SentMessage> sent;
    std::vector<TestLeaf*> live;  // links not yet deleted, in creation order
    int made = 0;
    // Registrations answer 0, as a link refusing a duplicate does.
    bool refuseRegistrations = false;
    // Called (on the sender's thread, journal unlocked) for every stream
    // message a link is asked to send.
    std::function<void(TestLeaf& from, uint16_t token, const std::vector<uint8_t>& bytes)> relay;

    void add(int link, const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back("L" + std::to_string(link) + ":" + call);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    size_t count(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    std::vector<SentMessage> sentMessages()
    {
        std::lock_guard<std::mutex> hold(lock);
        return sent;
    }
    size_t liveCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return live.size();
    }
};

class TestLeaf : public Leaf
{
public:
    TestLeaf(LinkJournal& journal, ILeafNotifications* listener, const char* deviceId, const char* nodeId)
        : Leaf(listener, nullptr, deviceId, nodeId), _journal(journal)
    {
        // The journal's hub stands in for the relay: no connection.
        setConnects(false);
        std::lock_guard<std::mutex> hold(_journal.lock);
        _index = _journal.made++;
        _journal.live.push_back(this);
    }
    ~TestLeaf() override
    {
        _journal.add(_index, "deleted");
        std::lock_guard<std::mutex> hold(_journal.lock);
        _journal.live.erase(std::find(_journal.live.begin(), _journal.live.end(), this));
    }

    int index() const { return _index; }

    bool start() override
    {
        _journal.add(_index, "start");
        return Leaf::start();
    }
    void stop() override
    {
        _journal.add(_index, "stop");
        Leaf::stop();
    }
    void performHouseKeeping() override
    {
        _journal.add(_index, "housekeeping");
        Leaf::performHouseKeeping();
    }
    void sendRoundtripRequest() override
    {
        _journal.add(_index, "roundtrip");
        Leaf::sendRoundtripRequest();
    }
    void networkConnected(bool up) override
    {
        _journal.add(_index, std::string("network ") + (up ? "up" : "down") +
                                 (Leaf::networkOnline() == up ? "" : " (flag not switched first)"));
        Leaf::networkConnected(up);
    }
    uint16_t registerStream(IStreamNotifications* owner, const char* missionId, const char* streamId,
                            const char* rxAddress, int32_t rxPort, const char* txAddress, int32_t txPort,
                            bool forwardToUnicastMesh, uint32_t securityLevel) override
    {
        const uint16_t token = _journal.refuseRegistrations
                                   ? 0
                                   : Leaf::registerStream(owner, missionId, streamId, rxAddress, rxPort, txAddress,
                                                          txPort, forwardToUnicastMesh, securityLevel);
        nlohmann::json keys = {{"missionId", missionId},
                               {"streamId", streamId},
                               {"clientToken", token},
                               {"multicastReflectRxAddress", rxAddress},
                               {"multicastReflectRxPort", rxPort},
                               {"multicastReflectTxAddress", txAddress},
                               {"multicastReflectTxPort", txPort},
                               {"forwardToUnicastMesh", forwardToUnicastMesh},
                               {"securityLevel", securityLevel}};
        _journal.add(_index, "register" + keys.dump());
        if (token != 0) {
            std::lock_guard<std::mutex> hold(_lock);
            _streamIds.emplace_back(token, streamId);
        }
        return token;
    }
    void unregisterStream(uint16_t clientToken) override
    {
        _journal.add(_index, "unregister(" + std::to_string(clientToken) + ")");
        Leaf::unregisterStream(clientToken);
        std::lock_guard<std::mutex> hold(_lock);
        _streamIds.erase(std::remove_if(_streamIds.begin(), _streamIds.end(),
                                        [clientToken](const auto& entry) { return entry.first == clientToken; }),
                         _streamIds.end());
    }
    void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* blob, bool udpAllowed) override
    {
        std::vector<uint8_t> bytes(blob->bytes(), blob->bytes() + blob->size());
        {
            std::lock_guard<std::mutex> hold(_journal.lock);
            _journal.sent.push_back({_index, clientToken, bytes, udpAllowed});
        }
        Leaf::sendStreamBlob(clientToken, blob, udpAllowed);
        if (_journal.relay) {
            _journal.relay(*this, clientToken, bytes);
        }
    }

    // The stream id registered under a token ("" when none).
    std::string streamIdOf(uint16_t token)
    {
        std::lock_guard<std::mutex> hold(_lock);
        for (const auto& entry : _streamIds) {
            if (entry.first == token) {
                return entry.second;
            }
        }
        return std::string();
    }
    // The token of a registered stream id (0 when none).
    uint16_t tokenOf(const std::string& streamId)
    {
        std::lock_guard<std::mutex> hold(_lock);
        for (const auto& entry : _streamIds) {
            if (entry.second == streamId) {
                return entry.first;
            }
        }
        return 0;
    }

    // ---- What a relay makes the link report, each run on "leafQ" --------------

    bool reportStreamConnected(uint16_t token)
    {
        return onLeafQueue([this, token] {
            if (IStreamNotifications* owner = streamOwner(token)) {
                owner->onStreamConnected(this, token);
            }
        });
    }
    bool reportStreamDisconnected(uint16_t token, IStreamNotifications::DisconnectedReason_t reason)
    {
        return onLeafQueue([this, token, reason] {
            if (IStreamNotifications* owner = streamOwner(token)) {
                owner->onStreamDisconnected(this, token, reason);
            }
        });
    }
    bool deliverStreamData(uint16_t token, const std::vector<uint8_t>& bytes)
    {
        return onLeafQueue([this, token, &bytes] {
            if (IStreamNotifications* owner = streamOwner(token)) {
                owner->onStreamDataReceived(this, token, bytes.data(), bytes.size());
            }
        });
    }
    // kind: 0 connecting, 1 pausing, 2 connected, 3 disconnected, 4 round trip;
    // extra members go into the event object beside the connection detail.
    bool raiseLinkEvent(int kind, const nlohmann::json& extra = nlohmann::json::object())
    {
        return onLeafQueue([this, kind, &extra] {
            nlohmann::json event = connectionDetail();
            event.merge_patch(extra);
            switch (kind) {
            case 0:
                _notifications->onLeafConnecting(this, _notificationsContext, &event);
                break;
            case 1:
                _notifications->onLeafPausingConnectionAttempt(this, _notificationsContext, &event);
                break;
            case 2:
                _notifications->onLeafConnected(this, _notificationsContext, &event);
                break;
            case 3:
                _notifications->onLeafDisconnected(this, _notificationsContext, &event);
                break;
            default:
                _notifications->onLeafRoundtripReport(this, _notificationsContext, &event);
                break;
            }
        });
    }

    template <typename Fn>
    bool onLeafQueue(Fn fn)
    {
        return leafQueue().submitAndWait("test", [&fn] { fn(); });
    }

private:
    LinkJournal& _journal;
    int _index = 0;
    std::mutex _lock;
    std::vector<std::pair<uint16_t, std::string>> _streamIds;
};

// A relay of the test: every message sent on a stream reaches every other
// live link's stream of the same stream id, on that link's queue.
inline void connectRelayHub(LinkJournal& journal)
{
    journal.relay = [&journal](TestLeaf& from, uint16_t token, const std::vector<uint8_t>& bytes) {
        const std::string streamId = from.streamIdOf(token);
        std::vector<TestLeaf*> others;
        {
            std::lock_guard<std::mutex> hold(journal.lock);
            others = journal.live;
        }
        for (TestLeaf* link : others) {
            if (link == &from) {
                continue;
            }
            if (const uint16_t theirs = link->tokenOf(streamId); theirs != 0) {
                link->deliverStreamData(theirs, bytes);
            }
        }
    };
}

} // namespace RelayTest
