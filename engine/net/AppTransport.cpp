#include "engine/net/AppTransport.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/PooledPacket.hpp"

#include <algorithm>
#include <chrono>

namespace
{
constexpr const char* kTag = "AppTrans";
constexpr const char* kReaderTag = "Engine";
constexpr const char* kParameters = "{}";
} // namespace

int32_t networkDeviceCtlStart(int16_t deviceId, NetworkDeviceControl control)
{
    return control != nullptr ? control(deviceId, kNetworkDeviceStart, kParameters, nullptr, 0, 0, 0, 0) : -1;
}

int32_t networkDeviceCtlStop(int16_t deviceId, NetworkDeviceControl control)
{
    return control != nullptr ? control(deviceId, kNetworkDeviceStop, kParameters, nullptr, 0, 0, 0, 0) : -1;
}

int32_t networkDeviceCtlWrite(int16_t deviceId, NetworkDeviceControl control, uint8_t* bytes, size_t count,
                              int64_t number)
{
    return control != nullptr ? control(deviceId, kNetworkDeviceWrite, kParameters, bytes, count, number, 0, 0) : -1;
}

int32_t networkDeviceCtlRead(int16_t deviceId, NetworkDeviceControl control, uint8_t* buffer, size_t size,
                             int64_t waitMs)
{
    return control != nullptr ? control(deviceId, kNetworkDeviceRead, kParameters, buffer, size, waitMs, 0, 0) : -1;
}

AppTransport::AppTransport(const char* name, int32_t sendKind, IPacketReceiver* receiver, intptr_t receiverContext,
                           int16_t deviceId, NetworkDeviceControl control)
    : IDatagramSocketConnection(name, sendKind, receiver, receiverContext), _deviceId(deviceId), _control(control)
{
    LOGI(kTag, "ctor() %p", static_cast<void*>(this));
}

AppTransport::~AppTransport()
{
    LOGI(kTag, "~dtor() %p", static_cast<void*>(this));
    // An owner that forgot stop would otherwise leave a thread reading
    // into a freed buffer.
    if (_reader.joinable()) {
        stop();
    }
}

bool AppTransport::start()
{
    if (_running) {
        return true;
    }
    LOGI(kTag, "start() %p", static_cast<void*>(this));
    if (networkDeviceCtlStart(_deviceId, _control) != 0) {
        return false;
    }
    _running = true;
    _readerStarted.reset();
    _readerEnded.reset();
    if (!startThread(_reader, "appTransRdr", [this] { readerMain(); })) {
        // The device was started for a reader that will not come: it hears
        // the stop that a running transport would have sent.
        _running = false;
        networkDeviceCtlStop(_deviceId, _control);
        return false;
    }
    _readerStarted.wait();
    return true;
}

void AppTransport::setReadBackoff(int64_t firstMs, int64_t mostMs)
{
    _backoffFirstMs = std::max<int64_t>(firstMs, 1);
    _backoffMostMs = std::max(mostMs, _backoffFirstMs);
}

bool AppTransport::stop()
{
    LOGI(kTag, "stop() %p", static_cast<void*>(this));
    if (_running) {
        {
            std::lock_guard<std::mutex> hold(_stopLock);
            _running = false;
        }
        _stopWake.notify_all();
        networkDeviceCtlStop(_deviceId, _control);
        if (_reader.joinable()) {
            _readerEnded.wait();
            _reader.join();
        }
    }
    return true;
}

int32_t AppTransport::checkedReadLength(int32_t result)
{
    if (result <= 0) {
        return 0;
    }
    // A device that reports more than the room it was given would make us
    // read past the buffer: the datagram cannot be trusted, drop it.
    if (static_cast<size_t>(result) > kReadBufferBytes) {
        _oversizedDropped.fetch_add(1);
        LOGW(kTag, "{%p} device %d read returned %d bytes for a %zu-byte buffer - datagram dropped",
             static_cast<void*>(this), static_cast<int>(_deviceId), result, kReadBufferBytes);
        return 0;
    }
    return result;
}

void AppTransport::readerMain()
{
    PlatformSetThreadName("appTransRdr");
    LOGD(kReaderTag, "{%p} starting reader", static_cast<void*>(this));
    _readerStarted.notify();

    _receiver->onPacketReceiverConnected(_receiverContext);
    int64_t backoffMs = 0;
    while (_running) {
        const int32_t result =
            networkDeviceCtlRead(_deviceId, _control, _readBuffer, kReadBufferBytes, kReaderWaitMs);
        const int32_t length = checkedReadLength(result);
        if (length == 0) {
            // Read again, but not at once: nothing says the device waited.
            // A failure that repeats is unlikely to clear within
            // milliseconds, so its pauses grow; a claim of more than the
            // buffer holds counts as one, as a device that cannot hand the
            // datagram over tends to claim it again at once.
            const bool failed = result != 0;
            backoffMs = failed && backoffMs != 0 ? std::min(backoffMs * 2, _backoffMostMs) : _backoffFirstMs;
            std::unique_lock<std::mutex> hold(_stopLock);
            _stopWake.wait_for(hold, std::chrono::milliseconds(backoffMs), [this] { return !_running; });
            continue;
        }
        backoffMs = 0;
        ReferencedBuffer* buffer =
            _receiver->allocateReceiveBuffer(_receiverContext, _readBuffer, static_cast<size_t>(length));
        if (buffer != nullptr) {
            _receiver->onPacketReceived(_receiverContext, buffer);
        }
    }
    _receiver->onPacketReceiverDisconnected(_receiverContext);
    _readerEnded.notify();
    LOGD(kReaderTag, "{%p} done", static_cast<void*>(this));
}

void AppTransport::sendPacket(IPooledPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    // No queue: the write is synchronous on the sender's thread and happens
    // whether or not the reader runs, as the device decides what it accepts.
    networkDeviceCtlWrite(_deviceId, _control, packet->data(), static_cast<size_t>(packet->size()), 0);
    packet->releaseToPool();
}

// The buffer is left alone: its reference stays the caller's.
void AppTransport::sendBuffer(ReferencedBuffer*)
{
    LOGI(kTag, "enqueue(referenced buffer) %p", static_cast<void*>(this));
}

bool AppTransport::isQueueEmpty()
{
    LOGI(kTag, "isQueueEmpty %p", static_cast<void*>(this));
    return true;
}

int AppTransport::readOnce(IBuffer* out, int timeoutMs)
{
    // A missing callback reads as -1 through the drive itself.
    const int32_t result = networkDeviceCtlRead(_deviceId, _control, _readBuffer, kReadBufferBytes, timeoutMs);
    if (result <= 0) {
        return result;
    }
    const int32_t length = checkedReadLength(result);
    if (length > 0 && out != nullptr) {
        out->assign(_readBuffer, static_cast<uint64_t>(length));
    }
    return length;
}
