#pragma once

// The engine's link to one cluster of Vantor relay servers, as the engine and
// its groups use it.  The engine makes one link per distinct cluster
// configuration and shares it among the groups that name an equal cluster;
// each group registers one stream on it when it joins and sends and receives
// its packets through that stream.
//
// This class holds its cluster configuration with the targets derived from
// each entry, its settings (address resolution policy, UDP streaming, pool
// limits), its start and stop, its stream registry with client and server
// tokens, and its task queue "leafQ".  Once started it keeps one connection
// to one entry of the cluster on its thread "leafReader" (TLS over TCP, or
// WebSocket over TLS): it connects, says hello, registers every stream,
// carries their messages, answers peer authentication and round trips, and
// after a failure pauses, rotates to the next entry and reconnects on its
// own.  "leafRegMonitor" has the registrations sent when streams or links
// come.  The operations are virtual so that a test's link can take its place
// through the engine's link factory.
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

#include "engine/net/IPacketReceiver.hpp"
#include "engine/net/TcpSslSocketWriter.hpp"
#include "engine/relay/InboundBacklog.hpp"
#include "runtime/CorvelSemaphore.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include <sys/socket.h>

#include <thread>
#include <unordered_map>

class BufferPool;
class SharedKeyUdpStreamer;
class TransactionManager;
class ILeafNotifications;
class IStreamNotifications;
class ReferencedBuffer;

// Quality score of a round trip of rtMs milliseconds, 100 (0 or 1 ms) down to
// 1 (100 ms or more), as the link's round-trip reports carry it.
uint32_t leafRoundtripRating(uint64_t rtMs);

