/*
 * Carries messages over one connected UDP socket, each behind a header with version, operation and
 * session, plus a counter when a password turns encryption on. The reader thread owns the socket:
 * it sets it up, starts the sender thread, sends probes, reads until an error or stop, then tears
 * down and tries again after a pause. Callers of enqueue build and encrypt datagrams on their own
 * thread and put them into a bounded ring that the sender empties. _cryptoMutex is taken before
 * _queueMutex where both are held. stop clears _running and then wakes the reader with a loopback
 * datagram.
 */
#include "engine/net/SharedKeyUdpStreamer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "crypto/Digests.hpp"
#include "crypto/Transformer.hpp"
#include "engine/net/IPacketReceiver.hpp"
#include "runtime/AsyncAddressResolver.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Sockets.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

namespace
{

// Big-endian, whatever the machine: 0x0102 puts 1 into out[6] and 2 into out[7]. getU64 reverses
// it.
void putU64(uint8_t* out, uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t getU64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

void putU32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t getU32(const uint8_t* in)
{
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    // Compares the fields that identify a peer rather than the whole storage, whose padding and
    // IPv6 flow label may differ for the same address.
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return false;
}

// Steps from one sent counter forward to another in the sending order,
// which skips 0: modulo 2^32 - 1, 0 for the same counter.  Neither is 0.
uint32_t stepsForward(uint32_t from, uint32_t to)
{
    // From 0xFFFFFFFF to 1 the difference is 2, less one for the skipped 0, so 1 step. From 5 back
    // to 3 it is 0xFFFFFFFE, less one, so 0xFFFFFFFD, which check and accept turn into 2 behind.
    const uint32_t steps = to - from;
    return to < from ? steps - 1u : steps;
}

// Steps forward below this are ahead (the sign of a 32-bit difference);
// from it on the counter is 2^32 - 1 - steps behind.
constexpr uint32_t kAheadLimit = 0x80000000u;

} // namespace

SharedKeyUdpStreamer::CounterVerdict SharedKeyUdpStreamer::ReceiveWindow::check(uint32_t counter) const
{
    // A newest counter of 0 marks an empty window, so the first datagram is accepted whatever its
    // counter. This method only judges; the caller must call accept to record the counter.
    if (_newest == 0) {
        return CounterVerdict::accept;
    }
    if (counter == 0) {
        return CounterVerdict::reject;
    }
    const uint32_t forward = stepsForward(_newest, counter);
    // Zero steps means the newest counter came again.
    if (forward == 0) {
        return CounterVerdict::reject;
    }
    if (forward < kAheadLimit) {
        // A large jump ahead is still accepted, since many datagrams may have been lost, but it
        // gets its own verdict so that the caller can log it.
        return forward > static_cast<uint32_t>(kCounterResyncGap) ? CounterVerdict::acceptWithResync
                                                                  : CounterVerdict::accept;
    }
    const uint32_t behind = 0xFFFFFFFFu - forward;
    // Bit n of _seen stands for the counter n steps behind the newest. The range test comes first
    // because shifting by the width of the type or more is undefined.
    if (behind >= kCounterWindow || (_seen >> behind & 1u) != 0) {
        return CounterVerdict::reject;
    }
    return CounterVerdict::acceptReordered;
}

void SharedKeyUdpStreamer::ReceiveWindow::accept(uint32_t counter)
{
    if (_newest == 0) {
        // A first counter of 0 leaves the window empty, as if none came.
        _newest = counter;
        _seen = counter != 0 ? 1u : 0u;
        return;
    }
    const uint32_t forward = stepsForward(_newest, counter);
    if (forward < kAheadLimit) {
        // With newest 10 as the only one seen, counter 13 is 3 forward: 1 becomes binary 1001,
        // where bit 0 is 13 and bit 3 is 10. A jump of a whole window or more leaves no old bit
        // worth keeping.
        _seen = forward >= kCounterWindow ? 1u : (_seen << forward) | 1u;
        _newest = counter;
        return;
    }
    const uint32_t behind = 0xFFFFFFFFu - forward;
    if (behind < kCounterWindow) {
        // A late arrival only marks its own place; the newest counter stays, so a second copy is
        // now rejected.
        _seen |= uint64_t{1} << behind;
    }
}

SharedKeyUdpStreamer::SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, intptr_t receiverContext)
    : _receiver(receiver),
      _receiverCtx(receiverContext),
      _debug(Utils::getEnvBool("HCX_DEBUG_UDP_STREAMER_IN_RELEASE", false)),
      _name(name != nullptr ? name : ""),
      _clock(&Utils::steadyNowMs),
      _receiveBuffer(new uint8_t[kReceiveBufferBytes])
{
    std::snprintf(_tag, sizeof(_tag), "udp.%s", _name.c_str());
}

SharedKeyUdpStreamer::~SharedKeyUdpStreamer()
{
    // stop joins the reader, which has joined the sender by then, so neither thread takes from the
    // ring when the rest is released below.
    if (_running) {
        stop();
    }
    closeWakeupSocket();
    releaseQueued();
}

