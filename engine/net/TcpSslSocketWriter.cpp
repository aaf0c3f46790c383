/*
 * Moves buffers from many callers to one TLS or QUIC object through a bounded queue and a single
 * thread. enqueue takes a reference and wakes writerThread, which pops one buffer at a time for
 * writeQueued; that swaps the relay header, frames the bytes for WebSocket if asked, and repeats
 * SSL_write until all is out. The loops check _running, and _queueLock guards the queue and the
 * flags that drain watches. A failed write ends the thread but leaves _running true, so stop must
 * come before another start.
 */
#include "engine/net/TcpSslSocketWriter.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "crypto/Digests.hpp"
#include "engine/net/QuicVn.hpp"
#include "engine/net/SslIo.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Text.hpp"

namespace
{

const char* kTag = "Leaf";
constexpr size_t kRelayHeaderBytes = 10;

void swap16(uint8_t* p)
{
    std::swap(p[0], p[1]);
}

// Host to network order for the fields of a relay header built in host order.
void relayHeaderToNetworkOrder(uint8_t* header)
{
    // Swaps the 16-bit fields at offsets 2 and 8 and the 32-bit field at 4; bytes 0 and 1 stay. On
    // a little-endian host 0x11223344 at offset 4 lies as 44 33 22 11 and becomes 11 22 33 44.
    if constexpr (std::endian::native == std::endian::little) {
        swap16(header + 2);
        std::swap(header[4], header[7]);
        std::swap(header[5], header[6]);
        swap16(header + 8);
    }
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TcpSslSocketWriter::TcpSslSocketWriter() = default;

TcpSslSocketWriter::~TcpSslSocketWriter()
{
    stop();
}

void TcpSslSocketWriter::setQueueLimits(size_t maxBuffers, uint64_t maxBytes)
{
    std::lock_guard<std::mutex> hold(_queueLock);
    _maxQueuedBuffers = maxBuffers;
    _maxQueuedBytes = maxBytes;
}

bool TcpSslSocketWriter::start(SSL* ssl)
{
    if (_running) {
        return true;
    }
    _ssl = ssl;
    {
        std::unique_lock<std::mutex> hold;
        if (_sslLock != nullptr) {
            hold = std::unique_lock<std::mutex>(*_sslLock);
        }
        _socket = ssl != nullptr ? SSL_get_fd(ssl) : -1;
        _isQuic = ssl != nullptr && SSL_is_quic(ssl) == 1;
    }
    _stalled = false;
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        _writing = false;
        _threadEnded = false;
    }
    // Set before the thread exists, since writerThread leaves its loops as soon as it reads false.
    _running = true;
    _wakeSem.reset();
    _startedSem.reset();
    _stoppedSem.reset();
    if (!startThread(_writerThread, "tcpSslWriter", [this] { writerThread(); })) {
        // Stopped as before the call: enqueue takes nothing for a link that
        // cannot write, and the next start may find a thread.
        _running = false;
        return false;
    }
    _startedSem.wait();
    return true;
}

void TcpSslSocketWriter::stop()
{
    // A thread that quit on a failed write passes this test too: _running is still true, and its
    // notify on _stoppedSem lets the wait below return.
    if (_running && _writerThread.joinable()) {
        _running = false;
        _wakeSem.notify();
        _stoppedSem.wait();
        _writerThread.join();
    }
    _running = false;
    clearQueue();
}

bool TcpSslSocketWriter::drain(int64_t timeoutMs)
{
    std::unique_lock<std::mutex> hold(_queueLock);
    // An empty queue alone is not enough: the last buffer has left it while still being written,
    // which _writing shows.
    _idle.wait_for(hold, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                   [this] { return !_running || _threadEnded || (_queue.empty() && !_writing); });
    return _queue.empty() && !_writing;
}

void TcpSslSocketWriter::clearQueue()
{
    // Swapped out under the lock and released outside it, so that releasing many buffers holds up
    // no enqueue.
    std::deque<ReferencedBuffer*> left;
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        left.swap(_queue);
        _queuedBytes = 0;
    }
    for (ReferencedBuffer* buffer : left) {
        buffer->release();
    }
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer* buffer)
{
    if (!_running || buffer == nullptr || _stalled) {
        return;
    }
    bool full = false;
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        // A limit of 0 skips its test. The byte limit may be met exactly: with 1000 bytes allowed
        // and 900 queued, a buffer of 100 fits and one of 101 counts as full.
        full = (_maxQueuedBuffers != 0 && _queue.size() >= _maxQueuedBuffers) ||
               (_maxQueuedBytes != 0 && _queuedBytes + buffer->size() > _maxQueuedBytes);
        if (!full) {
            // Taken under the lock, before the writer can pop the buffer and release it.
            buffer->addRef();
            _queue.push_back(buffer);
            _queuedBytes += buffer->size();
        }
    }
    if (!full) {
        _wakeSem.notify();
        return;
    }
    if (!_stalled.exchange(true)) {
        LOGW(kTag, "tcpSslWriter {%p}: outbound queue full (%zu buffers, %llu bytes) - link stalled, shutting it down",
             static_cast<void*>(this), _maxQueuedBuffers, static_cast<unsigned long long>(_maxQueuedBytes));
        shutdownSocket();
    }
}