class Leaf : public IPacketReceiver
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
        std::string additionalProtocols;
        // The entry as configured (certificates, checks, TLS options).
        ConfigurationObjects::Vantor vantor;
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
    // "tcp", "wss", "quic" of the target in use (a redirect's while one is in
    // force), and its port.
    std::string currentProtocolName() const;
    int32_t currentPort() const;
    // Whether a connection is up and ready for relay messages.
    bool isLinkReady() const { return _linkConnected.load() && _linkReady.load(); }
    // The 32 bytes exported from the TLS session of the current link.
    std::vector<uint8_t> keyingMaterial() const;

    // ---- Seams for tests (before start) --------------------------------------

    // Milliseconds of a monotonic clock.
    using Clock = int64_t (*)();
    // The clock of transaction deadlines and round trips (default
    // Utils::steadyNowMs).
    void setClock(Clock clock);
    // Limits of the writer's queue (TcpSslSocketWriter::setQueueLimits).
    void setWriterQueueLimits(size_t maxBuffers, uint64_t maxBytes);
    // Bounds of the received messages waiting on "leafQ", per path
    // (InboundBacklog::setLimits; defaults kDefaultMaxMessages and
    // kDefaultMaxBytes).  At the bound the link's reader stops reading
    // until "leafQ" takes messages off, and the UDP path drops.
    void setInboundQueueLimits(size_t maxMessages, uint64_t maxBytes) { _inbound.setLimits(maxMessages, maxBytes); }
    // Any thread.
    InboundBacklog::Statistics inboundStatistics() const { return _inbound.statistics(); }
    // Holds the lock the link's reader and writer take around every call on
    // the TLS object, as a slow write would: while the lock is held nothing
    // goes out on the link and what is sent backs up in the writer's queue.
    std::unique_lock<std::mutex> holdLinkIo() { return std::unique_lock<std::mutex>(_sslMutex); }
    // Whether start opens connections (default true).  A test's link that
    // stands in for the relay leaves it off.
    void setConnects(bool connects) { _connects = connects; }
    // The idle timeout a QUIC link asks for in its handshakes, ms; 0 (the
    // default) asks for the TLS library's own (30 s).  The relay's may be
    // shorter, and the shorter one holds.
    void setQuicIdleTimeoutMs(uint64_t ms) { _quicIdleTimeoutMs = ms; }
    // One back-off step on pause: add 0 to 1499 ms (random), keep it within
    // 400 to 30000 ms.  Pure, for the table of its bounds.
    static int64_t backoffStep(int64_t pauseMs, uint32_t random);
    // The long pause after a security failure: 15000 to 44999 ms.
    static int64_t securityPause(uint32_t random);
    // Upper bound of an outbound payload; larger ones are refused.
    static constexpr size_t kMaxPayloadBytes = 31744;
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

    // ---- UDP streaming (LeafUdp.cpp) -------------------------------------------

    // Whether stream uploads take the UDP path now, as last logged.
    bool uploadViaUdp() const { return _uploadViaUdp.load(std::memory_order_acquire); }
    // The local port of the UDP streamer, 0 while there is none ("leafQ", or
    // any thread in tests that wait on "leafQ" first).
    uint16_t udpLocalPort() const;

    // IPacketReceiver of the link's UDP streamer, called on its reader
    // thread "skus" with context 0: they log the upload path and post every
    // message to "leafQ".  The streamer is created, used and destroyed on
    // "leafQ" only.
    void onPacketReceiverConnected(intptr_t context) override;
    void onPacketReceiverConnectFailed(intptr_t context) override;
    void onPacketReceiverDisconnected(intptr_t context) override;
    // Takes the datagram's one reference; true once its relay header passed
    // the checks and its dispatch was posted.
    void onPacketReceived(intptr_t context, ReferencedBuffer* buffer) override;
    // A copy from the link's receive pool, or null when the pool refuses.
    ReferencedBuffer* allocateReceiveBuffer(intptr_t context, const uint8_t* data, size_t length) override;
    // The check and hand-over of onPacketReceived, with its result: false
    // when the datagram was dropped (released, line logged).
    bool acceptUdpMessage(ReferencedBuffer* buffer);

    // ---- Failback (LeafFailback.cpp) ----------------------------------------

    // The probe schedule of a rollover period in seconds (0 or below: 10 s):
    // the first interval and the cap of its doubling, in ms.
    struct FailbackSchedule
    {
        int64_t firstMs = 5000;
        int64_t capMs = 600000;
    };
    static FailbackSchedule failbackSchedule(int32_t rolloverSecs);

