#pragma once

// The engine's link to one cluster of Vantor relay servers, as the engine and
// its groups use it.  The engine makes one link per distinct cluster
// configuration and shares it among the groups that name an equal cluster;
// each group registers one stream on it when it joins and sends and receives
// its packets through that stream.
//
// This class holds what the link's users see of it: its cluster
// configuration with the targets derived from each entry, its settings
// (address resolution policy, UDP streaming, pool limits), its start and stop,
// its stream registry with client tokens, and its task queue "leafQ".  It
// keeps no server connection of its own: a link of this class never reports a
// stream connected and sends nothing.  The operations are virtual so that a
// link speaking the relay protocol (or a test's link) takes its place through
// the engine's link factory.
//
// Threads:
// - The owner (the engine, on "engineMainQ") constructs, configures, starts,
//   stops and deletes the link, and registers and unregisters streams.
// - start, registerStream and unregisterStream run their step on "leafQ" and
//   wait for it.  So the engine's main queue waits on "leafQ", and no task on
//   "leafQ" may ever wait on "engineMainQ" (nor on anything that waits on
//   "leafQ"): the link's listeners and stream owners are called on "leafQ"
//   and must only copy and post.  None of these three may be called on
//   "leafQ" itself (they refuse: start returns false, registerStream 0).
// - stop runs on the caller's thread and serialises with a start step in
//   progress, so a start racing a stop leaves the link either started or
//   stopped, never half of each; it must not run on "leafQ".
// - sendStreamBlob, currentVnHost, currentVnHostPort, isOutboundQueueEmpty,
//   networkConnected and the accessors may be called from any thread; the
//   cluster configuration is set once, right after construction.

#include "config/Networking.hpp"
#include "config/Vantor.hpp"

#include "runtime/TaskExecutor.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class BufferPool;
class ILeafNotifications;
class IStreamNotifications;
class ReferencedBuffer;

// Quality score of a round trip of rtMs milliseconds, 100 (0 or 1 ms) down to
// 1 (100 ms or more), as the link's round-trip reports carry it.
uint32_t leafRoundtripRating(uint64_t rtMs);

class Leaf
{
public:
    static constexpr const char* kTag = "Leaf";
    static constexpr const char* kQueueName = "leafQ";
    // Used when neither an entry nor its cluster gives a usable value: ten
    // seconds covers a TLS handshake over a slow satellite hop.
    static constexpr int32_t kFallbackTransactionTimeoutMs = 10000;
    static constexpr int32_t kFallbackConnectionTimeoutSecs = 10;
    // Relay ports when an entry names none: WebSocket links listen on 8443,
    // TLS and QUIC links on 7443.
    static constexpr int32_t kDefaultWebSocketPort = 8443;
    static constexpr int32_t kDefaultPort = 7443;

    // The connection target one cluster entry gives, in entry order.
    struct Target
    {
        // The entry's host address text and port as configured.
        std::string configuredAddress;
        int32_t configuredPort = 0;
        // What the link connects to: host, port, request path, transport
        // (0 TLS over TCP, 1 WebSocket over TLS, 2 QUIC).
        std::string host;
        int32_t port = 0;
        std::string path;
        int32_t protocol = 0;
        int32_t transactionTimeoutMs = 0;   // ms
        int32_t connectionTimeoutSecs = 0;  // s
    };

    // A link that is not yet started.  context comes back with every event
    // (the engine passes null); the texts are copied.
    Leaf(ILeafNotifications* notifications, void* context, const char* deviceId, const char* nodeId);
    // Stops the link, forgets its streams without telling their owners, and
    // stops "leafQ" (tasks still queued are dropped).
    virtual ~Leaf();

    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;

    // ---- Owner set-up (before start) ---------------------------------------

