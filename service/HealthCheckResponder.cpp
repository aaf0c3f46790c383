#include "service/HealthCheckResponder.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Sockets.hpp"
#include "runtime/utils/Time.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace
{
constexpr const char* kTag = "ExternalHealthCheckResponder";

// Errors of accept that concern one connection, not the listening socket:
// the connection went away between the poll and the accept, or a signal
// interrupted the call.  Remaking the listening socket for them would drop
// every other connection waiting in its backlog.
bool isTransientAcceptError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

// Shuts a socket down both ways and closes it; -1 afterwards.  Descriptor 0
// is a socket like any other here: a daemon started with its standard input
// closed gets it from accept, and it must not leak.
void shutdownAndClose(int& descriptor)
{
    if (descriptor >= 0) {
        ::shutdown(descriptor, SHUT_RDWR);
        ::close(descriptor);
    }
    descriptor = -1;
}
} // namespace

ExternalHealthCheckResponder::ExternalHealthCheckResponder(int port, bool immediateClose,
                                                           IExternalHealthCheckNotifications* notifications)
    : _notifications(notifications), _port(port), _immediateClose(immediateClose)
{
}

ExternalHealthCheckResponder::~ExternalHealthCheckResponder()
{
    stop();
}

int ExternalHealthCheckResponder::nextBackoffMs(int previousMs)
{
    return std::clamp(previousMs + kBackoffStepMs, kBackoffStepMs, kMaxBackoffMs);
}

bool ExternalHealthCheckResponder::start()
{
    if (_running) {
        return true;
    }
    LOGD(kTag, "{%p} starting on port %d", static_cast<void*>(this), _port);
    // Without the eventfd the threads still see a stop within kMaxWaitMs.
    _stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _acceptorStarted.reset();
    _acceptorStopped.reset();
    _readerStarted.reset();
    _readerStopped.reset();
    _running = true;
    bool started = startThread(_acceptorThread, "extHcAcceptor", [this] { acceptorMain(); });
    if (started) {
        _acceptorStarted.wait();
        started = startThread(_readerThread, "extHcReader", [this] { readerMain(); });
    }
    if (!started) {
        LOGE(kTag, "{%p} cannot start its threads", static_cast<void*>(this));
        stop();
        return false;
    }
    _readerStarted.wait();
    LOGD(kTag, "{%p} started", static_cast<void*>(this));
    return true;
}

void ExternalHealthCheckResponder::stop()
{
    // _running is also clear after a failed start that left a thread behind.
    if (!_running && !_acceptorThread.joinable() && !_readerThread.joinable()) {
        return;
    }
    LOGD(kTag, "{%p} stopping", static_cast<void*>(this));
    _running = false;
    if (_stopEvent >= 0) {
        const uint64_t one = 1;
        // A full counter cannot happen for one write; nothing to do on error.
        [[maybe_unused]] ssize_t written = ::write(_stopEvent, &one, sizeof(one));
    }
    if (_acceptorThread.joinable()) {
        _acceptorStopped.wait();
        _acceptorThread.join();
    }
    if (_readerThread.joinable()) {
        _readerStopped.wait();
        _readerThread.join();
    }
    closeKeptConnections();
    if (_stopEvent >= 0) {
        ::close(_stopEvent);
        _stopEvent = -1;
    }
    LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}

size_t ExternalHealthCheckResponder::keptConnectionCount()
{
    std::lock_guard<std::mutex> hold(_connectionsLock);
    return _connections.size();
}

void ExternalHealthCheckResponder::closeKeptConnections()
{
    std::vector<int> connections;
    {
        std::lock_guard<std::mutex> hold(_connectionsLock);
        connections.swap(_connections);
    }
    for (int& descriptor : connections) {
        shutdownAndClose(descriptor);
    }
}

void ExternalHealthCheckResponder::waitForStop(int ms)
{
    pollfd wake{_stopEvent, POLLIN, 0};
    // A negative descriptor is ignored by poll, which then only sleeps.
    ::poll(&wake, 1, ms);
}

