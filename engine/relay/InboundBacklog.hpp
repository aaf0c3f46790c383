#pragma once

// The received relay messages that wait on "leafQ" for their dispatch, and
// the bound on them.  The link's readers post every message they take off
// the link or the UDP path to "leafQ"; a relay that delivers faster than
// the queue drains (a burst of fan-out, an owner downstream that is slow,
// an engine queue that stalls) would otherwise grow our memory without end,
// every waiting task holding its buffer.
//
// Two paths, each with its own count under the same bounds:
// - stream (TLS, WebSocket, QUIC): the reader waits for room before it
//   hands a message on, so it reads nothing more meanwhile and the
//   transport's own flow control pushes back on the relay.  Nothing is
//   lost and the order stays.  A transport that lives in user space (QUIC)
//   is driven between the bounded waits, so its timers keep running.
// - UDP: a datagram has no flow control to lean on; one that finds no room
//   is dropped and counted.
//
// A place is held by a Ticket that the posted task carries, so a task that
// runs and a task the queue destroys unrun (a stop) both give it back.
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the counts and the limits.  A Ticket may be destroyed on any
// thread, but not after its InboundBacklog.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

class InboundBacklog
{
public:
    // 4096 messages or 16 MiB per path, the bounds the link's writer keeps
    // on what goes out: a busy link carries a few hundred messages per
    // second of at most 31754 bytes, so that is seconds of traffic, far
    // beyond what a queue that keeps up ever holds.
    static constexpr size_t kDefaultMaxMessages = 4096;
    static constexpr uint64_t kDefaultMaxBytes = 16ull << 20;
    // A waiting reader looks at its proceed test this often (ms) besides
    // being woken, so a lost network is noticed without anyone waking it.
    static constexpr int kRecheckMs = 100;

    enum class Path
    {
        stream,
        udp,
    };

    // One waiting message's place; given back when destroyed.  Move-only;
    // an empty ticket holds nothing.
    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept
            : _owner(std::exchange(other._owner, nullptr)), _path(other._path), _bytes(other._bytes)
        {
        }
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { reset(); }

        void reset();
        explicit operator bool() const { return _owner != nullptr; }

    private:
        friend class InboundBacklog;
        Ticket(InboundBacklog* owner, Path path, uint64_t bytes) : _owner(owner), _path(path), _bytes(bytes) {}

        InboundBacklog* _owner = nullptr;
        Path _path = Path::stream;
        uint64_t _bytes = 0;
    };

    struct Statistics
    {
        size_t streamWaiting = 0;      // stream messages posted, not yet handed on
        uint64_t streamBytesWaiting = 0;
        size_t streamMostWaiting = 0;  // the most that ever waited at once
        uint64_t streamHolds = 0;      // times the reader had to wait for room
        bool streamHeld = false;       // the reader waits for room now
        size_t udpWaiting = 0;
        uint64_t udpBytesWaiting = 0;
        size_t udpMostWaiting = 0;
        uint64_t udpDropped = 0;       // datagrams dropped for want of room, ever
    };

    // What became of one datagram.
    struct UdpAdmission
    {
        bool admitted = false;
        // This drop began a run of drops (the first since room was last
        // found).
        bool runStarted = false;
        // This datagram ended a run: how many the run dropped, else 0.
        uint64_t runDropped = 0;
    };

    // Bounds of each path; 0 turns that bound off.  A message larger than
    // the byte bound still passes alone, so it can never wait for ever.
    void setLimits(size_t maxMessages, uint64_t maxBytes);

    // What must keep running while the reader waits (a QUIC connection's
    // timers): called without the lock before every wait, it gives how long
    // that wait may last at most, ms (held within 1 and kRecheckMs).
    using Service = std::function<int()>;

    // Stream path: waits until a message of bytes fits, then holds its place
    // in out.  False, out empty, as soon as proceed() gives false (asked
    // before every wait, on wake() and at least every kRecheckMs).  service,
    // when given, runs between the waits.
    bool enterStream(uint64_t bytes, const std::function<bool()>& proceed, Ticket& out,
                     const Service& service = {});
    // UDP path: holds the datagram's place in out when it fits, else counts
    // it as dropped.  Never waits.
    UdpAdmission enterUdp(uint64_t bytes, Ticket& out);
    // Makes a waiting reader ask its proceed test again (stop, network loss).
    void wake();

    Statistics statistics() const;

private:
    struct Count
    {
        size_t waiting = 0;
        uint64_t bytes = 0;
        size_t most = 0;
    };

    bool fits(const Count& count, uint64_t bytes) const;
    void take(Count& count, uint64_t bytes);
    void leave(Path path, uint64_t bytes);

    mutable std::mutex _lock;
    std::condition_variable _room;
    size_t _maxMessages = kDefaultMaxMessages;
    uint64_t _maxBytes = kDefaultMaxBytes;
    Count _stream;
    Count _udp;
    uint64_t _streamHolds = 0;
    bool _streamHeld = false;
    uint64_t _udpDropped = 0;
    uint64_t _udpRunDropped = 0;
};