ReferencedBuffer* SharedKeyUdpStreamer::popOldestLocked()
{
    // Requires _queueMutex. The reference the ring held passes to the caller, who must release it.
    if (_ringCount == 0) {
        return nullptr;
    }
    ReferencedBuffer* oldest = _ring[_ringHead];
    _ring[_ringHead] = nullptr;
    _ringHead = (_ringHead + 1) % _ring.size();
    --_ringCount;
    return oldest;
}

void SharedKeyUdpStreamer::releaseQueued()
{
    for (;;) {
        ReferencedBuffer* datagram = nullptr;
        {
            std::lock_guard<std::mutex> hold(_queueMutex);
            datagram = popOldestLocked();
        }
        if (datagram == nullptr) {
            return;
        }
        // Released outside _queueMutex, so threads that queue are held up only for each pop.
        datagram->release();
    }
}

// Start and stop ---------------------------------------------------------------

bool SharedKeyUdpStreamer::prepareCrypto(std::string& failure)
{
    if (!Crypto::isValidPasswordHex(_streamingPwd.c_str())) {
        LOGE(_tag, "{%p} crypto password invalid", static_cast<void*>(this));
        failure = "crypto password invalid";
        return false;
    }
    int cipher = 0;
    // Types 1 and 2 select the same cipher here, as do 3 and 4; any other value refuses the start.
    if (_cryptoType == 1 || _cryptoType == 2) {
        cipher = Crypto::kCipherAes256Cbc;
    } else if (_cryptoType == 3 || _cryptoType == 4) {
        cipher = Crypto::kCipherChaCha20;
    } else {
        LOGE(_tag, "{%p} crypto type invalid", static_cast<void*>(this));
        failure = "crypto type invalid";
        return false;
    }
    // isValidPasswordHex allows ':' between pairs, which hexToBytes does not
    // read; it then yields no bytes and the key size check refuses it.
    std::vector<uint8_t> material(_streamingPwd.size() / 2 + 1);
    const size_t materialBytes = Utils::hexToBytes(_streamingPwd.c_str(), material.data());
    if (materialBytes == 0) {
        LOGE(_tag, "{%p} crypto key size invalid", static_cast<void*>(this));
        failure = "crypto key size invalid";
        return false;
    }
    uint8_t key[Crypto::kTransformerKeyBytes];
    if (Crypto::deriveKeyFromPassword(material.data(), static_cast<int>(materialBytes), key) !=
        static_cast<int>(Crypto::kTransformerKeyBytes)) {
        LOGE(_tag, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        failure = "PBKDF2 algorithm failed";
        return false;
    }
    LOGD(_tag, "{%p} crypto set", static_cast<void*>(this));
    // A cipher the library refuses (ChaCha20 in FIPS mode) gives a
    // transformer that encrypts nothing: refuse the start rather than drop
    // every datagram.
    _encryptor = Crypto::newEncryptor(cipher, key, Crypto::kTransformerKeyBits);
    if (!_encryptor || _encryptor->mode() == Crypto::Transformer::modeNone) {
        LOGE(_tag, "{%p} failed to create an encryptor", static_cast<void*>(this));
        failure = "failed to create an encryptor";
        return false;
    }
    _decryptor = Crypto::newDecryptor(cipher, key, Crypto::kTransformerKeyBits);
    if (!_decryptor || _decryptor->mode() == Crypto::Transformer::modeNone) {
        LOGE(_tag, "{%p} failed to create a decryptor", static_cast<void*>(this));
        failure = "failed to create a decryptor";
        return false;
    }
    if (_debug) {
        // The password is the session's key material: its length only.
        LOGI(_tag, "{%p} using udp streaming master pwd=<%zu hex chars>, ivBytes=%u", static_cast<void*>(this),
             _streamingPwd.size(), static_cast<unsigned>(_ivBytes));
    }
    // No transformer points into the pool yet: stop released the earlier ones, and the new ones
    // receive the pointer only after it is filled.
    _ivPool.clear();
    if (_ivBytes != 0) {
        if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), _ivBytes, _ivPool, std::string(),
                                                     std::string())) {
            failure = "PBKDF2 algorithm failed";
            return false;
        }
        // The relay runs the pool offsets and the 16-byte wrap over the first
        // half of the generated bytes.  A half of 0 (bytesInIvField 1) means
        // no pool: full IVs.
        for (Crypto::Transformer* transformer : {_encryptor.get(), _decryptor.get()}) {
            // This is a bare pointer into the vector, so _ivPool must not be resized or cleared
            // while a transformer lives. With _ivBytes 64 the pool size is 32.
            transformer->_ivPool = _ivPool.data();
            transformer->_ivPoolSize = _ivBytes / 2;
        }
    }
    std::memset(key, 0, sizeof(key));
    return true;
}