bool TcpSslSocketWriter::isQueueEmpty()
{
    // A stopped writer counts as empty. A buffer being written has already left the queue, so true
    // does not mean that everything is sent.
    if (!_running) {
        return true;
    }
    std::lock_guard<std::mutex> hold(_queueLock);
    return _queue.empty();
}

void TcpSslSocketWriter::shutdownSocket()
{
    // The descriptor stays open: the link closes it with the TLS object.  A
    // shut-down socket makes the link's next read fail, which tears it down.
    if (_socket >= 0) {
        ::shutdown(_socket, SHUT_RDWR);
    }
}

bool TcpSslSocketWriter::handshakeFinished()
{
    std::unique_lock<std::mutex> hold;
    if (_sslLock != nullptr) {
        hold = std::unique_lock<std::mutex>(*_sslLock);
    }
    if (_ssl == nullptr) {
        return false;
    }
    // SSL_is_init_finished only reads state; for QUIC the pending events are processed here, so
    // this polling also moves the handshake on.
    if (_isQuic) {
        SSL_handle_events(_ssl);
    }
    return SSL_is_init_finished(_ssl) == 1;
}

void TcpSslSocketWriter::writerThread()
{
    PlatformSetThreadName("tcpSslWriter");
    _startedSem.notify();
    while (_running && !handshakeFinished()) {
        sleepMs(kHandshakePollMs);
    }
    while (_running) {
        _wakeSem.wait();
        if (!_running) {
            break;
        }
        bool stopWriting = false;
        while (_running && !stopWriting) {
            ReferencedBuffer* buffer = nullptr;
            {
                std::lock_guard<std::mutex> hold(_queueLock);
                if (_queue.empty()) {
                    break;
                }
                buffer = _queue.front();
                _queue.pop_front();
                _queuedBytes -= buffer->size();
                // Set in the same locked step as the pop, or drain could see an empty queue and no
                // write while this buffer is unsent.
                _writing = true;
            }
            stopWriting = writeQueued(buffer);
            {
                std::lock_guard<std::mutex> hold(_queueLock);
                _writing = false;
            }
            _idle.notify_all();
        }
        if (stopWriting) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        _threadEnded = true;
    }
    _idle.notify_all();
    _stoppedSem.notify();
}

