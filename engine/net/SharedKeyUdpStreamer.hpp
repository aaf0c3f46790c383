#pragma once

// The optional UDP media path between a relay link and its relay server.  One
// connected UDP socket towards the relay's streaming address carries every
// datagram both ways: outgoing relay messages (and keepalive probes) are
// encrypted with a key derived from the password the relay sent, incoming
// ones are checked (source, length, version, counter, session) and handed to
// the receiver.  A reader thread "skus" builds the socket and reads; a sender
// thread "udpSocketSender" drains a bounded queue; a loop-back wake-up socket
// ends the reader's wait at stop.
//
// The datagram (multi-byte fields big-endian):
//   clear form      [version 1][reserved][op][session id, 8][payload]
//   encrypted form  Transformer output (IV field, then ciphertext, no clear
//                   prefix) over [version 1][reserved][op][session id, 8]
//                   [counter, 4][payload]
//   ops             0 data (one relay message, header in network order),
//                   1 keepalive probe (8 bytes, our steady ms, little-endian),
//                   2 keepalive response (the probe's 8 bytes echoed)
//
// NOT AUTHENTICATED: the cipher has no MAC (see Crypto::Transformer), so a
// spoofer who can send from the relay's address can push the receive counter
// ahead and have the relay's genuine datagrams refused until they catch up.
// The relay's format leaves no room for a tag; the relay link's TLS stays
// the authority for the session.
//
// Threads: the owner (the relay link's task queue) configures the public
// fields before start, then calls start, stop, enqueue, enqueueWithHeader,
// sendKeepaliveProbe and performHouseKeeping, and reads connected() and
// lastRxTs().  The receiver's calls come from "skus".  Log tag "udp.<name>".

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/IReferencedBufferQueue.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/CorvelSemaphore.hpp"

class IPacketReceiver;
class ReferencedBuffer;

namespace Crypto
{
class Transformer;
}

class SharedKeyUdpStreamer : public IReferencedBufferQueue
{
public:
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kClearHeaderBytes = 11;    // smallest clear datagram read
    static constexpr size_t kInnerHeaderBytes = 15;    // encrypted form's header
    static constexpr size_t kSmallestEncrypted = 17;   // smallest encrypted datagram read
    // Room an encryption needs beyond the payload: IV field 16, inner header
    // 15, CBC padding up to 16.
    static constexpr size_t kEncryptionOverhead = 47;
    static constexpr size_t kReceiveBufferBytes = 4096;
    // Datagrams left in the send queue after an enqueue: a stalled socket
    // never holds more than this, the oldest going first.
    static constexpr size_t kSendQueueLimit = 1024;
    // An idle reader costs nothing: one wait per hour.
    static constexpr int kReadWaitMs = 3600 * 1000;
    static constexpr int64_t kPauseSliceMs = 100;
    static constexpr int64_t kPauseStepMs = 1500;    // after a failed socket set-up
    static constexpr int64_t kPauseCeilingMs = 30000;
    static constexpr int kProbesPerSetUp = 5;
    // Counter jumps above this are accepted with a resync warning.
    static constexpr int32_t kCounterResyncGap = 24;
    static constexpr size_t kKillPacketBytes = 32;   // all 0x41

    enum Op : uint8_t
    {
        opData = 0,
        opKeepaliveProbe = 1,
        opKeepaliveResponse = 2,
    };

    // What the receive window makes of a received counter.
    enum class CounterVerdict
    {
        accept,            // ahead of the newest, by at most kCounterResyncGap
        acceptWithResync,  // ahead by more than kCounterResyncGap
        acceptReordered,   // behind the newest, within the window, never seen
        reject,            // 0, seen before, or behind the window
    };

    // The counters accepted lately, as SRTP and IPsec keep them against
    // replays.  UDP reorders: a datagram overtaken by a later one is still
    // new, and refusing everything behind the newest counter would lose
    // every such datagram (voice, on a relay path that reorders).  The
    // window remembers which of the kCounterWindow counters up to the newest
    // arrived, so a late one is taken once and a repeat never.  Distances
    // run in the sending order, which skips 0 (0xFFFFFFFF is followed by 1).
    class ReceiveWindow
    {
    public:
        // Changes nothing.  While nothing was accepted every counter is.
        CounterVerdict check(uint32_t counter) const;
        // Records a counter check did not reject: one ahead becomes the
        // newest, one behind is marked seen.
        void accept(uint32_t counter);
        // The newest accepted counter, 0 for none.
        uint32_t newest() const { return _newest; }
        void reset()
        {
            _newest = 0;
            _seen = 0;
        }

    private:
        uint32_t _newest = 0;
        // Bit i: the counter i steps behind _newest was accepted (bit 0 is
        // _newest itself).
        uint64_t _seen = 0;
    };
    static constexpr uint32_t kCounterWindow = 64;

    // The counter after last: 0xFFFFFFFF is followed by 1.
    static uint32_t nextCounter(uint32_t last) { return last == 0xFFFFFFFFu ? 1u : last + 1u; }

    // Milliseconds of a monotonic clock.
    using Clock = int64_t (*)();