bool SharedKeyUdpStreamer::start()
{
    // Starting twice does nothing and reports success.
    if (_running) {
        return true;
    }
    LOGD(_tag, "starting rx=???????:%d, tx=%s:%d", _rxPort, _txAddress.c_str(), _txPort);

    std::string failure;
    // Transformers go before the pool they point into. Each failing step sets its text in failure
    // and leaves through here, so a later start begins afresh.
    const auto fail = [&]() {
        closeWakeupSocket();
        LOGF(_tag, "exception encountered in start() [%s]", failure.c_str());
        releaseTransformers();
        _ivPool.clear();
        _running = false;
        return false;
    };

    _lastRxTs = 0;
    _destinationLen = 0;
    if (!_txAddress.empty() && _txPort > 0) {
        const int length = Utils::sockAddrFromText(_txAddress.c_str(), _txPort, &_destination, _addressFamily);
        if (length <= 0) {
            failure = "invalid target ip address";
            return fail();
        }
        _destinationLen = static_cast<uint32_t>(length);
    }

    // The reader polls this socket beside the data socket, which gives stop a way to end a long
    // wait.
    _wakeupSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_wakeupSocket < 0) {
        LOGE(_tag, "cannot create wakeup socket - errno=%d", errno);
        failure = "cannot create wakeup socket";
        return fail();
    }
    std::memset(&_wakeupAddress, 0, sizeof(_wakeupAddress));
    _wakeupAddress.sin_family = AF_INET;
    ::inet_pton(AF_INET, Utils::loopbackAddress(AF_INET), &_wakeupAddress.sin_addr);
    // The port is still 0, so the kernel picks a free one; getsockname below writes it into
    // _wakeupAddress, where stop finds the target for its datagram.
    if (::bind(_wakeupSocket, reinterpret_cast<const sockaddr*>(&_wakeupAddress), sizeof(_wakeupAddress)) != 0) {
        failure = "bind() failed for wakeup socket";
        return fail();
    }
    socklen_t wakeupLength = sizeof(_wakeupAddress);
    if (::getsockname(_wakeupSocket, reinterpret_cast<sockaddr*>(&_wakeupAddress), &wakeupLength) != 0) {
        failure = "getsockname() failed for wakeup socket";
        return fail();
    }

    // An empty password leaves both transformers null, and datagrams then travel in clear form
    // with the shorter header. The transformers must be in place before the reader starts, because
    // it chooses the format by whether _decryptor is set.
    if (!_streamingPwd.empty() && !prepareCrypto(failure)) {
        return fail();
    }

    _rxWindow.reset();
    // Set before the thread starts, since the reader leaves its loop as soon as this is false. The
    // events are reset first too, so that a signal from an earlier run cannot satisfy the waits of
    // this one.
    _running = true;
    _readerStarted.reset();
    _readerEnded.reset();
    if (!startThread(_reader, "skus", [this] { readerThread(); })) {
        failure = "cannot start the reader thread";
        return fail();
    }
    // Waits only until the thread runs. Success here does not mean the relay answered: that is
    // reported later through onPacketReceiverConnected.
    _readerStarted.wait();
    return true;
}

bool SharedKeyUdpStreamer::stop()
{
    if (_running) {
        // Cleared before the wake-up datagram goes out, because the reader tests it after waking;
        // in the other order it could swallow the datagram and go back to its long wait.
        _running = false;
        if (_wakeupSocket >= 0) {
            const int kill = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (kill < 0) {
                LOGE(_tag, "cannot create socket for wakeup sendto");
            }
            // At the descriptor limit there is no socket to spare: the
            // wake-up socket sends to itself, or the reader would sleep out
            // its hour-long wait and stop with it.
            const int from = kill >= 0 ? kill : _wakeupSocket;
            // The content does not matter: the reader discards whatever arrives on the wake-up
            // socket and looks only at _running.
            uint8_t packet[kKillPacketBytes];
            std::memset(packet, 0x41, sizeof(packet));
            if (::sendto(from, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&_wakeupAddress),
                         sizeof(_wakeupAddress)) != static_cast<ssize_t>(sizeof(packet))) {
                LOGE(_tag, "sendto failed for wakeup socket");
            } else {
                LOGD(_tag, "sent kill packet");
            }
            if (kill >= 0) {
                ::close(kill);
            }
        }
        if (_reader.joinable()) {
            // stop must not be called from a receiver callback: those run on the reader thread,
            // which would then wait for its own end.
            _readerEnded.wait();
            _reader.join();
        }
        // Both threads have ended, so nobody is using the descriptor any more.
        closeRxSocket();
        // Waits for a caller that is still encrypting in queueDatagram before the transformers go.
        std::lock_guard<std::mutex> hold(_cryptoMutex);
        releaseTransformers();
    }
    closeWakeupSocket();
    return true;
}

void SharedKeyUdpStreamer::releaseTransformers()
{
    _encryptor.reset();
    _decryptor.reset();
}

void SharedKeyUdpStreamer::closeWakeupSocket()
{
    if (_wakeupSocket >= 0) {
        ::close(_wakeupSocket);
    }
    _wakeupSocket = -1;
}