protected:
    // One registered stream.
    struct StreamEntry
    {
        // A registration went out on the current connection (answered or
        // not).
        bool registrationSent = false;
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
    // False when a stop held the link: the caller tries again.  `refused`:
    // the system gave no thread, the Leaf is left stopped.
    bool startStep(bool& refused);
    uint16_t registrationStep(StreamEntry entry);
    void unregistrationStep(uint16_t clientToken);
    const Target* currentTarget() const;
    // The target in use with a redirect in force applied; false before a
    // cluster was taken.
    bool effectiveTarget(Target& out) const;
    StreamEntry* findStream(uint16_t clientToken) const;

    // ---- "leafQ": protocol steps (LeafSession.cpp) ----------------------------
    // Builds and queues one message on the writer; false when refused (too
    // long, no buffer).
    bool sendMessage(uint16_t op, uint32_t transactionId, const nlohmann::json* payload);
    uint32_t newTransaction();
    static void transactionExpired(uint32_t id, void* context);
    void onTransactionTimeout(uint32_t transactionId);
    void housekeepingStep();
    void sendPendingRegistrations();
    void resetServerTokens();
    void sendHelloStep();
    void roundtripStep();
    // False when the writer got no thread: the link cannot be used.
    bool linkEstablished();
    void linkLost();
    void selectEntry(int64_t index);
    void dropConnection();
    bool dispatchMessage(ReferencedBuffer* message, bool viaUdp);
    // Logs the path an inbound stream message took when it is the first or
    // differs from the last ("leafQ").
    void noteDownloadPath(bool viaUdp);
    bool handleIncoming_registerStream_Response(ReferencedBuffer* message);
    bool handleIncoming_unregisterStream_Response(ReferencedBuffer* message);
    bool handleIncoming_forwardStreamMessage(ReferencedBuffer* message);
    bool handleIncoming_roundtrip_Response(ReferencedBuffer* message);
    bool handleIncoming_peerAuth_Request(ReferencedBuffer* message);
    void registrationMonitorThread();
    void notify(int kind, const nlohmann::json& extra);
    void sendStreamStep(uint16_t clientToken, ReferencedBuffer* blob, bool udpAllowed);

    // ---- "leafQ": UDP streaming switch (LeafUdp.cpp) ------------------------------
    bool handleIncoming_serverMediaStreamingInfo(ReferencedBuffer* message);
    bool handleIncoming_enableUdpStreaming(ReferencedBuffer* message);
    bool handleIncoming_disableUdpStreaming(ReferencedBuffer* message);
    // Stops and removes the streamer, clears the relay's enable, and puts
    // uploads back on the link ("leafQ").
    void resetUdpStreaming();
    // Runs resetUdpStreaming on "leafQ" from another thread (directly once
    // the queue is gone).
    void resetUdpStreamingFromOutside();
    // UDP exactly when a streamer is up, its path connected and the relay
    // enabled it.
    bool udpPathLive() const;
    void updateUploadPath();
    void setUploadPath(bool viaUdp);
    // Sends op 17 or 18, always over the link (never through the streamer).
    void sendUdpSwitch(uint16_t op, const char* why);
    // Sends one message through the streamer with its header in network
    // order; false when the UDP path is not live.
    bool sendViaUdp(ReferencedBuffer* message);
    // The streamer's housekeeping and the upload path after it.
    void udpHousekeeping();
    // Adds "skuUdpRxOk" and "skuUdpLastRxTs" while the UDP path receives.
    void addUdpReceiveState(nlohmann::json& payload, int64_t nowMs) const;
    // The host resolved to numeric text in one family within 2500 ms; empty
    // when none.
    std::string resolveInFamily(const std::string& host, int family) const;

    // ---- "leafReader": connection manager (LeafConnection.cpp) ---------------
    void readerThread();
    // Frees the link's SSL and its context under _sslMutex (the writer may
    // still hold them otherwise); the socket is left to its owner.
    void freeTls();
    void resetLink();
    bool prepareContext();
    bool setUpLink();
    bool connectTcp(const sockaddr_storage& address, const std::string& addressText);
    bool setUpTls();
    bool upgradeWebSocket(std::vector<uint8_t>& rest);
    void runLinkReader(std::vector<uint8_t> rest);
    bool readStream();
    bool readWebSocket(std::vector<uint8_t> rest);
    // Waits until "leafQ" has room for one more received message of bytes
    // and holds its place; false when the link stopped or the network went
    // meanwhile.
    bool waitForInboundRoom(size_t bytes, InboundBacklog::Ticket& place);
    void endLink(bool backoff);
    void takeLinkDown();
    void closeSocket();
    void shutdownSocket();
    bool running() const { return _readerRunning.load(std::memory_order_acquire); }
    bool runningWithNetwork() const { return running() && networkOnline(); }
    void stepReconnectPause();
    void applySecurityPause();
    // Waits for the socket (outside _sslMutex); false when the link must end
    // (stopped, no network).  ready: the socket has something to read or
    // the TLS object holds bytes.
    bool waitReadable(int timeoutMs, bool& ready);
    std::string targetText() const;
    int64_t currentIndexNow() const
    {
        std::lock_guard<std::mutex> hold(_targetLock);
        return _currentIndex;
    }
    static std::string sslErrorQueueText();
    // Resolves host in the families of the link's resolution policy,
    // polling every 100 ms while the link runs; false unless it resolved.
    // state: the resolver's last state (0 pending, 1 resolved, 2 failed).
    bool resolveHost(const std::string& host, std::vector<sockaddr_storage>& out, int32_t& state);
    bool readerSleepMs(int64_t ms);

    // ---- "leafReader": QUIC (LeafQuic.cpp) ---------------------------------------
    // The entry's certificate, key and trust on a client context; false
    // with the failing step's text.
    static bool configureEntryContext(SSL_CTX* context, const Target& target, std::string& error);
    // Loads the CA certificates the entry lists, each text in turn (a text
    // that yields none is logged and skipped), adds them to store when it
    // is not null, and gives how many there were.
    static size_t loadCaCertificates(const ConfigurationObjects::Vantor& vantor, X509_STORE* store);
    // Frees the link's SSL object alone, under _sslMutex.
    void freeTlsObject();
    bool prepareQuicContext();
    void freeQuicContext();
    bool connectQuic(const sockaddr_storage& address, const char* addressText);
    // The QUIC link's wait for data: false when the link must end.
    bool waitQuicReadable(int timeoutMs, bool& ready);
    // Drives the QUIC connection once for a reader that waits for room on
    // "leafQ"; gives the ms until the connection next wants driving (at
    // most InboundBacklog::kRecheckMs).
    int driveQuicWhileHeld();
    // The QUIC link's datagram socket was shut down on this side (a
    // transaction timeout, the writer after a failed or stalled write).
    bool quicSocketShutDown() const;

    // ---- "leafReader": connect steps of the link and the probes (LeafConnect.cpp)
    // Each step leaves the logging to its caller: the link and a probe say
    // different things, at different levels, about the same failure.
    struct TcpAttempt
    {
        enum class Outcome
        {
            connected,  // and the peer has a name
            noSocket,   // socket() failed; error: errno
            failed,     // connect() failed at once; error: errno
            refused,    // the connect reported an error; error: SO_ERROR
            timedOut,   // not connected within connectionTimeoutSecs
            stopped,    // the link stopped or the network went meanwhile
            noPeer,     // connected, but getpeername failed; error: errno
        };
        Outcome outcome = Outcome::connected;
        // The socket whatever the outcome (-1 only for noSocket): the caller
        // owns it and closes it.
        int descriptor = -1;
        int64_t elapsedMs = 0;  // ms the connect took
        int error = 0;
    };
    // A TCP socket to address (its port set) with the entry's options (TTL,
    // traffic class, SO_REUSEADDR, no SIGPIPE, TCP_NODELAY), non-blocking
    // for its whole life, connected within connectionTimeoutSecs.
    TcpAttempt connectTcpSocket(const sockaddr_storage& address, const Target& target);
    // The datagram socket of a QUIC object for address, with the entry's TTL
    // and traffic class, and connected when connected says so; -1 when
    // socket() failed.  The caller owns and closes it.
    int openQuicSocket(const sockaddr_storage& address, const Target& target, bool& connected);
    enum class TlsObjectStep
    {
        none,
        create,
        alpn,
        idleTimeout,
        peerAddress,
        hostName,
        descriptor,
        blocking,
    };
    // The TLS object for descriptor on context, with the entry's SNI; with
    // quicPeer, the QUIC object for that address (ALPN, the idle timeout
    // when quicIdleTimeoutMs is above 0, non-blocking).  Null when a step
    // failed, named by failed; the error queue is left for the log line.
    SSL* newTlsObject(SSL_CTX* context, const Target& target, int descriptor, const sockaddr_storage* quicPeer,
                      uint64_t quicIdleTimeoutMs, TlsObjectStep& failed);
    struct HandshakeResult
    {
        enum class Outcome
        {
            done,
            failed,    // rc and sslError say how; the error queue is left
            timedOut,  // still wanting I/O after limitMs; sslError the last code
            stopped,   // the link stopped or the network went
        };
        Outcome outcome = Outcome::stopped;
        int rc = 0;
        int sslError = 0;
        int64_t elapsedMs = 0;  // ms from the first try
    };
    // The client handshake on a non-blocking TLS or QUIC object, each wait
    // bounded by 100 ms (a QUIC pass by 50 ms), given up after limitMs.
    HandshakeResult handshake(SSL* ssl, bool quic, int descriptor, int64_t limitMs);
    struct UpgradeAnswer
    {
        enum class Outcome
        {
            complete,     // head and rest are set
            writeFailed,  // the request did not go out; sslError
            noAnswer,     // no whole head within the time, or stopped
            readFailed,   // the read failed; sslError, the error queue left
            malformed,    // not an HTTP head
            tooLong,      // no end of head within 4096 bytes
        };
        Outcome outcome = Outcome::writeFailed;
        int sslError = 0;
        std::string key;            // the request's Sec-WebSocket-Key
        std::string head;           // the answer's head
        std::vector<uint8_t> rest;  // bytes after the head: the first frames
    };
    // The WebSocket upgrade request for target on a TLS object that has
    // finished its handshake, and the head of the answer, within the
    // entry's connectionTimeoutSecs.  The answer is not judged here.
    UpgradeAnswer exchangeUpgrade(SSL* ssl, int descriptor, const Target& target);

    // ---- "leafReader": failback (LeafFailback.cpp) -----------------------------
    // The failback clock: the injected clock when set, else the steady one.
    int64_t failbackNowMs() const;
    // At the start of a cycle: takes a pending failback index and switches
    // the entry to it; true when it did.
    bool takePendingFailback(int64_t& index);
    // Resets the probe schedule after a link came up on index.
    void armFailback(int64_t index);
    // Whether a probe is due now; the wait bound (ms) otherwise shortened to
    // the next probe when that is nearer.
    bool failbackActive(int64_t index) const;
    int boundedWaitMs(int64_t index, int usualMs) const;
    // Runs the scan when due; true when a higher-priority entry answered
    // and the link must end.
    bool runFailbackIfDue(int64_t index, bool settled, const char* path);
    int64_t scanFailbackCandidates(int64_t currentIndex);
    bool probeFailbackTls(const Target& target);
    bool probeFailbackQuic(const Target& target);
    // A probe's debug line for a handshake that failed or timed out, with
    // the error queue's text; kind is "TLS" or "QUIC".
    void logProbeHandshake(const char* kind, const Target& target, const HandshakeResult& shake);
    // The effective target of any entry (its redirect applied).
    bool effectiveTargetAt(size_t index, Target& out) const;
    // The addresses of a probed entry, its port set; false (logged) when
    // the resolution failed or was cut short.
    bool resolveForProbe(const Target& target, const char* kind, std::vector<sockaddr_storage>& out);
    // Checks the peer certificate of a probe or QUIC link against the
    // entry's expected name when it verifies peers.
    bool peerNamesTarget(SSL* ssl, const Target& target) const;

    // Owned.  The backlog comes first: tasks still queued on "leafQ" hold
    // places in it until the queue destroys them.
    InboundBacklog _inbound;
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

    Clock _clock = nullptr;
    bool _connects = true;
    uint64_t _quicIdleTimeoutMs = 0;  // set before start

    // Running state.  _runLock serialises the start step with stop.
    std::mutex _runLock;
    std::atomic<bool> _started{false};
    std::atomic<bool> _networkCameUp{false};
    std::atomic<int64_t> _reconnectPauseMs{0};
    // A link without a usable entry says so once.
    bool _noEntryLogged = false;

    // The link.  The socket and TLS objects are made, and closed, by
    // "leafReader" alone; others only shut the socket down (stop,
    // dropConnection), so no thread ever uses a closed or reused
    // descriptor.  _sslMutex keeps the reader's and the writer's calls on
    // _ssl apart.
    std::atomic<int> _socket{-1};
    SSL* _ssl = nullptr;
    SSL_CTX* _tlsContext = nullptr;
    const struct ssl_method_st* _tlsMethod = nullptr;
    // CORVEL_TLS_VERSION "1.2": contexts are held to TLS 1.2.
    bool _tls12Only = false;
    std::mutex _sslMutex;
    // Keeps a shutdown by another thread off a descriptor being closed.
    std::mutex _socketLock;
    uint8_t _keyingMaterial[32] = {};
    TcpSslSocketWriter _writer;
    std::unique_ptr<TransactionManager> _transactions;
    std::atomic<bool> _readerRunning{false};
    std::atomic<bool> _linkConnected{false};
    std::atomic<bool> _linkReady{false};
    // "leafQ" only: the download path last logged, once known.
    bool _downloadPathKnown = false;
    bool _downloadViaUdp = false;
    std::atomic<bool> _securityError{false};

    // UDP streaming.  _udpStreamer and _inboundPool belong to "leafQ";
    // _udpStreamerView mirrors the streamer for the streamer's own reader
    // thread, which only reads its connected flag while it runs.
    std::unique_ptr<BufferPool> _inboundPool;
    std::unique_ptr<SharedKeyUdpStreamer> _udpStreamer;
    std::atomic<SharedKeyUdpStreamer*> _udpStreamerView{nullptr};
    std::atomic<bool> _vnUdpStreamingEnabled{false};
    // "leafQ" only: the relay was told the path went silent and not yet
    // that it came back.
    bool _udpSilenceReported = false;
    // "leafQ" only: the last stream message that could have taken UDP but
    // went to the link's writer, while the policy allows UDP streaming (a
    // streamer may come up before the writer is done with it).  The writer
    // lets it go once written (or dropped at the link's end); until then
    // the next one stays on the link too, or its datagram would overtake
    // what still waits for the link.
    HeldReference<ReferencedBuffer> _lastStreamMessageOnLink;
    // The upload path last logged; one lock so that two threads deciding at
    // once log one switch, not two.
    std::mutex _uploadPathLock;
    bool _uploadPathKnown = false;
    std::atomic<bool> _uploadViaUdp{false};
    // Address family of the current link's peer (AF_INET or AF_INET6).
    std::atomic<int> _linkFamily{0};

    // QUIC client context of the current entry ("leafReader").
    SSL_CTX* _quicContext = nullptr;
    std::atomic<bool> _linkIsQuic{false};

    // Failback ("leafReader", reset per link).
    std::atomic<int64_t> _pendingFailbackIndex{-1};
    int64_t _nextFailbackProbeMs = INT64_MAX;
    int64_t _failbackIntervalMs = 5000;
    FailbackSchedule _failbackSchedule;
    std::thread _readerThread;
    int64_t _connectMs = 0;
    int64_t _rolloverPeriodMs = 10000;
    // Per entry: steady ms after which the manager may rotate away.
    std::vector<int64_t> _rolloverAtMs;
    // Redirect targets learnt from upgrade answers, per entry; guarded by
    // _targetLock with _currentIndex, which tasks on "leafQ" and any caller
    // of the accessors read.
    struct Redirect
    {
        bool active = false;
        std::string host;
        int32_t port = 0;
        std::string path;
        // Steady ms when the redirect was set or its last link ended.
        int64_t sinceMs = 0;
    };
    std::vector<Redirect> _redirects;
    mutable std::mutex _targetLock;

    // Registration monitor.
    std::thread _regMonitorThread;
    std::atomic<bool> _regMonitorRunning{false};
    CorvelSemaphore _regMonitorWakeSem;

    // Stream registry ("leafQ"; the destructor clears it after "leafQ" stopped).
    std::vector<std::unique_ptr<StreamEntry>> _streams;
    std::unordered_map<uint16_t, StreamEntry*> _streamsByClientToken;
    std::unordered_map<uint16_t, StreamEntry*> _streamsByServerToken;
    uint16_t _lastClientToken = 0;
};
