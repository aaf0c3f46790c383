#pragma once

// A datagram path over a network device the host application carries
// itself: datagrams go out through the device's control callback (write) and
// come in through a reader thread "appTransRdr" that polls its read.  None of
// the address, port, socket-option, enable or extra-destination settings of
// the interface apply.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "engine/net/IDatagramSocketConnection.hpp"
#include "runtime/CorvelSemaphore.hpp"

// The host's control callback of a network device:
//   (device id, operation, parameters text, buffer, buffer size, wait in ms,
//    two reserved arguments)
// Operations: kNetworkDeviceStart (0 means ready, anything else refuses),
// kNetworkDeviceStop, kNetworkDeviceWrite (buffer and size are the datagram;
// the result is not used), kNetworkDeviceRead (buffer and size are where one
// datagram goes; waits at most the given time; returns the byte count, 0 or
// less for none).  The transport always passes "{}" as parameters and 0 as
// both reserved arguments.  Called from several threads at once: start and
// stop from the owner, write from the sender, read from the reader thread.
using NetworkDeviceControl = int32_t (*)(int16_t deviceId, int32_t operation, const char* parameters,
                                         uint8_t* buffer, size_t size, int64_t waitMs, uintptr_t reserved1,
                                         uintptr_t reserved2);

inline constexpr int32_t kNetworkDeviceStart = 0;
inline constexpr int32_t kNetworkDeviceStop = 1;
inline constexpr int32_t kNetworkDeviceWrite = 2;
inline constexpr int32_t kNetworkDeviceRead = 3;

class AppTransport final : public IDatagramSocketConnection
{
public:
    // Bytes of the inline read buffer: a device's read never gets more room.
    static constexpr size_t kReadBufferBytes = 4096;
    // How long one read of the reader thread may wait; it bounds how long
    // `stop` waits for the reader when the device honours it.
    static constexpr int64_t kReaderWaitMs = 500;

    // deviceId and control are copied from the device's registry entry; the
    // transport keeps no reference to the entry, so after the device is
    // unregistered it goes on calling control with that id.
    AppTransport(const char* name, int32_t sendKind, IPacketReceiver* receiver, intptr_t receiverContext,
                 int16_t deviceId, NetworkDeviceControl control);
    // The owner stops the transport first (its reader must have been joined).
    ~AppTransport() override;

    // Calls start on the device: false, with no thread started, when it
    // refuses.  Once running the receiver hears connected, then datagrams.
    bool start() override;
    // Calls stop on the device, waits for the reader (it ends after its
    // current read) and joins it; the receiver hears disconnected.  True.
    bool stop() override;
    // Writes the packet's bytes at once on the caller's thread, running or
    // not, and returns the packet to its pool.  A null packet is ignored.
    void sendPacket(IPooledPacket* packet) override;
    // Nothing in the system sends buffers over a device: logs and sends
    // nothing; the caller keeps its reference.
    void sendBuffer(ReferencedBuffer* buffer) override;
    // Always true: writes are synchronous, nothing is ever queued.
    bool isQueueEmpty() override;
    // One read into the shared read buffer, waiting up to timeoutMs, copied
    // into out when positive.  Only for a transport whose reader is not
    // running (the two would share the buffer).  The device's result, or 0
    // when it claimed more bytes than the buffer holds (the datagram is
    // dropped with a warning).
    int readOnce(IBuffer* out, int timeoutMs) override;

    int16_t deviceId() const { return _deviceId; }
    bool isRunning() const { return _running.load(); }
    // Datagrams the device claimed to be longer than the read buffer.
    uint64_t oversizedDropped() const { return _oversizedDropped.load(); }

private:
    void readerMain();
    // The device's read result when it is a usable length, else 0 (logged).
    int32_t checkedReadLength(int32_t result);

    // lent to us (by the host, for the transport's whole life)
    const int16_t _deviceId;
    const NetworkDeviceControl _control;

    // owned
    uint8_t _readBuffer[kReadBufferBytes] = {};
    CorvelSemaphore _readerStarted;
    CorvelSemaphore _readerEnded;
    std::thread _reader;

    // state
    std::atomic<bool> _running{false};
    std::atomic<uint64_t> _oversizedDropped{0};
};