bool TcpSslSocketWriter::buildFrame(ReferencedBuffer* buffer)
{
    const uint64_t n = buffer->size();
    const bool pong = (buffer->flags() & ReferencedBuffer::kFlagWebSocketPong) != 0;
    if (pong && n > kMaxPongBytes) {
        return false;
    }
    // A new mask for each frame, laid out high byte first. Payload byte i is XORed with mask[i &
    // 3], so byte 5 uses mask[1].
    const uint32_t key = Crypto::randomU32();
    const uint8_t mask[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                             static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    _wsHeader.clear();
    _wsPayload.clear();
    _wsFrame.clear();
    if (pong) {
        _wsFrame.push_back(0x8A);
        _wsFrame.push_back(static_cast<uint8_t>(0x80 + n));
        _wsFrame.insert(_wsFrame.end(), mask, mask + 4);
        const uint8_t* bytes = buffer->bytes();
        for (uint64_t i = 0; i < n; ++i) {
            _wsFrame.push_back(bytes[i] ^ mask[i & 3]);
        }
        return true;
    }
    // A final binary frame. The top bit of the length byte marks masking; 126 or 127 below it
    // (0xFE, 0xFF) announces a 2-byte or 8-byte length, high byte first. For n = 300 the header is
    // 82 FE 01 2C plus the 4 mask bytes, so the frame has 308 bytes.
    _wsHeader.push_back(0x82);
    if (n <= 125) {
        _wsHeader.push_back(static_cast<uint8_t>(0x80 + n));
    } else if (n <= 0xFFFF) {
        _wsHeader.push_back(0xFE);
        _wsHeader.push_back(static_cast<uint8_t>(n >> 8));
        _wsHeader.push_back(static_cast<uint8_t>(n));
    } else {
        _wsHeader.push_back(0xFF);
        for (int shift = 56; shift >= 0; shift -= 8) {
            _wsHeader.push_back(static_cast<uint8_t>(n >> shift));
        }
    }
    _wsHeader.insert(_wsHeader.end(), mask, mask + 4);
    _wsPayload.assign(buffer->bytes(), buffer->bytes() + n);
    // The complement is this link's own framing; the relay undoes it after
    // unmasking.
    Utils::invertBytes(_wsPayload.data(), _wsPayload.size());
    for (uint64_t i = 0; i < n; ++i) {
        _wsPayload[i] ^= mask[i & 3];
    }
    _wsFrame.insert(_wsFrame.end(), _wsHeader.begin(), _wsHeader.end());
    _wsFrame.insert(_wsFrame.end(), _wsPayload.begin(), _wsPayload.end());
    return true;
}

bool TcpSslSocketWriter::writeQueued(ReferencedBuffer* buffer)
{
    if (!_running) {
        buffer->release();
        return false;
    }
    while (_running && !handshakeFinished()) {
        sleepMs(kHandshakeRecheckMs);
    }

    std::lock_guard<std::mutex> writing(_writeLock);
    const uint32_t flags = buffer->flags();
    // Swapped before framing, so complement and mask act on the network-order bytes. Either flag,
    // or fewer than 10 bytes, leaves the buffer as it is.
    if ((flags & (ReferencedBuffer::kFlagNoRelayHeader | ReferencedBuffer::kFlagWebSocketPong)) == 0 &&
        buffer->size() >= kRelayHeaderBytes) {
        // In place: the buffer is written once, so it is swapped once.
        relayHeaderToNetworkOrder(buffer->bytes());
    }

    const uint8_t* bytes = buffer->bytes();
    size_t total = static_cast<size_t>(buffer->size());
    bool failed = false;
    if (_isWebSocket) {
        // An oversized Pong counts as a failed write: nothing is sent and the socket is shut down.
        if (!buildFrame(buffer)) {
            failed = true;
            total = 0;
        } else {
            bytes = _wsFrame.data();
            total = _wsFrame.size();
        }
    }

    // Waited outside the TLS lock, so that the link's reader can use the
    // object meanwhile; bounded, so that stop is seen.
    auto waitForSocket = [this](const SslIo::Result& wanted) {
        int descriptor = _socket;
        int timeoutMs = kIoWaitMs;
        int wantRead = wanted.wantsRead() ? 1 : 0;
        int wantWrite = wanted.wantsRead() ? 0 : 1;
        // For QUIC the defaults above are passed in to be replaced from the object's own state.
        // That needs the lock again, because retry released it before the wait.
        if (_isQuic) {
            std::unique_lock<std::mutex> hold;
            if (_sslLock != nullptr) {
                hold = std::unique_lock<std::mutex>(*_sslLock);
            }
            QuicVn::getIoWaitParameters(_ssl, kIoWaitMs, &descriptor, &timeoutMs, &wantRead, &wantWrite);
        }
        QuicVn::waitOnSocket(descriptor, timeoutMs, wantRead, wantWrite);
        return _running.load();
    };
    size_t done = 0;
    while (!failed && done < total && _running) {
        // done and total do not change inside retry, so a repeated SSL_write gets the same pointer
        // and length, as OpenSSL expects by default. If a call accepts 4000 of 10000 bytes, done
        // moves on and the loop offers the other 6000.
        const SslIo::Result result = SslIo::retry(
            _ssl, _sslLock,
            [&] {
                if (_isQuic) {
                    SSL_handle_events(_ssl);
                }
                return SSL_write(_ssl, bytes + done, static_cast<int>(total - done));
            },
            waitForSocket);
        if (result.rc > 0) {
            done += static_cast<size_t>(result.rc);
            continue;
        }
        // A wait cut short by stop ends the loop through _running.
        failed = !result.wantsIo();
    }
    if (failed) {
        shutdownSocket();
    }
    // Reached on success, failure and stop alike, so the queue's reference is given back once. A
    // stop in mid-write returns false, and the cleared _running ends the thread.
    buffer->release();
    return failed;
}
