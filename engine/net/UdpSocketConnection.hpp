#pragma once

// A datagram path over UDP sockets: unicast, IPv4 broadcast and IPv4/IPv6
// multicast.  A reader thread "udpSocketReader" builds the sockets, joins the
// group, waits in poll and delivers datagrams in batches (recvmmsg); a sender
// thread "udpSocketSender" drains a bounded queue in batches (sendmmsg); a
// loop-back wake-up socket ends the reader's wait at stop; errors rebuild the
// sockets after a pause.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/net/GroupPortRegistry.hpp"
#include "engine/net/IDatagramSocketConnection.hpp"
#include "engine/net/UdpConnectionRules.hpp"
#include "runtime/CorvelSemaphore.hpp"
#include "runtime/utils/Sockets.hpp"

class UdpSocketConnection : public IDatagramSocketConnection, private GroupPortRegistry::IHolder
{
public:
    // Bytes read per datagram; a longer datagram is dropped, not cut.
    static constexpr size_t kReceiveBufferBytes = 4096;
    // Receive buffer asked of the kernel for the RX socket (it doubles the
    // figure and caps it at net.core.rmem_max).  The default, 208 KiB, holds
    // about 2 ms of a 100k datagrams/s load; a reader that the scheduler
    // keeps off its core longer than that would lose datagrams.  1 MiB gives
    // some 20 ms where the system allows it.
    static constexpr int kReceiveSocketBufferBytes = 1 << 20;
    // Datagrams taken per receive call: one system call per batch, not per
    // datagram, keeps a busy group's reader cheap.
    static constexpr size_t kReceiveBatch = 32;
    // Items the send queue holds; one more drops the oldest, so a stalled
    // network never blocks the engine's main queue.
    static constexpr size_t kSendQueueLimit = 1024;
    // Datagrams handed to one send call.
    static constexpr size_t kSendBatch = 64;
    // Consecutive failed items after which the sockets are rebuilt.
    static constexpr int32_t kSendFailureLimit = 10;
    // The stop signal: 32 bytes of 'A' to the wake-up socket.
    static constexpr size_t kKillPacketBytes = 32;

    // Counters since construction; every field only grows.
    struct Statistics
    {
        uint64_t datagramsDelivered = 0;
        uint64_t emptyDropped = 0;        // zero-length datagrams, ignored
        uint64_t truncatedDropped = 0;    // longer than kReceiveBufferBytes
        uint64_t ownLoopbackDropped = 0;  // our own multicast, looped back
        uint64_t foreignDestinationDropped = 0;
        uint64_t rxDisabledDropped = 0;
        uint64_t noBufferDropped = 0;     // the receiver had no buffer
        uint64_t wakeupDatagrams = 0;     // read off the wake-up socket
        uint64_t datagramsSent = 0;       // items fully sent
        uint64_t sendFailures = 0;        // items that failed
        uint64_t queueOverflowDropped = 0;
        uint64_t restartsRequested = 0;   // by the sender after repeated failures
        uint64_t rejoins = 0;             // multicast memberships renewed after a quiet wait
    };

    UdpSocketConnection(const char* name, int32_t sendKind, IPacketReceiver* receiver, intptr_t receiverContext);
    // Stops the connection if the owner has not, then releases every queued
    // item and closes what is open.
    ~UdpSocketConnection() override;

    bool start() override;
    bool stop() override;
    void sendPacket(IPooledPacket* packet) override;
    void sendBuffer(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;
    int getRxSocket() override;
    int getTxSocket() override;

    Statistics statistics() const;
    // The wake-up socket's port (host order); 0 when it is closed.
    uint16_t wakeupPort() const;

private:
    struct QueueItem
    {
        IPooledPacket* packet = nullptr;
        ReferencedBuffer* buffer = nullptr;
    };
    struct ReceiveArea;
    struct Counters
    {
        std::atomic<uint64_t> delivered{0}, empty{0}, truncated{0}, own{0}, foreign{0}, rxDisabled{0},
            noBuffer{0}, wakeups{0}, sent{0}, sendFailures{0}, overflow{0}, restarts{0}, rejoins{0};
    };

    bool isMulticastRx() const;
    bool failStart(const char* reason);
    void readerMain();
    bool buildSockets(bool rxBroadcast, bool txBroadcast);
    bool setupMulticast();
    // Returns the pause before the next attempt, ms.
    int64_t readLoop(int32_t waitSecs);
    // False when the socket failed and the loop must end.
    bool receiveBatch();
    void handleDatagram(size_t slot, size_t length, int flags);
    void drainWakeups();
    // The interface no longer lists the address the sockets were built on
    // (the NIC gone, or without it); false when the listing failed.
    bool interfaceAddressGone() const;
    // Waits ms, woken early by stop; false when the connection stopped.
    bool pauseUnlessStopped(int64_t ms);
    void closeSockets();
    // Joins or leaves the RX group; with RX disabled does nothing and succeeds.
    bool changeMembership(bool join);
    bool internalJoinMcGroup();
    bool internalLeaveMcGroup();
    bool internalRejoinMcGroup();

    bool startSender();
    void stopSender();
    void senderMain();
    bool queueForSend(QueueItem item);
    size_t takeFromQueue(QueueItem* out, size_t max);
    static void releaseItem(const QueueItem& item);
    void releaseQueued();
    void pokeReader();
    // A group reserved the port the TX socket took: the reader rebuilds its
    // sockets, binding the TX socket elsewhere.
    void moveOffPort(uint16_t port) override;
    void closeWakeupSocket();

    // owned
    std::unique_ptr<ReceiveArea> _receive;
    std::vector<QueueItem> _queue;  // ring of kSendQueueLimit, guarded by _queueLock

    // sockets (reader thread while running; owner thread otherwise)
    SocketHandle _rx;
    SocketHandle _tx;
    std::atomic<int> _rxDescriptor{-1};
    std::atomic<int> _txDescriptor{-1};
    int32_t _family = -1;
    sockaddr_storage _interfaceAddress{};
    std::string _interfaceAddressText;
    ip_mreq _membership4{};
    ipv6_mreq _membership6{};
    int32_t _rxClass = 0;
    int32_t _txClass = 0;
    sockaddr_storage _txAddressStorage{};
    int32_t _txAddressLength = 0;
    UdpConnectionRules::MulticastFilter _filter;
    int64_t _lastJoinMs = 0;

    int _wakeupSocket = -1;
    sockaddr_in _wakeupAddress{};
    // Ports held in the group port registry (host order; 0: none): the
    // receive port reserved while running, the own sockets' ports.
    uint16_t _reservedRxPort = 0;
    uint16_t _ownTxPort = 0;      // reader thread while running
    uint16_t _ownWakeupPort = 0;

    CorvelSemaphore _readerStarted;
    CorvelSemaphore _readerEnded;
    std::thread _reader;
    CorvelSemaphore _senderWake;
    CorvelSemaphore _senderStarted;
    CorvelSemaphore _senderEnded;
    std::thread _sender;

    std::atomic<bool> _senderRunning{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _restartRequested{false};
    int32_t _consecutiveSendFailures = 0;  // sender thread

    std::mutex _queueLock;
    size_t _queueHead = 0;   // guarded by _queueLock
    size_t _queueCount = 0;  // guarded by _queueLock

    Counters _counters;
};