    // name: the log tag's suffix (the relay link gives "SKUS:").  receiver
    // (lent, outlives the streamer) gets receiverContext back with every
    // call.  Starts nothing.
    SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, intptr_t receiverContext);
    // The owner calls stop first; this releases what is still queued.
    ~SharedKeyUdpStreamer() override;

    SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
    SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;

    // Configuration, set by the owner before start ---------------------------
    uint32_t _txPacketCtr = 0;            // counter of the last encrypted datagram sent
    uint64_t _sessionId = 0;
    uint32_t _cryptoType = 0;             // 1, 2: AES-256-CBC; 3, 4: ChaCha20
    std::string _streamingPwd;            // hex; empty: clear form
    uint16_t _ivBytes = 0;                // bytesInIvField: 0 full IVs, else IV pool size
    int32_t _rxPort = -1;                 // local port; 0 lets the system choose
    std::string _txAddress;               // numeric IPv4 or IPv6 text
    int32_t _addressFamily = 0;           // for _txAddress; 0 any
    int32_t _txPort = -1;
    int32_t _txPriority = 3;              // Utils::setSocketQos class
    uint64_t _keepaliveIntervalSecs = 15; // 0 turns keepalive housekeeping off
    int32_t _ttl = -1;                    // below 1: system default

    // Time base of liveness and probes; Utils::steadyNowMs unless a test
    // sets its own before start.
    void setClock(Clock clock) { _clock = clock; }

    // Lifecycle ---------------------------------------------------------------
    // True when running (also when it already was); false after a failure,
    // logged as "exception encountered in start() [<reason>]".
    bool start();
    // Stops both threads, closes the sockets, destroys the transformers.
    // Always true.
    bool stop();
    bool running() const { return _running; }

    // IReferencedBufferQueue: the buffer's bytes go out as one data datagram
    // (copied; the buffer stays the caller's).
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;

    // Builds, encrypts when configured, and queues one datagram.  header:
    // null, or a 15-byte inner header used as it is (in clear form only its
    // first 11 bytes); null builds a data header with the next counter.
    // buffer may be null (no payload).
    void enqueueWithHeader(ReferencedBuffer* buffer, const uint8_t* header);
    // Queues one keepalive probe, while the sender runs.
    void sendKeepaliveProbe();
    // The liveness check; the owner calls it periodically.
    void performHouseKeeping();

    // Liveness of the path and when the last datagram of the active session
    // arrived (clock ms, 0 for none since the socket was set up).
    bool connected() const { return _connected; }
    uint64_t lastRxTs() const { return _lastRxTs; }
    // Local port of the data socket (host order), 0 when there is none.
    uint16_t localPort() const { return _boundPort; }

    // Start's crypto set-up alone (password, cipher, key, transformers, IV
    // pool): the fuzz target and benchmarks drive the datagram paths without
    // sockets.  False with the failure text.
    bool prepareCrypto(std::string& failure);
    // The checks and delivery of one received datagram, as the reader runs
    // them.  data may be changed (decrypted in place of it).
    void processDatagram(uint8_t* data, size_t length, const sockaddr_storage& source);

private:
    void readerThread();
    void senderThread();
    bool startSender();
    void stopSender();
    // Creates, binds and connects _rxSocket; the failure text or empty.
    std::string setUpSocket();
    // Sleeps ms in slices, leaving at once on stop; false when stopped.
    bool pauseUnlessStopped(int64_t ms);
    void queueDatagram(uint8_t op, const uint8_t* payload, size_t payloadLength, const uint8_t* header);
    bool internalSend(ReferencedBuffer* datagram);
    void releaseTransformers();
    void closeWakeupSocket();
    void closeRxSocket();
    int64_t now() const { return _clock(); }

    // Lent to us.
    IPacketReceiver* const _receiver;
    const intptr_t _receiverCtx;

    // Owned.
    const bool _debug;
    char _tag[256] = {};
    const std::string _name;
    Clock _clock;
    int _rxSocket = -1;
    int _wakeupSocket = -1;
    sockaddr_in _wakeupAddress{};
    sockaddr_storage _destination{};
    uint32_t _destinationLen = 0;
    uint16_t _boundPort = 0;
    std::unique_ptr<uint8_t[]> _receiveBuffer;
    std::unique_ptr<Crypto::Transformer> _encryptor;
    std::unique_ptr<Crypto::Transformer> _decryptor;
    std::vector<uint8_t> _ivPool;
    BufferPool _pool;

    std::thread _reader;
    std::thread _sender;
    CorvelSemaphore _readerStarted;
    CorvelSemaphore _readerEnded;
    CorvelSemaphore _work;
    CorvelSemaphore _senderStarted;
    CorvelSemaphore _senderEnded;

    // State.
    std::atomic<bool> _running{false};
    std::atomic<bool> _senderRunning{false};
    std::atomic<bool> _connected{false};
    std::atomic<uint64_t> _lastRxTs{0};
    std::atomic<uint64_t> _lastKeepaliveSent{0};
    ReceiveWindow _rxWindow;  // reader thread only (reset by start)

    // Guards the encryption step: the next counter, the encryptor and its
    // output buffer, and the hand-over to the queue, so datagrams enter the
    // queue in counter order whichever thread built them.  Taken before
    // _queueMutex, never after.
    std::mutex _cryptoMutex;
    std::vector<uint8_t> _encryptOutput;  // guarded by _cryptoMutex
    std::vector<uint8_t> _decryptOutput;  // reader thread only

    // The send queue: a fixed ring, oldest first, one reference each; it
    // never allocates, whatever the traffic.  Guarded by _queueMutex.
    std::mutex _queueMutex;
    std::array<ReferencedBuffer*, kSendQueueLimit + 1> _ring{};
    size_t _ringHead = 0;
    size_t _ringCount = 0;
    // Under _queueMutex: the oldest datagram, or null when empty.
    ReferencedBuffer* popOldestLocked();
    // Releases every queued datagram.
    void releaseQueued();
};