void SharedKeyUdpStreamer::closeRxSocket()
{
    if (_rxSocket >= 0) {
        ::close(_rxSocket);
    }
    // Resetting the descriptor and port together keeps _boundPort from naming a socket that is
    // gone.
    _rxSocket = -1;
    _boundPort = 0;
}

// Reader -------------------------------------------------------------------------

bool SharedKeyUdpStreamer::pauseUnlessStopped(int64_t ms)
{
    int64_t left = ms;
    while (left > 0 && _running) {
        // Sleeping in slices lets stop get through after at most about one slice instead of the
        // whole pause.
        const int64_t slice = left < kPauseSliceMs ? left : kPauseSliceMs;
        ::usleep(static_cast<useconds_t>(slice * 1000));
        left -= slice;
    }
    return _running;
}

std::string SharedKeyUdpStreamer::setUpSocket()
{
    // Returns an empty text for success, otherwise the reason. A step that fails leaves the socket
    // open; the reader's next cycle, or stop, closes it.
    const int family = Utils::addressFamilyOf(_txAddress.c_str());
    if (family != AF_INET && family != AF_INET6) {
        LOGE(_tag, "{%p} invalid ip address family '%s'", static_cast<void*>(this), _txAddress.c_str());
        return "invalid ip address family";
    }
    _rxSocket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_rxSocket < 0) {
        LOGE(_tag, "{%p} socket(RX) failed, errno=%d", static_cast<void*>(this), errno);
        return "socket() failed";
    }
    if (!Utils::setReuseAddress(_rxSocket, true)) {
        LOGW(_tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", static_cast<void*>(this), errno);
    }
    Utils::setSocketTtl(_rxSocket, _ttl);
    sockaddr_storage local{};
    socklen_t localLength = 0;
    // A port of 0 or below lets the kernel choose one, which getsockname reads back below.
    const uint16_t port = htons(static_cast<uint16_t>(_rxPort > 0 ? _rxPort : 0));
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = port;
        localLength = sizeof(sockaddr_in);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = port;
        localLength = sizeof(sockaddr_in6);
    }
    if (::bind(_rxSocket, reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
        LOGE(_tag, "{%p} bind(RX) failed, errno=%d", static_cast<void*>(this), errno);
        return "bind() failed";
    }
    // Lets internalSend work without an address and makes the kernel drop other senders'
    // datagrams. It also brings network errors back to this socket, where the reader sees them as
    // a poll or receive error.
    if (::connect(_rxSocket, reinterpret_cast<const sockaddr*>(&_destination), _destinationLen) != 0) {
        LOGE(_tag, "{%p} connect failed, errno=%d", static_cast<void*>(this), errno);
        return "connect failed";
    }
    if (Utils::setSocketQos(_rxSocket, _txPriority) != 0) {
        LOGE(_tag, "{%p} setSocketTransmitPriority failed, errno=%d", static_cast<void*>(this), errno);
        return "setSocketTransmitPriority failed";
    }
    socklen_t boundLength = sizeof(local);
    // A failure here is tolerated: _boundPort then stays at the 0 that closeRxSocket set.
    if (::getsockname(_rxSocket, reinterpret_cast<sockaddr*>(&local), &boundLength) == 0) {
        _boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    }
    return std::string();
}

