#pragma once

// Presence groups under test: the transmit test engine (a clock the test
// sets, a "capture" transport that keeps every datagram sent) with this
// node's identity and the engine's next housekeeping time under the test's
// control, and descriptors written as a peer writes them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/engine/groups/TxTestSupport.hpp"

namespace GroupTest
{

constexpr const char* kOwnNodeId = "{0a0b0c0d-0000-4000-8000-00000000aaaa}";

class PresenceEngine : public TxEngine
{
public:
    PresenceEngine()
    {
        identity.nodeId = kOwnNodeId;
        identity.displayName = "under test";
        clockMs = kStart;
    }
    ~PresenceEngine() override { shutDown(); }

    static constexpr uint64_t kStart = 10'000'000;

    // A presence group on the capture transport (socket: UDP at
    // 239.1.2.3:port instead).
    static ConfigurationObjects::Group presenceGroup(int port, const std::string& id = "{presence}",
                                                     bool socket = false)
    {
        auto config = audioGroup(port, id);
        config.type = ConfigurationObjects::Group::gtPresence;
        config.audio.outputId = -1;
        if (!socket) {
            config.appTransport.enabled = true;
            config.appTransport.id = "capture";
        }
        return config;
    }

    // Joining is the same for every group type.
    HeldReference<Group> joinedPresenceGroup(const ConfigurationObjects::Group& config)
    {
        return joinedTalkGroup(config);
    }

    void deliver(Group& group, const std::string& datagram)
    {
        group.onPacketReceived(0, allocateInboundPacketBuffer(datagram.data(), datagram.size()));
        drain();
    }

    void housekeep(Group& group)
    {
        onQueue([&] { group.performHousekeeping(); });
    }

    uint64_t groupNextHousekeepingMs() override { return nextHousekeepingMs.load(); }

    // The datagrams this engine sent, as text (terminating NUL included).
    std::vector<std::string> sentDescriptors()
    {
        std::vector<std::string> out;
        for (const auto& datagram : takeSent()) {
            out.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
        }
        return out;
    }

    std::atomic<uint64_t> nextHousekeepingMs{0};
};

// A peer's descriptor: nextUpdate = ts + intervalSecs (0 for a departure).
inline std::string peerDescriptor(const std::string& nodeId, uint32_t ts, int64_t intervalSecs,
                                  bool announce = false, const std::string& comment = "")
{
    nlohmann::json j;
    j["identity"] = {{"nodeId", nodeId}, {"userId", ""}, {"displayName", "peer"}, {"avatar", ""}};
    j["ts"] = ts;
    j["nextUpdate"] = static_cast<uint32_t>(ts + intervalSecs);
    j["announceOnReceive"] = announce;
    j["comment"] = comment;
    return j.dump() + std::string(1, '\0');
}

inline std::string nodeIdOf(const std::string& json)
{
    return nlohmann::json::parse(json)["identity"]["nodeId"].get<std::string>();
}

} // namespace GroupTest
