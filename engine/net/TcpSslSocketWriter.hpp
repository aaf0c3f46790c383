#pragma once

// The relay link's writer: a queue of reference-counted buffers and a thread
// "tcpSslWriter" that writes them one at a time to the link's TLS object (TLS
// over TCP, optionally carrying WebSocket, or QUIC).  A relay message
// (flags 0) has its 10-byte header turned to network order in place, so a
// buffer is written at most once.  On a WebSocket link each buffer is one
// masked client frame: a binary frame whose payload bytes are complemented
// before masking, or a Pong (flag kFlagWebSocketPong) masked only.
//
// The writer reports nothing by a call: a failed write, or a queue that
// fills up because the link stalled, shuts the socket down so that the
// link's reader notices, and the writer thread ends.  One writer serves every
// connection of its link (start per connection, stop at disconnect).
//
// Threads: enqueue and isQueueEmpty from any thread; start and stop from the
// link's threads, never concurrently with each other.  The TLS object is
// touched only under *_sslLock (when set), and only around library calls:
// waits for the socket happen outside it, so the link's reader is never
// starved by a writer waiting on a full socket.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "engine/net/IReferencedBufferQueue.hpp"
#include "runtime/CorvelSemaphore.hpp"

class ReferencedBuffer;

class TcpSslSocketWriter : public IReferencedBufferQueue
{
public:
    // Queue limits.  A relay that stops reading must not grow our memory
    // without end: at either limit the link counts as stalled.  4096 buffers
    // or 16 MiB hold several seconds of a busy link's traffic (a few hundred
    // messages per second of at most 31 KiB), far beyond a healthy link's
    // backlog.
    static constexpr size_t kDefaultMaxQueuedBuffers = 4096;
    static constexpr uint64_t kDefaultMaxQueuedBytes = 16ull << 20;
    // Longest Pong payload a control frame may carry.
    static constexpr size_t kMaxPongBytes = 125;
    // Pauses: while the handshake runs, while the handshake is re-checked
    // before a write, and the bound of one wait on the socket.
    static constexpr int kHandshakePollMs = 100;
    static constexpr int kHandshakeRecheckMs = 10;
    static constexpr int kIoWaitMs = 50;

    TcpSslSocketWriter();
    // Stops as stop does.
    ~TcpSslSocketWriter() override;

    TcpSslSocketWriter(const TcpSslSocketWriter&) = delete;
    TcpSslSocketWriter& operator=(const TcpSslSocketWriter&) = delete;

    // Set by the owner before start -----------------------------------------
    // The link's mutex for the TLS object (lent); null: no locking.
    std::mutex* _sslLock = nullptr;
    // Frame every buffer as a WebSocket client frame.
    bool _isWebSocket = false;
    // Limits of the queue (0: that limit is off).
    void setQueueLimits(size_t maxBuffers, uint64_t maxBytes);

    // Starts the writer thread on the TLS object (not owned) and returns once
    // it runs; nothing when already running.  The thread writes nothing
    // until the handshake has finished.  False when the system refused the
    // thread: the writer stays stopped and takes no buffers.
    bool start(SSL* ssl);
    // Ends the writer thread (waiting for a write in progress), then releases
    // every queued buffer unsent.  Touches neither the TLS object nor the
    // socket.
    void stop();
    // Waits until every buffer queued so far has been written to the TLS
    // object, at most timeoutMs (ms); true when none is left.  For a link
    // that ends on its owner's decision while the relay still reads: stop
    // alone drops what is queued, and a buffer it catches mid-write.  Ends
    // early, false, when the writer is stopped or its thread ended on a
    // failed write.  From the link's threads, not concurrently with start or
    // stop.
    bool drain(int64_t timeoutMs);
    bool running() const { return _running; }
    // The queue filled up and the writer shut the socket down; the link's
    // reader names that as the reason the link ended.  Cleared by start.
    bool stalled() const { return _stalled.load(); }

    // IReferencedBufferQueue.  enqueue takes a reference of its own.
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;

private:
    void writerThread();
    // Writes one buffer and releases the writer's reference; true means stop
    // writing (the socket was shut down).
    bool writeQueued(ReferencedBuffer* buffer);
    bool handshakeFinished();
    // Builds the frame of one buffer in _wsFrame; false for a Pong over
    // kMaxPongBytes.
    bool buildFrame(ReferencedBuffer* buffer);
    void clearQueue();
    void shutdownSocket();

    // Lent to us.
    SSL* _ssl = nullptr;
    int _socket = -1;  // the TLS object's descriptor, read at start

    // Owned.
    std::mutex _queueLock;
    std::deque<ReferencedBuffer*> _queue;  // guarded by _queueLock, one reference each
    uint64_t _queuedBytes = 0;             // guarded by _queueLock
    // Guarded by _queueLock: a buffer taken off the queue is being written;
    // the writer thread has ended.  _idle is signalled when either changes.
    bool _writing = false;
    bool _threadEnded = false;
    std::condition_variable _idle;
    size_t _maxQueuedBuffers = kDefaultMaxQueuedBuffers;
    uint64_t _maxQueuedBytes = kDefaultMaxQueuedBytes;
    std::thread _writerThread;
    CorvelSemaphore _wakeSem;
    CorvelSemaphore _startedSem;
    CorvelSemaphore _stoppedSem;
    std::mutex _writeLock;  // one buffer's whole write
    std::vector<uint8_t> _wsHeader;
    std::vector<uint8_t> _wsPayload;
    std::vector<uint8_t> _wsFrame;

    // State.
    std::atomic<bool> _running{false};
    bool _isQuic = false;
    // The queue filled up: the socket is shut down and every later buffer
    // is refused until stop.
    std::atomic<bool> _stalled{false};
};