void SharedKeyUdpStreamer::readerThread()
{
    PlatformSetThreadName("skus");
    LOGD(_tag, "{%p} starting reader", static_cast<void*>(this));
    _connected = false;
    _readerStarted.notify();
    _rxSocket = -1;
    int64_t pause = 0;

    while (_running) {
        // Zero marks that nothing has arrived since this set-up, which processDatagram needs to
        // recognise the first datagram and report the connection.
        _lastRxTs = 0;
        // No sender can be using the socket at this point: the previous cycle either stopped its
        // sender or did not get one started.
        closeRxSocket();
        stopSender();
        if (pause > 0) {
            LOGD(_tag, "{%p} pause for %ld before connection", static_cast<void*>(this), static_cast<long>(pause));
            if (!pauseUnlessStopped(pause)) {
                break;
            }
        }
        LOGD(_tag, "{%p} trying connection", static_cast<void*>(this));
        std::string failure = setUpSocket();
        // Without a sender nothing queued would reach the relay: a set-up
        // step that failed, and the next cycle may get a thread.
        if (failure.empty() && !_txAddress.empty() && _txPort > 0 && !startSender()) {
            failure = "cannot start the sender thread";
        }
        if (!failure.empty()) {
            if (_connected.exchange(false)) {
                _receiver->onPacketReceiverConnectFailed(_receiverCtx);
            }
            // Each failed set-up in a row waits one step longer, up to the ceiling. After a broken
            // read loop the growth starts from the random pause chosen there.
            pause = std::min(pause + kPauseStepMs, kPauseCeilingMs);
            continue;
        }
        if (!_txAddress.empty() && _txPort > 0) {
            // Must follow startSender, since a probe is skipped while no sender runs. Repeating it
            // helps when one is lost, and the relay's answer is what first marks the link as
            // connected.
            for (int i = 0; i < kProbesPerSetUp; ++i) {
                sendKeepaliveProbe();
            }
        }

        bool failed = false;
        while (_running) {
            // One wait covers both sockets, so stop can interrupt it even when no traffic arrives.
            pollfd watched[2] = {{_rxSocket, POLLIN, 0}, {_wakeupSocket, POLLIN, 0}};
            const int ready = ::poll(watched, 2, kReadWaitMs);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                LOGD(_tag, "{%p} select() failed - exiting read loop, errno=%lu", static_cast<void*>(this),
                     static_cast<unsigned long>(errno));
                failed = true;
                break;
            }
            if (ready == 0) {
                LOGD(_tag, "select() timeout");
                continue;
            }
            if ((watched[1].revents & POLLIN) != 0) {
                // The port is open to every local process: read whatever came
                // so that a stray datagram cannot keep the wait returning.
                uint8_t scratch[64];
                while (::recv(_wakeupSocket, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
                }
            }
            // Tested after the drain and before the data socket, so nothing more is delivered to
            // the receiver once stop has begun.
            if (!_running) {
                LOGD(_tag, "{%p} not running - exiting read loop", static_cast<void*>(this));
                pause = 0;
                break;
            }
            // When data is readable as well, the loop goes on to the receive call, which returns
            // the datagram or the error itself.
            if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0 && (watched[0].revents & POLLIN) == 0) {
                LOGD(_tag, "{%p} socket exception - exiting read loop", static_cast<void*>(this));
                failed = true;
                break;
            }
            if ((watched[0].revents & POLLIN) == 0) {
                continue;
            }
            sockaddr_storage source{};
            const ssize_t bytesRead = Utils::receiveWithDestination(_rxSocket, _receiveBuffer.get(),
                                                                    kReceiveBufferBytes, 0, &source, nullptr);
            // An empty datagram is legal in UDP and does not mean a closed connection, as a result
            // of 0 would for TCP.
            if (bytesRead == 0) {
                LOGD(_tag, "{%p} ignoring zero-length datagram", static_cast<void*>(this));
                continue;
            }
            if (bytesRead < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                LOGD(_tag, "{%p} recv failed bytesRead=%zd errno=%d", static_cast<void*>(this), bytesRead, errno);
                failed = true;
                break;
            }
            processDatagram(_receiveBuffer.get(), static_cast<size_t>(bytesRead), source);
        }
        if (failed) {
            // The remainder is 0 to 1499, so the pause is 100 to 1599 ms; the random part spreads
            // out clients that lost the same relay at the same moment.
            pause = 100 + static_cast<int64_t>(Crypto::randomU32() % 1500);
        }
        stopSender();
        // The exchange clears the flag and tests it in one step, so one connected period gives at
        // most one report.
        if (_connected.exchange(false)) {
            _receiver->onPacketReceiverDisconnected(_receiverCtx);
        }
    }
    stopSender();
    _readerEnded.notify();
    LOGD(_tag, "{%p} done", static_cast<void*>(this));
}

