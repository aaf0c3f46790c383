#pragma once

// The external health check: an outside prober opens a TCP connection to a
// configured port to see that the daemon is alive.  The responder accepts
// every connection, tells its owner about each, sends nothing, and either
// closes the connection at once or keeps it open, discarding whatever the
// peer sends, until the peer closes it.
//
// Log tag "ExternalHealthCheckResponder"; every line starts with "{%p} " and
// the responder's address.

#include "runtime/CorvelSemaphore.hpp"
#include "runtime/RateLimitedLog.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// What the responder's owner hears.
class IExternalHealthCheckNotifications
{
public:
    virtual ~IExternalHealthCheckNotifications() = default;

    // Once per accepted connection, also for one closed at once.  Called on
    // the responder's acceptor thread ("extHcAcceptor"): it must return
    // quickly (every further probe waits for it) and must not stop or
    // destroy the responder.
    virtual void onExternalHealthCheck() = 0;
};

// Owned by one owner, which calls the constructor, start, stop and the
// destructor from one thread.  Runs two threads of its own while started:
// "extHcAcceptor", which listens, accepts and (re)makes the listening socket
// after failures, and "extHcReader", which drains and closes kept
// connections.
class ExternalHealthCheckResponder
{
public:
    // Kept connections at most.  Each holds a descriptor, so without a limit
    // any host that can reach the port could use up the daemon's descriptors
    // by opening connections and never closing them.  Beyond the limit a new
    // connection is still accepted and reported, then closed at once: a
    // prober always gets its answer and the kept ones are never cut.
    static constexpr size_t kMaxKeptConnections = 64;
    // Pause after a failure to make the listening socket or to accept,
    // growing by kBackoffStepMs per consecutive failure up to kMaxBackoffMs,
    // so a lasting failure (port taken, descriptors used up) costs a few
    // attempts a second rather than a busy loop.  A successful accept starts
    // the count again.
    static constexpr int kBackoffStepMs = 100;
    static constexpr int kMaxBackoffMs = 1000;
    static constexpr int kListenBacklog = 5;
    // Longest wait of either thread for something to do, milliseconds: the
    // bound on noticing a stop should the wake-up descriptor be missing.
    static constexpr int kMaxWaitMs = 1000;
    // Bytes read and discarded from a kept connection per read.
    static constexpr size_t kReadChunkBytes = 256;
    // A kept connection is drained until nothing waits, up to this much per
    // round; a round that found bytes on a connection that stays open is
    // followed by a pause of kBusyPauseMs.  A prober sends nothing or a few
    // bytes and never notices; a peer streaming at the port is held by TCP
    // to about 320 KiB/s per connection instead of keeping the reader
    // reading 256 bytes at a time on a whole core.
    static constexpr size_t kMaxDiscardBytesPerRound = 16 * 1024;
    static constexpr int kBusyPauseMs = 50;

    // port: TCP port, taken as 16 bits, listened on at every local IPv4
    // address.  immediateClose: close each accepted connection at once.
    // notifications: lent; must outlive the responder; may be null.
    ExternalHealthCheckResponder(int port, bool immediateClose, IExternalHealthCheckNotifications* notifications);
    // Stops a running responder.
    virtual ~ExternalHealthCheckResponder();

    ExternalHealthCheckResponder(const ExternalHealthCheckResponder&) = delete;
    ExternalHealthCheckResponder& operator=(const ExternalHealthCheckResponder&) = delete;

    // Starts both threads and returns once they run: true, also when the
    // port cannot be bound (the acceptor keeps trying with its back-off and
    // logs each failure), and at once when already started.  False only when
    // a thread cannot be created.
    bool start();

    // Wakes and joins both threads, closes the listening socket and every
    // kept connection.  Returns promptly: neither thread is left waiting out
    // a timeout.  Nothing when not started.  The responder can be started
    // again afterwards.
    void stop();

    // Connections being kept open now.  Any thread.
    size_t keptConnectionCount();
    // Bytes read from kept connections and thrown away, and the reader's
    // rounds that read any, since construction.  Any thread.
    uint64_t discardedBytes() const { return _discardedBytes.load(); }
    uint64_t discardingRounds() const { return _discardingRounds.load(); }

    // The pause that follows a failure when the previous pause was
    // previousMs: 100, 200, ... up to 1000 ms, then 1000 ms for every further
    // failure.
    static int nextBackoffMs(int previousMs);

private:
    void acceptorMain();
    void readerMain();
    // Makes _listenSocket a listening socket: 0, or the errno of the first
    // step that failed (logged; the socket is then closed by backOff).
    // Acceptor thread only.
    int openListeningSocket();
    // Closes the listening socket, waits the next back-off (cut short by a
    // stop) and says so in the log.  Acceptor thread only.
    void backOff(int& backoffMs, int error);
    void handleAccepted(int descriptor, uint64_t acceptedSoFar, bool& capReported);
    // Waits up to ms for the stop signal.  Either thread.
    void waitForStop(int ms);
    void closeKeptConnections();
    // Reads and throws away what waits on a kept connection, up to a
    // round's budget: false when the peer closed it or it failed.  Sets
    // readSome when bytes were read.  Reader thread.
    bool discardInput(int descriptor, bool& readSome);

    // Lent to us.
    IExternalHealthCheckNotifications* _notifications;

    // Owned.
    const int _port;
    const bool _immediateClose;
    // The listening socket, or -1.  Touched by the acceptor thread only while
    // it runs, so it is made and closed by one thread and never closed twice.
    int _listenSocket = -1;
    RateLimitedLog _bindFailureLog;  // acceptor thread only
    // eventfd written once by stop and never read: readable from then on for
    // both threads' polls.  -1 when none could be made.
    int _stopEvent = -1;
    std::thread _acceptorThread;
    CorvelSemaphore _acceptorStarted;
    CorvelSemaphore _acceptorStopped;
    std::thread _readerThread;
    CorvelSemaphore _readerStarted;
    CorvelSemaphore _readerStopped;

    // State.  _running: set by start before the threads start, cleared by
    // stop before it wakes them.
    std::atomic<bool> _running{false};
    std::atomic<uint64_t> _discardedBytes{0};
    std::atomic<uint64_t> _discardingRounds{0};
    std::mutex _connectionsLock;
    // Guarded by _connectionsLock.  The acceptor adds; only the reader (and
    // stop, once both threads are joined) removes and closes, so a
    // descriptor in the list is never closed behind the reader's back and
    // its number cannot be reused by a new connection while listed.
    std::vector<int> _connections;
};
