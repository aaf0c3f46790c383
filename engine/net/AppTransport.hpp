#pragma once

// A datagram path over a network device the host application carries
// itself: datagrams go out through the device's control callback (write) and
// come in through a reader thread "appTransRdr" that polls its read.  None of
// the address, port, socket-option, enable or extra-destination settings of
// the interface apply.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/net/IDatagramSocketConnection.hpp"
#include "engine/net/NetworkDeviceControl.h"
#include "runtime/CorvelSemaphore.hpp"

using NetworkDeviceControl = CorvelNetworkDeviceCtlFunc;

inline constexpr int32_t kNetworkDeviceStart = CorvelNetworkDeviceCtlOpStart;
inline constexpr int32_t kNetworkDeviceStop = CorvelNetworkDeviceCtlOpStop;
inline constexpr int32_t kNetworkDeviceWrite = CorvelNetworkDeviceCtlOpWrite;
inline constexpr int32_t kNetworkDeviceRead = CorvelNetworkDeviceCtlOpRead;

// The four ways the engine drives a registered network device's callback,
// always with the parameters text "{}" and both reserved arguments 0.  Each
// returns the callback's result; a missing callback refuses (-1).
// Start: 0 means started.
int32_t networkDeviceCtlStart(int16_t deviceId, NetworkDeviceControl control);
// Stop: the result is not used by the transport.
int32_t networkDeviceCtlStop(int16_t deviceId, NetworkDeviceControl control);
// Write one datagram; number is passed as the wait argument (the transport
// gives 0).
int32_t networkDeviceCtlWrite(int16_t deviceId, NetworkDeviceControl control, uint8_t* bytes, size_t count,
                              int64_t number);
// Read one datagram into buffer, waiting up to waitMs: bytes received, or 0
// or less for none.
int32_t networkDeviceCtlRead(int16_t deviceId, NetworkDeviceControl control, uint8_t* buffer, size_t size,
                             int64_t waitMs);

class AppTransport final : public IDatagramSocketConnection
{
public:
    // Bytes of the inline read buffer: a device's read never gets more room.
    static constexpr size_t kReadBufferBytes = 4096;
    // How long one read of the reader thread may wait; it bounds how long
    // `stop` waits for the reader when the device honours it.
    static constexpr int64_t kReaderWaitMs = 500;
    // The pause after a read that brought nothing: a device that answers
    // at once without waiting (failing, gone, or ignoring the wait) would
    // otherwise have the reader call it in a loop that burns a core.  An
    // empty read pauses the first amount; failures in a row double it up
    // to the most, and so do claims of a datagram larger than the read
    // buffer, which a device that keeps such a datagram repeats at once.
    // A stop ends a pause at once.
    static constexpr int64_t kReadBackoffFirstMs = 10;
    static constexpr int64_t kReadBackoffMostMs = kReaderWaitMs;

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

    // The pauses after reads that brought nothing, for a transport not yet
    // started (both at least 1 ms).
    void setReadBackoff(int64_t firstMs, int64_t mostMs);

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
    // Cleared by stop under _stopLock, so a reader pausing on _stopWake
    // cannot miss it.
    std::atomic<bool> _running{false};
    std::mutex _stopLock;
    std::condition_variable _stopWake;
    int64_t _backoffFirstMs = kReadBackoffFirstMs;
    int64_t _backoffMostMs = kReadBackoffMostMs;
    std::atomic<uint64_t> _oversizedDropped{0};
};