int ExternalHealthCheckResponder::openListeningSocket()
{
    void* self = static_cast<void*>(this);
    // Close-on-exec: commands the daemon runs must not inherit the port.
    // Non-blocking: a connection that vanishes between the poll and the
    // accept must not park the acceptor where a stop cannot reach it.
    _listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (_listenSocket < 0) {
        const int error = errno;
        LOGE(kTag, "{%p} socket() on port %d failed", self, _port);
        return error;
    }
    if (!Utils::setReuseAddress(_listenSocket, true)) {
        const int error = errno;
        LOGE(kTag, "{%p} setsockopt() on port %d failed", self, _port);
        return error;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(_port));
    if (::bind(_listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        // A port another program holds usually stays taken: one line, then
        // a count at most once a minute, not a line per retry.
        uint64_t suppressed = 0;
        if (_bindFailureLog.failure(Utils::steadyNowMs(), suppressed)) {
            if (suppressed == 0) {
                LOGE(kTag, "{%p} bind() on port %d failed", self, _port);
            } else {
                LOGE(kTag, "{%p} bind() on port %d failed (%llu more since the last report)", self, _port,
                     static_cast<unsigned long long>(suppressed));
            }
        }
        return error;
    }
    _bindFailureLog.success();
    if (::listen(_listenSocket, kListenBacklog) != 0) {
        const int error = errno;
        LOGE(kTag, "{%p} listen() on port %d failed", self, _port);
        return error;
    }
    LOGD(kTag, "{%p} listening on port %d", self, _port);
    return 0;
}

void ExternalHealthCheckResponder::backOff(int& backoffMs, int error)
{
    shutdownAndClose(_listenSocket);
    if (!_running) {
        return;
    }
    backoffMs = nextBackoffMs(backoffMs);
    LOGD(kTag, "{%p} retrying on port %d in %d ms (%s)", static_cast<void*>(this), _port, backoffMs,
         std::strerror(error));
    waitForStop(backoffMs);
}

void ExternalHealthCheckResponder::handleAccepted(int descriptor, uint64_t acceptedSoFar, bool& capReported)
{
    void* self = static_cast<void*>(this);
    if (_notifications != nullptr) {
        _notifications->onExternalHealthCheck();
    }
    if (acceptedSoFar % 10 == 0) {
        LOGD(kTag, "{%p} %lu health checks on port %d so far", self, static_cast<unsigned long>(acceptedSoFar),
             _port);
    }
    if (!_immediateClose) {
        std::unique_lock<std::mutex> hold(_connectionsLock);
        if (_connections.size() < kMaxKeptConnections) {
            if (std::find(_connections.begin(), _connections.end(), descriptor) == _connections.end()) {
                _connections.push_back(descriptor);
            }
            capReported = false;
            return;
        }
        hold.unlock();
        // Once per time the limit is reached, so a flood of probes cannot
        // flood the log as well.
        if (!capReported) {
            capReported = true;
            LOGW(kTag, "{%p} %zu connections already kept open on port %d - closing further ones at once", self,
                 kMaxKeptConnections, _port);
        }
    }
    shutdownAndClose(descriptor);
}

void ExternalHealthCheckResponder::acceptorMain()
{
    PlatformSetThreadName("extHcAcceptor");
    _acceptorStarted.notify();
    void* self = static_cast<void*>(this);
    uint64_t accepted = 0;
    int backoffMs = 0;
    bool capReported = false;
    while (_running) {
        if (_listenSocket < 0) {
            const int error = openListeningSocket();
            if (error != 0) {
                backOff(backoffMs, error);
                continue;
            }
        }
        pollfd waits[2] = {{_listenSocket, POLLIN, 0}, {_stopEvent, POLLIN, 0}};
        const int ready = ::poll(waits, 2, kMaxWaitMs);
        int error = errno;
        if (!_running) {
            break;
        }
        if (ready == 0 || (ready < 0 && error == EINTR)) {
            continue;
        }
        int descriptor = -1;
        if (ready > 0) {
            const short events = waits[0].revents;
            if ((events & POLLIN) != 0) {
                descriptor = ::accept4(_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
                error = errno;
                if (descriptor < 0 && isTransientAcceptError(error)) {
                    continue;
                }
            } else if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                // A broken listening socket stays broken: remake it rather
                // than poll it again at once.
                error = EIO;
            } else {
                continue;
            }
        }
        if (descriptor < 0) {
            if (_running) {
                LOGE(kTag, "{%p} accept() on port %d failed", self, _port);
            }
            backOff(backoffMs, error);
            continue;
        }
        backoffMs = 0;
        handleAccepted(descriptor, ++accepted, capReported);
    }
    shutdownAndClose(_listenSocket);
    _acceptorStopped.notify();
}

void ExternalHealthCheckResponder::readerMain()
{
    PlatformSetThreadName("extHcReader");
    _readerStarted.notify();
    std::vector<int> connections;
    std::vector<pollfd> waits;
    std::vector<int> closing;
    while (_running) {
        {
            std::lock_guard<std::mutex> hold(_connectionsLock);
            connections = _connections;
        }
        if (connections.empty()) {
            waitForStop(kMaxWaitMs);
            continue;
        }
        waits.assign(1, pollfd{_stopEvent, POLLIN, 0});
        for (int descriptor : connections) {
            waits.push_back(pollfd{descriptor, POLLIN | POLLPRI, 0});
        }
        const int ready = ::poll(waits.data(), waits.size(), kMaxWaitMs);
        if (!_running) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        closing.clear();
        bool busy = false;
        for (size_t i = 1; i < waits.size(); ++i) {
            const short events = waits[i].revents;
            if ((events & (POLLPRI | POLLERR | POLLNVAL)) != 0) {
                closing.push_back(waits[i].fd);
            } else if ((events & (POLLIN | POLLHUP)) != 0) {
                bool readSome = false;
                if (!discardInput(waits[i].fd, readSome)) {
                    closing.push_back(waits[i].fd);
                } else if (readSome) {
                    busy = true;
                }
            }
        }
        for (int& descriptor : closing) {
            {
                std::lock_guard<std::mutex> hold(_connectionsLock);
                _connections.erase(std::remove(_connections.begin(), _connections.end(), descriptor),
                                   _connections.end());
            }
            shutdownAndClose(descriptor);
        }
        if (busy) {
            // A peer that keeps sending is read again only after a pause, so
            // TCP holds it back rather than the reader spinning on it.
            _discardingRounds.fetch_add(1);
            waitForStop(kBusyPauseMs);
        }
    }
    _readerStopped.notify();
}

bool ExternalHealthCheckResponder::discardInput(int descriptor, bool& readSome)
{
    char discard[kReadChunkBytes];
    size_t budget = kMaxDiscardBytesPerRound;
    while (budget > 0) {
        // What the peer sends is never looked at.
        const ssize_t got = ::recv(descriptor, discard, sizeof(discard), MSG_DONTWAIT);
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        readSome = true;
        _discardedBytes.fetch_add(static_cast<uint64_t>(got));
        budget -= std::min(static_cast<size_t>(got), budget);
    }
    return true;
}