void SharedKeyUdpStreamer::processDatagram(uint8_t* data, size_t length, const sockaddr_storage& source)
{
    const auto bytesRead = static_cast<ssize_t>(length);
    // Needed although the socket is connected: a datagram from another source may have been queued
    // between bind and connect.
    if (_destinationLen != 0 && !sameAddress(source, _destination)) {
        LOGD(_tag, "{%p} ignoring datagram from unexpected peer (expected configured destination)",
             static_cast<void*>(this));
        return;
    }
    if (_debug) {
        LOGD(_tag, "{%p} read %zd bytes", static_cast<void*>(this), bytesRead);
    }
    const uint8_t* plain = data;
    size_t plainLength = length;
    size_t payloadOffset = kClearHeaderBytes;
    if (_decryptor) {
        if (length < kSmallestEncrypted) {
            LOGE(_tag, "bytesRead=%zd but not sufficient", bytesRead);
            return;
        }
        // The buffer grows when a datagram needs more and is then reused; only the reader thread
        // touches it, so it needs no lock.
        if (_decryptOutput.size() < length + 32) {
            _decryptOutput.resize(length + 33);
        }
        // A result of 0 means failure. The header is inside the encrypted part, so version,
        // counter and session can be checked only after this, and a datagram that does not decrypt
        // cannot move the counter window.
        plainLength = _decryptor->transform(data, length, 0, _decryptOutput.data());
        if (plainLength == 0) {
            LOGE(_tag, "decryption failure");
            return;
        }
        plain = _decryptOutput.data();
        // Header fields are read only from bytes the decryption produced.
        if (plainLength < kInnerHeaderBytes) {
            LOGE(_tag, "bytesRead=%zd but not sufficient", static_cast<ssize_t>(plainLength));
            return;
        }
        if (plain[0] != kVersion) {
            LOGE(_tag, "bytesRead=%zd but unsupported version %d", bytesRead, plain[0]);
            return;
        }
        // The header holds the version in byte 0, the operation in byte 2, the session in bytes 3
        // to 10 and the counter in bytes 11 to 14. The clear form has no counter, so its payload
        // starts earlier.
        const uint32_t counter = getU32(plain + 11);
        // Taken before accept moves the window, so the log lines show the previous newest counter.
        const uint32_t last = _rxWindow.newest();
        switch (_rxWindow.check(counter)) {
        case CounterVerdict::reject:
            LOGE(_tag, "bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u", bytesRead, counter, last);
            return;
        case CounterVerdict::acceptWithResync:
            LOGW(_tag, "SKU UDP ctr resync bytesRead=%zd lastCtr=%u newCtr=%u (gap loss or spoof)", bytesRead, last,
                 counter);
            break;
        case CounterVerdict::accept:
        case CounterVerdict::acceptReordered:
            break;
        }
        _rxWindow.accept(counter);
        payloadOffset = kInnerHeaderBytes;
    } else {
        if (length < kClearHeaderBytes) {
            LOGE(_tag, "bytesRead=%zd but not sufficient", bytesRead);
            return;
        }
        if (plain[0] != kVersion) {
            LOGE(_tag, "bytesRead=%zd but unsupported version %d", bytesRead, plain[0]);
            return;
        }
    }
    const uint8_t op = plain[2];
    const uint64_t session = getU64(plain + 3);
    // Rejected datagrams return before _lastRxTs is updated, so traffic of another session does
    // not count as a sign of life.
    if (session != _sessionId) {
        LOGE(_tag, "received session %lu does not match active session %lu", static_cast<unsigned long>(session),
             static_cast<unsigned long>(_sessionId));
        return;
    }
    const uint8_t* payload = plain + payloadOffset;
    const size_t payloadLength = plainLength - payloadOffset;
    const int64_t nowMs = now();
    // The first accepted datagram after a set-up reports the connection, whatever its operation.
    // Later _lastRxTs is not 0, so a lapse noted by performHouseKeeping is mended in the keepalive
    // branch below without a second report.
    if (_lastRxTs == 0 && !_connected) {
        _connected = true;
        _receiver->onPacketReceiverConnected(_receiverCtx);
    }
    _lastRxTs = static_cast<uint64_t>(nowMs);

    switch (op) {
    case opData: {
        // payload points into a buffer that the next datagram overwrites, so the receiver has to
        // take its copy during this call.
        ReferencedBuffer* buffer = _receiver->allocateReceiveBuffer(_receiverCtx, payload, payloadLength);
        if (buffer == nullptr) {
            LOGE(_tag, "{%p} onPacketReceiverAllocateReferencedBuffer failed", static_cast<void*>(this));
            return;
        }
        SmartBuffer<unsigned char>& metadata = buffer->metadata();
        if (!metadata.attached()) {
            // assign keeps the storage a pooled buffer already has.
            metadata.assign(reinterpret_cast<const unsigned char*>(&source), sizeof(sockaddr_storage));
        }
        // The reference now belongs to the receiver, so buffer must not be touched after this
        // call.
        _receiver->onPacketReceived(_receiverCtx, buffer);
        break;
    }
    case opKeepaliveResponse: {
        // Our probes carry an 8-byte stamp, so an echo of any other length cannot be one of them.
        if (payloadLength != 8) {
            return;
        }
        uint64_t sentMs = 0;
        // Copied rather than cast because the payload may not be aligned for a 64-bit read.
        std::memcpy(&sentMs, payload, sizeof(sentMs));
        // The stamp comes back from the peer as any 64 bits: subtracted
        // unsigned, so a mangled echo gives a silly number, not an overflow.
        const auto rttMs = static_cast<int64_t>(static_cast<uint64_t>(nowMs) - sentMs);
        LOGD(_tag, "keepalive response RTT ~%ld ms", static_cast<long>(rttMs));
        if (!_connected) {
            LOGD(_tag, "keepalive probe OK; restoring internal connected state");
            _connected = true;
        }
        break;
    }
    default:
        LOGE(_tag, "invalid op %d from session=%lu", op, static_cast<unsigned long>(session));
        break;
    }
}

// Sending ------------------------------------------------------------------------

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* buffer)
{
    enqueueWithHeader(buffer, nullptr);
}

bool SharedKeyUdpStreamer::isQueueEmpty()
{
    // Whatever may still sit in the ring will not be sent by a stopped streamer, so it does not
    // count as waiting.
    if (!_running) {
        return true;
    }
    std::lock_guard<std::mutex> hold(_queueMutex);
    return _ringCount == 0;
}

void SharedKeyUdpStreamer::enqueueWithHeader(ReferencedBuffer* buffer, const uint8_t* header)
{
    // A null buffer gives a datagram that is only a header. A header passed in must have
    // kInnerHeaderBytes bytes with encryption on and kClearHeaderBytes without; it is used
    // unchanged, so its counter is the caller's business and _txPacketCtr does not move.
    const uint8_t* payload = buffer != nullptr ? buffer->bytes() : nullptr;
    const size_t payloadLength = buffer != nullptr ? static_cast<size_t>(buffer->size()) : 0;
    queueDatagram(opData, payload, payloadLength, header);
}