    // Address families tried when resolving a relay host: 4, 6, 46, 64.
    void setIpResolutionPolicy(int32_t policy) { _ipResolutionPolicy = policy; }
    int32_t ipResolutionPolicy() const { return _ipResolutionPolicy; }
    void setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingVnUdpStreaming& settings)
    {
        _udpStreamingSettings = settings;
    }
    const ConfigurationObjects::EngineNetworkingVnUdpStreaming& udpStreamingSettings() const
    {
        return _udpStreamingSettings;
    }
    // Limits of the link's message buffer pool, kept here as well.
    void setMaxPooledObjects(uint64_t count);
    void setMaxActiveObjects(uint64_t count);
    uint64_t maxPooledObjects() const { return _maxPooledObjects; }
    uint64_t maxActiveObjects() const { return _maxActiveObjects; }

    // Takes the cluster and derives one target per entry.  False, with the
    // reason logged, when the cluster has no entries, an entry's protocol is
    // outside 0 to 2, or its URL scheme conflicts with the protocol or names
    // no transport; targets of earlier entries stay.  Timeouts below 1 take
    // the cluster's, then the fallback values.
    virtual bool setClusterConfiguration(const ConfigurationObjects::VantorCluster& cluster);
    // True when the cluster has the same strategy and the same entries, in
    // any order (rollover and the cluster-wide timeouts are not compared).
    virtual bool isSameClusterConfiguration(const ConfigurationObjects::VantorCluster& cluster) const;
    const ConfigurationObjects::VantorCluster& clusterConfiguration() const { return _cluster; }
    const std::vector<Target>& targets() const { return _targets; }

    // ---- Running -----------------------------------------------------------

    // Runs the start step on "leafQ" and waits for it; a started link stays
    // as it is.  False only when the step could not run (called on "leafQ",
    // or the queue is stopped).
    virtual bool start();
    // Stops the link on the caller's thread; it can be started again.
    virtual void stop();
    bool isStarted() const { return _started.load(std::memory_order_acquire); }
    // Posts the link's own housekeeping.
    virtual void performHouseKeeping();
    // Posts a round-trip request; without a connection nothing is sent.
    virtual void sendRoundtripRequest();
    // The network came up (true) or went down: logged; coming up ends a
    // reconnection pause at once.
    virtual void networkConnected(bool up);
    bool networkCameUp() const { return _networkCameUp.load(std::memory_order_acquire); }
    // Whether the machine has a network, as the platform last reported it
    // (process-wide, starts true).  A link makes no connection attempt while
    // it is false; the engine switches it before telling each link.
    static void setNetworkOnline(bool online);
    static bool networkOnline();
    int64_t reconnectPauseMs() const { return _reconnectPauseMs.load(std::memory_order_acquire); }

    // The host of the target in use; "" before a cluster was taken.
    virtual std::string currentVnHost() const;
    // The entry in use as configured: its address text, ':' and its port;
    // "" before a cluster was taken.
    virtual std::string currentVnHostPort() const;
    // Nothing is waiting to be written to the relay.
    virtual bool isOutboundQueueEmpty() const;
    // The link's own GUID text, its identity towards relays and its owner.
    const std::string& leafId() const { return _leafId; }
    const std::string& deviceId() const { return _deviceId; }
    const std::string& nodeId() const { return _nodeId; }

    // ---- Streams -------------------------------------------------------------

    // Registers a stream of owner (lent until the stream is unregistered) and
    // returns its client token, non-zero and unique among the registered
    // streams; 0 when the same mission and stream id are already registered
    // or the step could not run.  Null texts count as empty.
    virtual uint16_t registerStream(IStreamNotifications* owner, const char* missionId, const char* streamId,
                                    const char* multicastReflectRxAddress, int32_t multicastReflectRxPort,
                                    const char* multicastReflectTxAddress, int32_t multicastReflectTxPort,
                                    bool forwardToUnicastMesh, uint32_t securityLevel);
    // Removes the stream and tells its owner (Unregistered) before it
    // returns; an unknown token is only logged.
    virtual void unregisterStream(uint16_t clientToken);
    // Sends the blob's bytes as one message of the stream.  The caller keeps
    // its reference; the link takes one of its own until the message has
    // left.  udpAllowed: the message may take the UDP streaming path.
    virtual void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* blob, bool udpAllowed);
    // Registered streams ("leafQ", or any thread while nothing registers).
    size_t streamCount() const;

    // The task queue of the link, for the link's own work (and the tests').
    TaskExecutor& leafQueue() { return _leafQ; }

protected:
    // One registered stream.
    struct StreamEntry
    {
        IStreamNotifications* owner = nullptr;
        uint16_t clientToken = 0;
        std::string missionId;
        std::string streamId;
        std::string multicastReflectRxAddress;
        int32_t multicastReflectRxPort = 0;
        std::string multicastReflectTxAddress;
        int32_t multicastReflectTxPort = 0;
        bool forwardToUnicastMesh = false;
        uint32_t securityLevel = 0;
        // 0 while no relay carries the stream.
        uint16_t serverToken = 0;
    };

    // "leafQ": the owner of a registered stream, or null.
    IStreamNotifications* streamOwner(uint16_t clientToken) const;
    // The event object of the target in use: {"vantorConnectionDetail": {...}}.
    nlohmann::json connectionDetail() const;
    // "tcp", "wss", "quic", or "(unknown)".
    static const char* protocolName(int32_t protocol);

    // Lent to us.
    ILeafNotifications* _notifications = nullptr;
    void* _notificationsContext = nullptr;

private:
    void startStep();
    uint16_t registrationStep(StreamEntry entry);
    void unregistrationStep(uint16_t clientToken);
    const Target* currentTarget() const;

    // Owned.
    TaskExecutor _leafQ;
    std::unique_ptr<BufferPool> _outboundPool;

    // Set up by the owner before start.
    std::string _leafId;
    std::string _deviceId;
    std::string _nodeId;
    int32_t _ipResolutionPolicy = 64;
    ConfigurationObjects::EngineNetworkingVnUdpStreaming _udpStreamingSettings;
    uint64_t _maxPooledObjects = 0;
    uint64_t _maxActiveObjects = 0;
    ConfigurationObjects::VantorCluster _cluster;
    std::vector<Target> _targets;
    // Index into _targets of the entry in use; -1 before a cluster was taken.
    int64_t _currentIndex = -1;

    // Running state.  _runLock serialises the start step with stop.
    std::mutex _runLock;
    std::atomic<bool> _started{false};
    std::atomic<bool> _networkCameUp{false};
    std::atomic<int64_t> _reconnectPauseMs{0};

    // Stream registry ("leafQ"; the destructor clears it after "leafQ" stopped).
    std::vector<StreamEntry> _streams;
    uint16_t _lastClientToken = 0;
};
