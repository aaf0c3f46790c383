#pragma once

// The datagram path a group, the discovery manager or the relay link's UDP
// streamer holds: where to receive and send, socket options, start and stop,
// and packets to send.  UdpSocketConnection carries it over UDP sockets; an
// application transport over a network device the host registers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "engine/net/IPacketReceiver.hpp"

class IBuffer;
class IPooledPacket;
class ReferencedBuffer;

// The settings and the operations shared by every implementation.
//
// Threads: the address, port, NIC, TTL and priority setters are called by the
// owner before `start` and read by the connection when it starts and each
// time it rebuilds its sockets.  The enable flags, the skip count and the
// rejoin seconds may change while the connection runs and take effect at
// their next use.  `start`, `stop`, `sendPacket`, `sendBuffer` and
// `isQueueEmpty` come from the owner's thread (a group: the engine's main
// queue).  Receiver calls come from the connection's own reader thread.
class IDatagramSocketConnection
{
public:
    // Which kind of item the connection sends for its whole life.
    static constexpr int32_t kSendPooledPackets = 0;  // sendPacket(IPooledPacket*)
    // Any other value: sendBuffer(ReferencedBuffer*).

    static constexpr size_t kLogTagCapacity = 256;  // bytes, the NUL included

    // An extra unicast destination that gets a copy of every sent datagram.
    struct AdditionalTx
    {
        std::string address;
        int32_t port = -1;
        sockaddr_storage resolved{};  // filled by start
        int32_t resolvedLength = 0;   // bytes of `resolved` in use; 0 until start resolves it
    };

    // name: null gives "?".  receiver is lent: it must outlive the
    // connection.  The log tag is "dgs." + name.
    IDatagramSocketConnection(const char* name, int32_t sendKind, IPacketReceiver* receiver, intptr_t receiverContext);
    virtual ~IDatagramSocketConnection() = default;

    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;

    // Network interface (name or readable alias) whose address receives,
    // sends multicast and joins groups.
    virtual void setNicName(const char* name);
    // Unicast address, "255.255.255.255" for IPv4 broadcast, or a group.
    virtual void setRxAddress(const char* address);
    virtual void setRxPort(int port);
    virtual void setTxAddress(const char* address);
    virtual void setTxPort(int port);
    // 0 none, 1 DSCP 38, other values DSCP 46 (Utils::setSocketQos).
    virtual void setTxPriority(int priority);
    // Hops of sent datagrams; below 1 keeps the system default.
    virtual void setTtl(int ttl);
    // Multicast rejoin interval, seconds; also the base of the read wait.
    virtual void setMulticastRejoinSecs(int seconds);
    // Leading bytes of each sent ReferencedBuffer that stay unsent.
    virtual void setTxSkipBytes(size_t bytes);
    virtual void setContextValue(uint16_t value);
    virtual uint16_t getContextValue();
    virtual void setContextText(const char* text);
    virtual std::string getContextText();

    // Starts the path; true when running (also when it already ran).
    virtual bool start() = 0;
    // Stops it; always true.  Receiver calls end before it returns.
    virtual bool stop() = 0;
    // Takes the packet over in every case: queued, sent, or returned to its
    // pool.  Pooled-packet connections only.
    virtual void sendPacket(IPooledPacket* packet) = 0;
    // Queues the buffer with a reference of the connection's own; the
    // caller keeps its reference.  ReferencedBuffer connections only.
    virtual void sendBuffer(ReferencedBuffer* buffer) = 0;
    // True when nothing waits to be sent (or the connection is not running).
    virtual bool isQueueEmpty() = 0;
    // One synchronous read into out, waiting at most timeoutMs; the byte
    // count, or -1 where the path does not support it.
    virtual int readOnce(IBuffer* out, int timeoutMs);
    virtual void setTxEnabled(bool enabled);
    virtual void setRxEnabled(bool enabled);
    // "rx:port/tx:port", ":-1/:-1" for a fresh connection.
    virtual std::string describe();
    // Descriptors for diagnostics; -1 when closed or not a socket path.
    virtual int getRxSocket();
    virtual int getTxSocket();
    virtual void addAdditionalTx(const char* address, int port);
    // Replaces out with every extra destination's address and port.
    virtual void getAdditionalTx(std::vector<std::pair<std::string, int32_t>>& out);
    // True when text equals the TX address or an extra destination's
    // address (exact, case-sensitive); false for null or empty text.
    virtual bool isTxAddress(const char* text);

    const char* logTag() const { return _logTag; }
    const std::string& name() const { return _name; }
    int32_t sendKind() const { return _sendKind; }

protected:
    // Reformats the log tag (UDP connections use "udp." + the "dgs." tag).
    void setLogTag(const char* format, const char* value);

    // lent to us
    IPacketReceiver* const _receiver;
    const intptr_t _receiverContext;

    // state
    char _logTag[kLogTagCapacity] = {};
    uint16_t _contextValue = 0;
    std::string _contextText;
    const std::string _name;
    const int32_t _sendKind;
    std::string _nicName;
    std::string _rxAddress;
    std::string _txAddress;
    int32_t _rxPort = -1;
    int32_t _txPort = -1;
    std::atomic<int32_t> _multicastRejoinSecs{30};
    int32_t _txPriority = 3;
    int32_t _ttl = -1;
    std::atomic<uint64_t> _txSkipBytes{0};
    std::vector<AdditionalTx> _additionalTx;
    std::atomic<bool> _txEnabled{true};
    std::atomic<bool> _rxEnabled{true};
};