void SharedKeyUdpStreamer::queueDatagram(uint8_t op, const uint8_t* payload, size_t payloadLength,
                                         const uint8_t* header)
{
    // A cheap early exit without the lock; the test that counts is the one repeated under
    // _cryptoMutex.
    if (!_running) {
        return;
    }
    ReferencedBuffer* overflow = nullptr;
    {
        std::lock_guard<std::mutex> crypto(_cryptoMutex);
        // stop destroys the transformers under this lock: a datagram that
        // lost the race must not go out in clear form.
        if (!_running) {
            return;
        }
        ReferencedBuffer* datagram = nullptr;
        if (_encryptor) {
            uint8_t inner[kInnerHeaderBytes];
            if (header != nullptr) {
                std::memcpy(inner, header, sizeof(inner));
            } else {
                // Built here, under the lock, so counters enter the queue in
                // order whichever thread asks.
                inner[0] = kVersion;
                inner[1] = 0;
                inner[2] = op;
                putU64(inner + 3, _sessionId);
                // The number is used up even if encryption or allocation fails below. The peer
                // then sees a gap, which ReceiveWindow accepts like a lost datagram.
                _txPacketCtr = nextCounter(_txPacketCtr);
                putU32(inner + 11, _txPacketCtr);
            }
            // Shared by all sending threads and guarded by _cryptoMutex; it grows to the largest
            // datagram so far and is then reused.
            if (_encryptOutput.size() < payloadLength + kEncryptionOverhead) {
                _encryptOutput.resize(payloadLength + kEncryptionOverhead + 1);
            }
            // Header and payload are encrypted as one message without being joined in memory
            // first. An empty payload passes a count of 1, so its possibly null pointer is left
            // out.
            const Crypto::TransformSource sources[2] = {{inner, static_cast<uint32_t>(kInnerHeaderBytes)},
                                                        {payload, static_cast<uint32_t>(payloadLength)}};
            const uint64_t produced =
                _encryptor->encryptSources(sources, payloadLength != 0 ? 2 : 1, _encryptOutput.data());
            if (produced == 0) {
                LOGW(_tag, "{%p} encryption failure - discarding a packet", static_cast<void*>(this));
                return;
            }
            datagram = _pool.allocate(_encryptOutput.data(), produced);
        } else {
            // Allocated without source bytes, because header and payload are written into it
            // separately below.
            datagram = _pool.allocate(nullptr, kClearHeaderBytes + payloadLength);
            if (datagram != nullptr) {
                uint8_t* out = datagram->bytes();
                if (header != nullptr) {
                    std::memcpy(out, header, kClearHeaderBytes);
                } else {
                    out[0] = kVersion;
                    out[1] = 0;
                    out[2] = op;
                    putU64(out + 3, _sessionId);
                }
                if (payloadLength != 0) {
                    std::memcpy(out + kClearHeaderBytes, payload, payloadLength);
                }
            }
        }
        if (datagram == nullptr) {
            LOGW(_tag, "{%p} outbound buffer allocation failure - discarding a packet", static_cast<void*>(this));
            return;
        }
        // Taken while _cryptoMutex is still held: if that were released first, another thread
        // could queue a higher counter ahead of this one. Any new code that needs both locks must
        // take them in the same order.
        std::lock_guard<std::mutex> queue(_queueMutex);
        // The ring holds one more than the limit, so the newest always fits
        // before the oldest goes.
        _ring[(_ringHead + _ringCount) % _ring.size()] = datagram;
        ++_ringCount;
        // When the sender falls behind, the oldest datagram is dropped and the new one stays. It
        // is only taken out here; logging and release wait until both locks are free.
        if (_ringCount > kSendQueueLimit) {
            overflow = popOldestLocked();
        }
    }
    if (overflow != nullptr) {
        LOGW(_tag, "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
        overflow->release();
    }
    _work.notify();
}

void SharedKeyUdpStreamer::sendKeepaliveProbe()
{
    // Without a sender the probe would only sit in the ring, and _lastKeepaliveSent must not claim
    // that it went out.
    if (!_senderRunning) {
        return;
    }
    const int64_t nowMs = now();
    if (_debug) {
        LOGD(_tag, "sending keepalive probe (ts=%lu)", static_cast<unsigned long>(nowMs));
    }
    // The probe carries our own clock in our own byte order: only we read it
    // back, from the relay's echo.
    uint8_t stamp[8];
    const uint64_t value = static_cast<uint64_t>(nowMs);
    std::memcpy(stamp, &value, sizeof(stamp));
    queueDatagram(opKeepaliveProbe, stamp, sizeof(stamp), nullptr);
    // Updated even if queueDatagram dropped the probe, so housekeeping still waits a full interval
    // before the next one.
    _lastKeepaliveSent = static_cast<uint64_t>(nowMs);
}

void SharedKeyUdpStreamer::performHouseKeeping()
{
    // An interval of 0 turns both the probes and the liveness check off.
    if (_keepaliveIntervalSecs == 0) {
        return;
    }
    const uint64_t nowMs = static_cast<uint64_t>(now());
    const uint64_t lastRx = _lastRxTs;
    const uint64_t lastProbe = _lastKeepaliveSent;
    if (_debug) {
        LOGD(_tag, "performHouseKeeping: now=%lu, _lastRxTs=%lu, _lastKeepaliveSent=%lu, _txPacketCtr=%u, "
                   "_rxPacketCtr=%u",
             static_cast<unsigned long>(nowMs), static_cast<unsigned long>(lastRx),
             static_cast<unsigned long>(lastProbe), _txPacketCtr, _rxWindow.newest());
    }
    const uint64_t interval = _keepaliveIntervalSecs * 1000;
    // A probe goes out only when nothing has arrived and no probe was sent for a whole interval.
    // Right after a set-up _lastRxTs is 0, so in practice the age of the last probe decides.
    if (nowMs - lastRx < interval || nowMs - lastProbe < interval) {
        return;
    }
    // A quarter more than the interval: 10 s gives 12500 ms. Silence of 11 s therefore only
    // triggers a probe; if the next one falls due 10 s later with still no answer, the silence is
    // 21 s and _connected is cleared.
    const uint64_t grace = _keepaliveIntervalSecs * 5000 / 4;
    if (_connected && nowMs - lastRx > grace) {
        LOGW(_tag, "no RX for %lu ms (>%lu ms incl. grace); clearing internal liveness, sending probe",
             static_cast<unsigned long>(nowMs - lastRx), static_cast<unsigned long>(grace));
        _connected = false;
    }
    sendKeepaliveProbe();
}

// Sender thread -------------------------------------------------------------------

bool SharedKeyUdpStreamer::startSender()
{
    // Set before the thread starts, or the sender could find it false and leave at once.
    _senderRunning = true;
    _senderStarted.reset();
    _senderEnded.reset();
    if (!startThread(_sender, "udpSocketSender", [this] { senderThread(); })) {
        _senderRunning = false;
        return false;
    }
    _senderStarted.wait();
    // Makes the new sender look into the ring once, in case datagrams were queued before it was
    // waiting.
    _work.notify();
    return true;
}

void SharedKeyUdpStreamer::stopSender()
{
    // Cleared before the wake-up below, so that the woken sender sees it and ends instead of
    // waiting again.
    _senderRunning = false;
    if (_sender.joinable()) {
        // A relay path that stopped taking datagrams leaves the sender
        // waiting for room in a full socket buffer for as long as it stalls,
        // and stop with it.  While the reader runs only it (the caller)
        // closes the socket, and the socket is closed right after or at
        // stop: shutting its sending side ends such a wait now.
        if (_rxSocket >= 0) {
            ::shutdown(_rxSocket, SHUT_WR);
        }
        _work.notify();
        _senderEnded.wait();
        _sender.join();
    }
}

bool SharedKeyUdpStreamer::internalSend(ReferencedBuffer* datagram)
{
    const auto size = static_cast<ssize_t>(datagram->size());
    // Runs without a lock: the reader closes the socket only after stopSender has joined this
    // thread, so the descriptor stays valid here.
    const ssize_t sent = ::send(_rxSocket, datagram->bytes(), static_cast<size_t>(size), 0);
    if (_debug) {
        LOGD(_tag, "{%p} internalSend(ReferencedBuffer sizeToSend=%zd, bytesSent=%zd, err=%d)",
             static_cast<void*>(this), size, sent, sent < 0 ? errno : 0);
    }
    return sent == size;
}

void SharedKeyUdpStreamer::senderThread()
{
    PlatformSetThreadName("udpSocketSender");
    LOGD(_tag, "{%p} starting sender", static_cast<void*>(this));
    // It wakes only to send, and a paced packet is due when the smoothing
    // tick released it: a busy machine must not hold it off its core.  A
    // refusal is logged once per process and it sends at normal priority.
    TaskExecutor::raiseCallingThread(TaskExecutor::kMediaRealTimePriority, "udpSocketSender");
    _senderStarted.notify();
    while (_running && _senderRunning) {
        _work.wait();
        // One wake-up sends everything queued by then, so it does not matter how many
        // notifications came in the meantime.
        while (_running && _senderRunning) {
            ReferencedBuffer* datagram = nullptr;
            {
                std::lock_guard<std::mutex> hold(_queueMutex);
                // Only the pop is locked. The send may block on a full socket buffer, and callers
                // of enqueue must not wait for that.
                datagram = popOldestLocked();
            }
            if (datagram == nullptr) {
                break;
            }
            const bool sent = internalSend(datagram);
            datagram->release();
            if (!sent) {
                LOGD(_tag, "{%p} internalSend[ReferencedBuffer-2] failed", static_cast<void*>(this));
                LOGD(_tag, "{%p} internalSenderThread caught exception, draining queue", static_cast<void*>(this));
                break;
            }
        }
    }
    // What is left when the sender ends is dropped, so old datagrams are not sent late over the
    // next socket.
    releaseQueued();
    _senderEnded.notify();
    LOGD(_tag, "{%p} sender ended", static_cast<void*>(this));
}
