#include "service/LinguisticsProxyClient.hpp"

#include "runtime/AsyncAddressResolver.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Time.hpp"
#include "service/LinguisticsProtocol.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace
{
constexpr const char* kTag = "liPrxClient";

// Frames handed to the kernel in one call: enough to empty a healthy queue
// in one go, few enough for a stack array.
constexpr int kMaxFramesPerWrite = 16;
// Bytes read from the connection before the reader looks at its other duties
// (writes, heartbeats, stop), so a flood of replies cannot starve them.
constexpr size_t kReadBudgetBytes = 1 << 20;
// How long leaving a connection may spend finishing a partly written frame
// and writing OP_DESTROY_PIPELINE: a back end that stopped reading must not
// hold up a stop or a reconnection for longer.
constexpr int kFarewellWriteMs = 250;
// A round trip on a live path to the back end, with room for a busy machine.
constexpr int64_t kAckCheckAfterHeartbeatMs = 25;

using namespace LinguisticsProtocol;
using Lease = ProxyBufferPool::Lease;

std::span<const uint8_t> bytesOf(const ProxyBufferPool::Buffer& buffer)
{
    return std::span<const uint8_t>(buffer.data(), buffer.length());
}

Lease newFrame()
{
    return ProxyBufferPool::instance().lease();
}

Lease newReceiveBuffer()
{
    Lease rx = newFrame();
    if (rx->capacity() < kReceiveBufferBytes) {
        rx->reserve(kReceiveBufferBytes);
    }
    return rx;
}
} // namespace

LinguisticsProxyClient::LinguisticsProxyClient(std::string host, int port, std::string pipelineDescription,
                                               PcmConsumer pcmConsumer, uint64_t pcmConsumerContext,
                                               JsonConsumer jsonConsumer, uint64_t jsonConsumerContext)
    : LinguisticsProxyClient(std::move(host), port, std::move(pipelineDescription), pcmConsumer, pcmConsumerContext,
                             jsonConsumer, jsonConsumerContext, Settings())
{
}

LinguisticsProxyClient::LinguisticsProxyClient(std::string host, int port, std::string pipelineDescription,
                                               PcmConsumer pcmConsumer, uint64_t pcmConsumerContext,
                                               JsonConsumer jsonConsumer, uint64_t jsonConsumerContext,
                                               const Settings& settings)
    : _host(std::move(host)),
      _port(port),
      _pipelineDescription(std::move(pipelineDescription)),
      _pipelineId(derivePipelineId(_pipelineDescription)),
      _settings(settings),
      _pcmConsumer(pcmConsumer),
      _pcmConsumerContext(pcmConsumerContext),
      _jsonConsumer(jsonConsumer),
      _jsonConsumerContext(jsonConsumerContext),
      _kept(_settings.kept, _settings.pcmBacklogBytes)
{
    const auto targets = KeptSpeech::targetsOf(_pipelineDescription);
    _kept.setTargets(targets ? std::span<const KeptSpeech::Target>(*targets) : std::span<const KeptSpeech::Target>(),
                     targets.has_value());
    _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    _keptGivenUpLog.setInterval(_settings.sendFailureLogIntervalMs);
    _sendFailureLog.setInterval(_settings.sendFailureLogIntervalMs);
    _markFailureLog.setInterval(_settings.sendFailureLogIntervalMs);
    _resolveFailureLog.setInterval(_settings.sendFailureLogIntervalMs);
    _replyDropLog.setInterval(_settings.sendFailureLogIntervalMs);
    LOGD(kTag, "[lpc=%p] created with '%s'", static_cast<void*>(this), _pipelineDescription.c_str());
}

LinguisticsProxyClient::~LinguisticsProxyClient()
{
    stop();
    if (_wakeFd >= 0) {
        ::close(_wakeFd);
    }
    LOGD(kTag, "[lpc=%p] destroyed", static_cast<void*>(this));
}

// ---- Lifecycle ------------------------------------------------------------------

void LinguisticsProxyClient::start()
{
    if (_running.load()) {
        return;
    }
    if (_port < 1 || _port > 65535) {
        // A port outside 16 bits would otherwise wrap to some other service's.
        LOGE(kTag, "[lpc=%p] port %d is not a TCP port; not started", static_cast<void*>(this), _port);
        return;
    }
    if (_pipelineDescription.size() > kMaxPayloadBytes) {
        // Cutting JSON would send the back end a broken description on every
        // connection; refusing once is clearer.
        LOGE(kTag, "[lpc=%p] pipeline description of %zu bytes does not fit one frame; not started",
             static_cast<void*>(this), _pipelineDescription.size());
        return;
    }
    _queue.setName("liPrxClQ");
    if (!_queue.start(0)) {
        // A reader without the queue would connect and read frames that
        // nothing hands on: the client stays stopped and startable instead.
        LOGE(kTag, "[lpc=%p] no queue thread; not started", static_cast<void*>(this));
        return;
    }
    _running.store(true);
    if (!startThread(_readerThread, "liPrxClRdrTh", [this] { mainThread(); })) {
        _running.store(false);
        _queue.stop();
        LOGE(kTag, "[lpc=%p] no reader thread; not started", static_cast<void*>(this));
    }
}

void LinguisticsProxyClient::stop()
{
    if (!_running.load() && !_readerThread.joinable()) {
        return;
    }
    _running.store(false);
    {
        // Under the pause lock, so a reader about to pause cannot miss it.
        std::lock_guard<std::mutex> hold(_pauseLock);
        _pauseSignal.notify_all();
    }
    wakeReader();
    _queue.stop();
    if (_readerThread.joinable()) {
        _readerThread.join();
    }
    clearReplies();
}

void LinguisticsProxyClient::pause()
{
    std::unique_lock<std::mutex> hold(_pauseLock);
    _pauseSignal.wait_for(hold, std::chrono::milliseconds(_settings.pauseMs), [this] { return !_running.load(); });
}

void LinguisticsProxyClient::wakeReader()
{
    if (_wakeFd >= 0) {
        const uint64_t one = 1;
        // Non-blocking; a full counter already means "wake up".
        [[maybe_unused]] ssize_t ignored = ::write(_wakeFd, &one, sizeof(one));
    }
}

void LinguisticsProxyClient::drainWake()
{
    if (_wakeFd >= 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(_wakeFd, &count, sizeof(count));
    }
}

// ---- Reader thread: connecting ----------------------------------------------------

void LinguisticsProxyClient::mainThread()
{
    PlatformSetThreadName("liPrxClRdrTh");
    void* self = static_cast<void*>(this);
    while (_running.load()) {
        std::string address;
        if (!ipAddressOfHost(address)) {
            if (!_running.load()) {
                break;
            }
            // A host name that does not resolve usually stays so: one line,
            // then a count at most once a minute, not two lines a second.
            uint64_t suppressed = 0;
            if (_resolveFailureLog.failure(Utils::steadyNowMs(), suppressed)) {
                if (suppressed == 0) {
                    LOGE(kTag, "[lpc=%p] ipAddressOfHost('%s') failed ... pausing", self, _host.c_str());
                } else {
                    LOGE(kTag, "[lpc=%p] ipAddressOfHost('%s') failed ... pausing (%llu more since the last report)",
                         self, _host.c_str(), static_cast<unsigned long long>(suppressed));
                }
            }
            pause();
            continue;
        }
        if (const uint64_t unreported = _resolveFailureLog.success(); unreported != 0) {
            LOGI(kTag, "[lpc=%p] '%s' resolves again after %llu more failures", self, _host.c_str(),
                 static_cast<unsigned long long>(unreported));
        }
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            LOGE(kTag, "[lpc=%p] socket('%s') failed ... pausing", self, _host.c_str());
            pause();
            continue;
        }
        _socket.descriptor = descriptor;
        if (!connectSocket(address)) {
            _socket.closeAndReset();
            if (!_running.load()) {
                break;
            }
            LOGD(kTag, "[lpc=%p] connect('%s':%d) failed ... pausing", self, _host.c_str(), _port);
            pause();
            continue;
        }
        LOGD(kTag, "[lpc=%p] connected to '%s':%d", self, _host.c_str(), _port);
        if (!sendCreatePipeline()) {
            LOGE(kTag, "[lpc=%p] sendCreatePipeline failed ... pausing", self);
            pause();
            _socket.closeAndReset();
            continue;
        }
        const bool pauseFirst = runConnection();
        endReplyStream();
        {
            // Nothing more is let in for a connection that is being left.
            std::lock_guard<std::mutex> hold(_sendLock);
            _accepting = false;
            keepQueuedForNextConnection();
        }
        if (pauseFirst) {
            pause();
        }
        leaveConnection(!_running.load());
    }
    // Stopped between connections: what was held for the next one must not
    // reach the back end after a later start.
    dropQueued();
}

bool LinguisticsProxyClient::ipAddressOfHost(std::string& address)
{
    if (Utils::isIpv4Address(_host.c_str())) {
        address = _host;
        return true;
    }
    // The lookup runs on a thread of its own so that a stop is not held up
    // by a name server that does not answer.
    AsyncAddressResolver* job = AsyncAddressResolver::create(_host, {AF_INET});
    bool found = false;
    if (job->start()) {
        const int64_t deadline = Utils::steadyNowMs() + _settings.resolveTimeoutMs;
        std::vector<sockaddr_storage> results;
        while (_running.load()) {
            const AsyncAddressResolver::State state = job->snapshot(&results);
            if (state == AsyncAddressResolver::State::resolved && !results.empty()) {
                char text[INET_ADDRSTRLEN] = {};
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(&results.front());
                found = ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) != nullptr;
                address = text;
                break;
            }
            if (state == AsyncAddressResolver::State::failed || Utils::steadyNowMs() >= deadline) {
                break;
            }
            std::unique_lock<std::mutex> hold(_pauseLock);
            _pauseSignal.wait_for(hold, std::chrono::milliseconds(_settings.waitSliceMs),
                                  [this] { return !_running.load(); });
        }
    }
    job->release();
    return found;
}

bool LinguisticsProxyClient::connectSocket(const std::string& address)
{
    const int descriptor = _socket.descriptor;
    const int on = 1;
    // Heartbeats and burst marks are tiny: Nagle would hold them back.
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (_settings.socketUnsentLimitBytes > 0) {
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &_settings.socketUnsentLimitBytes,
                     sizeof(_settings.socketUnsentLimitBytes));
    }

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(_port));
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
        return false;
    }
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) {
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;
    }
    // Waited for in slices so that stop is noticed, bounded so that a silent
    // address cannot hold the reader for the system's minutes-long timeout.
    const int64_t deadline = Utils::steadyNowMs() + _settings.connectTimeoutMs;
    while (_running.load()) {
        const int64_t left = deadline - Utils::steadyNowMs();
        if (left <= 0) {
            return false;
        }
        pollfd fds[2] = {{descriptor, POLLOUT, 0}, {_wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, _wakeFd >= 0 ? 2 : 1, static_cast<int>(left < 100 ? left : 100));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            drainWake();
        }
        if (ready > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                return false;
            }
            return error == 0;
        }
    }
    return false;
}

bool LinguisticsProxyClient::sendCreatePipeline()
{
    LOGD(kTag, "[lpc=%p] sendCreatePipeline: %s", static_cast<void*>(this), _pipelineDescription.c_str());
    Lease frame = newFrame();
    appendFrame(*frame.get(), OP_CREATE_PIPELINE,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(_pipelineDescription.data()),
                                         _pipelineDescription.size()));
    // The socket's buffer is empty: this is one write in practice.  Nothing
    // else may go out before it, so callers are let in only afterwards.
    if (!writeAllWithin(frame->data(), frame->length(), _settings.writeStallLimitMs)) {
        LOGE(kTag, "[lpc=%p] sendCreatePipeline TCP send failure", static_cast<void*>(this));
        return false;
    }
    size_t kept = 0;
    size_t unanswered = 0;
    KeptChange change;
    {
        std::lock_guard<std::mutex> hold(_sendLock);
        _accepting = true;
        _frontWritten = 0;
        _heartbeatQueued = false;
        _holdingLogged = false;
        _stats.pipelinesCreated += 1;
        // The bursts the lost connection handed on, less those the back end
        // was away too long for.
        std::vector<KeptSpeech::Burst> handedOn = _kept.connectionOpened(answerNowMs());
        kept = _sendQueue.size();
        // Before callers are let in: a burst that was open when the last
        // connection went (the back end of a new connection ignores speech
        // outside a burst, so the rest of the talk spurt would never be
        // translated), or one that ended or began again while the back end
        // was away, behind the speech held meanwhile.
        reconcileBurst();
        // Ahead of all that: the bursts the lost back end took whole and
        // may not have finished answering, older than anything still queued.
        unanswered = resendKeptBursts(handedOn);
        change = syncKeptCounters();
    }
    logKeptChange(change);
    if (unanswered > 0) {
        LOGI(kTag, "[lpc=%p] %zu bursts the lost connection may have left unanswered go again first",
             static_cast<void*>(this), unanswered);
    }
    if (kept > 0) {
        LOGI(kTag, "[lpc=%p] %zu frames kept while the back end was away go out first", static_cast<void*>(this), kept);
    }
    return true;
}

LinguisticsProxyClient::OutFrame LinguisticsProxyClient::ownMark(uint16_t op)
{
    Lease mark = newFrame();
    appendFrame(*mark.get(), op, {});
    _stats.queuedFrames += 1;
    return OutFrame{std::move(mark), op, 0};
}

void LinguisticsProxyClient::queueOwnMark(uint16_t op)
{
    _sendQueue.push_back(ownMark(op));
    _queuedOpen = op == OP_START_OF_BURST;
    _queuedSerial = _burstSerial;
}

void LinguisticsProxyClient::reconcileBurst()
{
    if (_queuedOpen && (!_burstOpen || _queuedSerial != _burstSerial)) {
        queueOwnMark(OP_END_OF_BURST);
    }
    if (!_queuedOpen && _burstOpen) {
        queueOwnMark(OP_START_OF_BURST);
    }
}

int64_t LinguisticsProxyClient::answerNowMs() const
{
    return _settings.answerClockMs != nullptr ? _settings.answerClockMs() : Utils::steadyNowMs();
}

bool LinguisticsProxyClient::noteWritten(const OutFrame& out)
{
    const int64_t nowMs = answerNowMs();
    switch (out.op) {
    case OP_START_OF_BURST:
        // A start inside an open burst (the next talker keyed up in the
        // closing hold) begins a new burst at the back end, and is kept so.
        _kept.burstStarted(nowMs);
        return false;
    case OP_END_OF_BURST:
        _kept.burstEnded(nowMs, out.firstEndedAtMs);
        return false;
    case OP_TEXT:
        _kept.textWritten(nowMs);
        return false;
    case OP_PCM:
        if (!_kept.burstOpen()) {
            return false;
        }
        // The speech is the frame's tail, after the header and the id.
        _kept.speechWritten(
            std::span<const uint8_t>(out.data() + out.length() - out.pcmBytes, out.pcmBytes), nowMs,
            out.held, out.resend);
        return true;
    default:
        return false;
    }
}

LinguisticsProxyClient::KeptChange LinguisticsProxyClient::syncKeptCounters()
{
    const KeptSpeech::Counters now = _kept.counters();
    KeptChange change;
    change.burstsGivenUp = now.burstsGivenUp - _keptSeen.burstsGivenUp;
    change.bytesGivenUp = now.bytesGivenUp - _keptSeen.bytesGivenUp;
    change.burstsOverBound = now.burstsOverBound - _keptSeen.burstsOverBound;
    change.bytesOverBound = now.bytesOverBound - _keptSeen.bytesOverBound;
    _keptSeen = now;
    return change;
}

void LinguisticsProxyClient::logKeptChange(const KeptChange& change)
{
    void* self = static_cast<void*>(this);
    if (change.burstsOverBound > 0) {
        // Once per burst: the keeper counts a burst the first time it loses
        // speech to the bound.
        LOGW(kTag,
             "[lpc=%p] speech kept for the next connection passed %zu bytes: the oldest goes (%llu bursts, %llu bytes)",
             self, _settings.kept.keptBytes, static_cast<unsigned long long>(change.burstsOverBound),
             static_cast<unsigned long long>(change.bytesOverBound));
    }
    if (change.burstsGivenUp > 0) {
        uint64_t suppressed = 0;
        if (_keptGivenUpLog.failure(Utils::steadyNowMs(), suppressed)) {
            LOGW(kTag,
                 "[lpc=%p] %llu bursts (%llu bytes of speech) not known to be answered %d ms after their end are "
                 "no longer kept (%llu more since the last report)",
                 self, static_cast<unsigned long long>(change.burstsGivenUp),
                 static_cast<unsigned long long>(change.bytesGivenUp),
                 static_cast<int>(_settings.kept.keepAfterEndMs),
                 static_cast<unsigned long long>(suppressed));
        }
    }
}

void LinguisticsProxyClient::pushFrontKeptSpeech(const KeptSpeech::Burst& burst)
{
    for (auto kept = burst.frames.rbegin(); kept != burst.frames.rend(); ++kept) {
        OutFrame out{Lease(), OP_PCM, kept->bytes.size()};
        const size_t prefix = kHeaderBytes + _pipelineId.size() + 1;
        out.owned.resize(prefix);
        encodeHeader(OP_PCM, 0, static_cast<uint16_t>(prefix - kHeaderBytes + kept->bytes.size()), out.owned.data());
        std::memcpy(out.owned.data() + kHeaderBytes, _pipelineId.data(), _pipelineId.size());
        out.owned.insert(out.owned.end(), kept->bytes.begin(), kept->bytes.end());
        out.resend = true;
        out.held = kept->held;
        _stats.queuedFrames += 1;
        _queuedResendFrames += 1;
        _sendQueue.push_front(std::move(out));
    }
}

size_t LinguisticsProxyClient::resendKeptBursts(const std::vector<KeptSpeech::Burst>& bursts)
{
    // Newest first, each pushed to the front: they leave oldest first.
    for (auto ended = bursts.rbegin(); ended != bursts.rend(); ++ended) {
        OutFrame end = ownMark(OP_END_OF_BURST);
        end.firstEndedAtMs = ended->firstEndedAtMs;
        _sendQueue.push_front(std::move(end));
        pushFrontKeptSpeech(*ended);
        _sendQueue.push_front(ownMark(OP_START_OF_BURST));
    }
    // A whole burst, start to end, changes nothing about the burst the queue
    // ends in: what reconcileBurst settled stands.
    return bursts.size();
}

void LinguisticsProxyClient::keepQueuedForNextConnection()
{
    _heartbeatQueued = false;
    if (_frontWritten > 0 && !_sendQueue.empty()) {
        // The back end has its beginning: it cannot go again whole.
        _partialWritten = _frontWritten;
        _partial = std::move(_sendQueue.front());
        _sendQueue.pop_front();
        if (_partial.resend) {
            _queuedResendFrames -= 1;
        }
        // It is finished on the old connection only to keep that stream
        // framed for the destroy, and a back end being left answers nothing:
        // for what is kept it counts as written.  An end so sends its burst
        // again whole, and speech goes again with its burst.
        _partialKept = noteWritten(_partial);
    }
    _frontWritten = 0;
    // Heartbeats belong to the connection they were made for, and speech
    // outside a burst is of no use to any back end.
    const bool wireOpen = _kept.burstOpen();
    bool open = wireOpen;
    for (auto at = _sendQueue.begin(); at != _sendQueue.end();) {
        if (at->op == OP_START_OF_BURST || at->op == OP_END_OF_BURST) {
            open = at->op == OP_START_OF_BURST;
        }
        if (at->op == OP_HEARTBEAT || (at->op == OP_PCM && !open)) {
            _stats.queuedFrames -= 1;
            _stats.queuedPcmBytes -= waitingBytes(*at);
            if (at->op == OP_PCM && at->resend) {
                _queuedResendFrames -= 1;
            } else if (at->op == OP_PCM) {
                _stats.pcmFramesDropped += 1;
                _stats.pcmBytesDropped += at->pcmBytes;
            }
            at = _sendQueue.erase(at);
        } else {
            ++at;
        }
    }
    // Everything the lost back end may not have finished answering: the
    // ended bursts wait in the kept speech for the next pipeline (which may
    // come too late for some of them), the open one goes back into the queue
    // now, since what the caller says next belongs behind it.
    const std::optional<KeptSpeech::Burst> openBurst = _kept.connectionLost();
    // A new pipeline starts with no burst: frames that went on one the back
    // end had begun need its start again, behind the speech the lost back
    // end took of it; an end first closes a burst the new pipeline never
    // had, unless that speech goes again in front of it.
    if (wireOpen && openBurst) {
        const bool wasEmpty = _sendQueue.empty();
        pushFrontKeptSpeech(*openBurst);
        _sendQueue.push_front(ownMark(OP_START_OF_BURST));
        if (wasEmpty) {
            // The start put in front is now the last mark queued: it opens
            // the burst that opened on the old connection.
            _queuedOpen = true;
        }
    } else if (wireOpen && !_sendQueue.empty()) {
        const uint16_t first = _sendQueue.front().op;
        if (first == OP_END_OF_BURST) {
            _sendQueue.pop_front();
            _stats.queuedFrames -= 1;
        } else if (first != OP_START_OF_BURST) {
            _sendQueue.push_front(ownMark(OP_START_OF_BURST));
        }
    }
    if (_sendQueue.empty()) {
        _queuedOpen = false;
    }
}

// ---- Reader thread: the connected loop ----------------------------------------------

bool LinguisticsProxyClient::runConnection()
{
    void* self = static_cast<void*>(this);
    const int descriptor = _socket.descriptor;
    Lease rx = newReceiveBuffer();
    int64_t frameStartedMs = 0;
    int64_t lastHeartbeatMs = 0;
    int64_t unackedSinceMs = 0;
    // A look at the acknowledgements shortly after each heartbeat went out:
    // a back end that sends nothing back (no heartbeat echo) would otherwise
    // be shown alive only as of the heartbeat before, a second late.
    int64_t ackCheckDueMs = 0;

    while (_running.load()) {
        bool outputWaiting;
        // Sleeps until the socket or the wake-up descriptor (new output, a
        // stop) has something, or the next thing this loop does on time is
        // due: an idle connection costs a wake-up per heartbeat, not one per
        // slice.  Without a wake-up descriptor it falls back to the slice.
        int64_t dueMs = lastHeartbeatMs + _settings.heartbeatIntervalMs;
        {
            std::lock_guard<std::mutex> hold(_sendLock);
            outputWaiting = !_sendQueue.empty();
            if (_heartbeatQueued) {
                dueMs = std::min(dueMs, _heartbeatQueuedAtMs + _settings.writeStallLimitMs);
            }
        }
        if (frameStartedMs != 0) {
            dueMs = std::min(dueMs, frameStartedMs + _settings.frameReadTimeoutMs);
        }
        if (unackedSinceMs != 0) {
            dueMs = std::min(dueMs, unackedSinceMs + _settings.deadPathLimitMs);
        }
        if (ackCheckDueMs != 0) {
            dueMs = std::min(dueMs, ackCheckDueMs);
        }
        const int64_t untilDue = std::clamp<int64_t>(dueMs - Utils::steadyNowMs(), 0, _settings.heartbeatIntervalMs);
        const int waitMs = _wakeFd >= 0 ? static_cast<int>(untilDue) : _settings.waitSliceMs;
        pollfd fds[2] = {{descriptor, static_cast<short>(POLLIN | POLLPRI | (outputWaiting ? POLLOUT : 0)), 0},
                         {_wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, _wakeFd >= 0 ? 2 : 1, waitMs);
        if (!_running.load()) {
            return false;
        }
        {
            std::lock_guard<std::mutex> hold(_sendLock);
            _stats.readerWakeUps += 1;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOGE(kTag, "[lpc=%p] select() failure ... pausing", self);
            return false;
        }
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            drainWake();
        }
        if (ackCheckDueMs != 0 && Utils::steadyNowMs() >= ackCheckDueMs) {
            ackCheckDueMs = 0;
        }
        if (!watchAcknowledgements(unackedSinceMs)) {
            LOGE(kTag, "[lpc=%p] nothing written was acknowledged for %lld ms: the path to the back end is dead", self,
                 static_cast<long long>(Utils::steadyNowMs() - unackedSinceMs));
            logSendFailure(OP_HEARTBEAT);
            return false;
        }
        if ((fds[0].revents & POLLPRI) != 0) {
            LOGE(kTag, "[lpc=%p] socket exception ... pausing", self);
            return false;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!readSocketMessage(rx, frameStartedMs)) {
                LOGD(kTag, "[lpc=%p] readSocketMessage failed ... pausing", self);
                return true;
            }
        }

        int64_t now = Utils::steadyNowMs();
        if (now - lastHeartbeatMs > _settings.heartbeatIntervalMs - 1) {
            sendHeartbeat();
            lastHeartbeatMs = now;
            ackCheckDueMs = now + kAckCheckAfterHeartbeatMs;
        }

        uint16_t failedOp = 0;
        if (!writeQueued(failedOp)) {
            logSendFailure(failedOp);
            return false;
        }

        now = Utils::steadyNowMs();
        int64_t heartbeatWaitingMs = 0;
        KeptChange change;
        {
            std::lock_guard<std::mutex> hold(_sendLock);
            if (_heartbeatQueued) {
                heartbeatWaitingMs = now - _heartbeatQueuedAtMs;
            }
            _kept.advance(answerNowMs());
            change = syncKeptCounters();
        }
        logKeptChange(change);
        if (heartbeatWaitingMs >= _settings.writeStallLimitMs) {
            // The back end has not taken even the queue ahead of one heartbeat
            // for this long: it stopped reading, or reads a trickle that
            // never catches up.  Judged by the heartbeat rather than by the
            // last byte written, because a stalled peer may still accept a few
            // bytes now and then.
            LOGE(kTag, "[lpc=%p] heartbeat not written within %lld ms: the back end is not reading", self,
                 static_cast<long long>(heartbeatWaitingMs));
            logSendFailure(OP_HEARTBEAT);
            return false;
        }
        if (frameStartedMs != 0 && now - frameStartedMs >= _settings.frameReadTimeoutMs) {
            // The back end stopped part-way through a frame and the stream
            // cannot be framed again without the rest.
            LOGD(kTag, "[lpc=%p] readSocketMessage failed ... pausing", self);
            return true;
        }
    }
    return false;
}

bool LinguisticsProxyClient::watchAcknowledgements(int64_t& unackedSinceMs)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(_socket.descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof(info.tcpi_last_ack_recv)) {
        return true;  // nothing known: judged as without the watch
    }
    const int64_t now = Utils::steadyNowMs();
    const int64_t ackAtMs = now - static_cast<int64_t>(info.tcpi_last_ack_recv);
    {
        // The peer's TCP answered then: the path to the back end worked.
        // (Its process may still have stopped: that its heartbeats tell.)
        std::lock_guard<std::mutex> hold(_sendLock);
        _kept.pathAcknowledged(answerNowMs() - static_cast<int64_t>(info.tcpi_last_ack_recv));
    }
    // Bytes sent and not acknowledged, with no acknowledgement since they
    // were first seen waiting: a path that died silently (no FIN, no RST, no
    // ICMP), which TCP itself gives up on only after many minutes.  A back
    // end that stops reading is not that: its TCP still acknowledges what it
    // took and answers the probes of its closed window, and the bytes it did
    // not take wait unsent.  The heartbeat written every second keeps bytes
    // going out, so a dead path is seen within the limit even when idle.
    if (info.tcpi_unacked == 0) {
        unackedSinceMs = 0;
    } else if (unackedSinceMs == 0 || ackAtMs > unackedSinceMs) {
        unackedSinceMs = now;
    }
    return unackedSinceMs == 0 || now - unackedSinceMs < _settings.deadPathLimitMs;
}

bool LinguisticsProxyClient::readSocketMessage(Lease& rx, int64_t& frameStartedMs)
{
    const int descriptor = _socket.descriptor;
    size_t budget = kReadBudgetBytes;
    while (budget > 0) {
        const FrameProgress before = examineFrame(bytesOf(*rx.get()));
        // Exactly what the frame still lacks: a read never takes bytes of the
        // next frame, so a frame is complete exactly when its buffer is full.
        const ssize_t n = ::recv(descriptor, rx->data() + rx->length(), before.wanted, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (n <= 0) {
            // Closed or failed with part of a header read.
            if (rx->length() > 0 && rx->length() < kHeaderBytes) {
                std::fputs("insufficient header data\n", stdout);
                std::fflush(stdout);
            }
            return false;
        }
        if (rx->length() == 0) {
            frameStartedMs = Utils::steadyNowMs();
        }
        rx->setLength(rx->length() + static_cast<uint64_t>(n));
        budget -= static_cast<size_t>(n) < budget ? static_cast<size_t>(n) : budget;

        const FrameProgress after = examineFrame(bytesOf(*rx.get()));
        if (after.status == FrameStatus::badVersion) {
            std::fprintf(stdout, "invalid header version %u\n", static_cast<unsigned>(after.header.version));
            std::fflush(stdout);
            return false;
        }
        if (after.status == FrameStatus::complete) {
            // Translated speech or text for a target, something after the
            // language id: what tells when the target has finished answering
            // a burst.
            bool answer = false;
            if (after.header.op == OP_CONSUME_TARGET_PCM || after.header.op == OP_CONSUME_TARGET_JSON) {
                const uint8_t* payload = rx->data() + kHeaderBytes;
                const void* nul = std::memchr(payload, 0, after.header.payloadLength);
                answer = nul != nullptr &&
                         static_cast<const uint8_t*>(nul) + 1 < payload + after.header.payloadLength;
            }
            {
                std::lock_guard<std::mutex> hold(_sendLock);
                _stats.framesReceived += 1;
                // Any whole frame shows the back end alive; its heartbeats
                // show that it sends them, so that their silence counts.
                _kept.heardFromBackEnd(answerNowMs(), after.header.op == OP_HEARTBEAT);
                if (answer && after.header.op == OP_CONSUME_TARGET_PCM) {
                    const uint8_t* payload = rx->data() + kHeaderBytes;
                    const auto* nul = static_cast<const uint8_t*>(std::memchr(payload, 0, after.header.payloadLength));
                    const std::span<const uint8_t> pcm(nul + 1, payload + after.header.payloadLength);
                    _kept.speechAnswered(after.header.targetIndex, answerNowMs(), KeptSpeech::isSilence(pcm));
                } else if (answer) {
                    _kept.textAnswered(after.header.targetIndex, answerNowMs());
                }
            }
            frameStartedMs = 0;
            queueReply(rx);
        }
    }
    return true;
}

void LinguisticsProxyClient::sendHeartbeat()
{
    std::lock_guard<std::mutex> hold(_sendLock);
    if (_heartbeatQueued || !_accepting) {
        // One waiting heartbeat is enough: a back end that is not reading is
        // caught by the stall limit, not by a pile of heartbeats.
        return;
    }
    Lease frame = newFrame();
    appendFrame(*frame.get(), OP_HEARTBEAT, {});
    OutFrame out{std::move(frame), OP_HEARTBEAT, 0};
    // Between frames, never inside one: behind a partly written front frame.
    auto at = _sendQueue.begin();
    if (_frontWritten > 0 && at != _sendQueue.end()) {
        ++at;
    }
    _sendQueue.insert(at, std::move(out));
    _stats.queuedFrames += 1;
    _heartbeatQueued = true;
    _heartbeatQueuedAtMs = Utils::steadyNowMs();
}

void LinguisticsProxyClient::countWritten(const OutFrame& out)
{
    _stats.framesSent += 1;
    _stats.bytesSent += out.length();
    if (out.op == OP_PCM && out.resend) {
        _stats.pcmFramesResent += 1;
        _stats.pcmBytesResent += out.pcmBytes;
    } else if (out.op == OP_PCM) {
        _stats.pcmFramesSent += 1;
        _stats.pcmBytesSent += out.pcmBytes;
    }
}

bool LinguisticsProxyClient::writeQueued(uint16_t& failedOp)
{
    const int descriptor = _socket.descriptor;
    for (;;) {
        iovec parts[kMaxFramesPerWrite];
        int count = 0;
        {
            std::lock_guard<std::mutex> hold(_sendLock);
            for (const OutFrame& out : _sendQueue) {
                if (count == kMaxFramesPerWrite) {
                    break;
                }
                const size_t skip = count == 0 ? _frontWritten : 0;
                parts[count].iov_base = const_cast<uint8_t*>(out.data()) + skip;
                parts[count].iov_len = out.length() - skip;
                ++count;
            }
            if (count == 0) {
                return true;
            }
            failedOp = _sendQueue.front().op;
        }
        // The kernel adds small writes to its last unsent segment without
        // asking the unsent limit: held to it here, a back end that stopped
        // reading keeps the next heartbeat waiting, and the stall is seen.
        // Asked only with something to write: an idle wake-up makes no call.
        int unsent = 0;
        if (_settings.socketUnsentLimitBytes > 0 && ::ioctl(descriptor, SIOCOUTQNSD, &unsent) == 0 &&
            unsent >= _settings.socketUnsentLimitBytes) {
            return true;
        }
        // The buffers stay put while the lock is released: callers only
        // append, and only this thread removes or inserts.
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t written = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }

        Lease done[kMaxFramesPerWrite];
        std::vector<uint8_t> doneOwned[kMaxFramesPerWrite];
        int doneCount = 0;
        KeptChange change;
        size_t left = static_cast<size_t>(written);
        size_t offered = 0;
        {
            std::lock_guard<std::mutex> hold(_sendLock);
            while (left > 0 && !_sendQueue.empty()) {
                OutFrame& front = _sendQueue.front();
                const size_t rest = front.length() - _frontWritten;
                if (left < rest) {
                    _frontWritten += left;
                    left = 0;
                    break;
                }
                left -= rest;
                _frontWritten = 0;
                countWritten(front);
                _stats.queuedFrames -= 1;
                if (front.op == OP_PCM) {
                    _stats.queuedPcmBytes -= waitingBytes(front);
                } else if (front.op == OP_HEARTBEAT) {
                    _heartbeatQueued = false;
                }
                if (front.resend) {
                    _queuedResendFrames -= 1;
                }
                noteWritten(front);
                doneOwned[doneCount] = std::move(front.owned);
                done[doneCount++] = std::move(front.frame);
                _sendQueue.pop_front();
            }
            for (int i = 0; i < count; ++i) {
                offered += parts[i].iov_len;
            }
            change = syncKeptCounters();
        }
        logKeptChange(change);
        // What was written returns to the pool, or is freed, here, outside
        // the send lock.
        for (int i = 0; i < doneCount; ++i) {
            done[i].reset();
            doneOwned[i] = {};
        }
        if (static_cast<size_t>(written) < offered) {
            return true;  // the socket is full: wait for it to drain
        }
    }
}

bool LinguisticsProxyClient::writeAllWithin(const uint8_t* data, size_t length, int limitMs)
{
    const int descriptor = _socket.descriptor;
    const int64_t deadline = Utils::steadyNowMs() + limitMs;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(descriptor, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        const int64_t left = deadline - Utils::steadyNowMs();
        if (left <= 0) {
            return false;
        }
        pollfd fd = {descriptor, POLLOUT, 0};
        if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void LinguisticsProxyClient::logSendFailure(uint16_t op)
{
    void* self = static_cast<void*>(this);
    switch (op) {
    case OP_PCM:
        LOGE(kTag, "[lpc=%p] _internal_sendPcm TCP send failure", self);
        break;
    case OP_HEARTBEAT:
        LOGE(kTag, "[lpc=%p] sendHeartbeat TCP send failure", self);
        LOGE(kTag, "[lpc=%p] sendHeartbeat failed ... pausing", self);
        break;
    // A mark the connection did not take stays queued for the next one
    // (keepQueuedForNextConnection): nothing is lost, so no error.
    case OP_START_OF_BURST:
        LOGW(kTag, "[lpc=%p] sendStartOfBurstNotification TCP send failure", self);
        break;
    case OP_END_OF_BURST:
        LOGW(kTag, "[lpc=%p] sendEndOfBurstNotification TCP send failure", self);
        break;
    case OP_TEXT:
        LOGE(kTag, "[lpc=%p] sendText TCP send failure", self);
        break;
    default:
        break;
    }
}

void LinguisticsProxyClient::leaveConnection(bool stopping)
{
    void* self = static_cast<void*>(this);
    OutFrame partial;
    size_t partialWritten = 0;
    bool partialKept = false;
    {
        // The reader set the queue aside for the next connection as this one
        // stopped accepting frames; only a frame it had begun is left here.
        std::lock_guard<std::mutex> hold(_sendLock);
        partial = std::move(_partial);
        partialWritten = _partialWritten;
        partialKept = _partialKept;
        _partialWritten = 0;
        _partialKept = false;
    }
    if (stopping) {
        dropQueued();
    }

    // A frame cut short would swallow the destroy frame into its payload:
    // finish it first, or skip the destroy when the back end takes nothing.
    bool framed = true;
    if (partial.length() > 0) {
        framed = writeAllWithin(partial.data() + partialWritten, partial.length() - partialWritten,
                                kFarewellWriteMs);
        std::lock_guard<std::mutex> hold(_sendLock);
        _stats.queuedFrames -= 1;
        _stats.queuedPcmBytes -= waitingBytes(partial);
        if (framed) {
            countWritten(partial);
        } else if (partial.op == OP_PCM) {
            // Speech going again was counted once, when it was first sent.
            // Speech the kept speech took goes again, unless the stop just
            // dropped it: its first sending counts as sent, cut short, as
            // for any frame a lost back end took; dropped it is only when
            // it goes nowhere.
            const bool goesAgain = partialKept && !stopping;
            if (!partial.resend && goesAgain) {
                _stats.pcmFramesSent += 1;
                _stats.pcmBytesSent += partial.pcmBytes;
            } else if (!partial.resend) {
                _stats.pcmFramesDropped += 1;
                _stats.pcmBytesDropped += partial.pcmBytes;
            }
        } else if (partial.op != OP_HEARTBEAT) {
            _stats.framesLost += 1;
        }
    }
    partial.frame.reset();
    partial.owned = {};
    if (framed) {
        sendDestroyPipeline();
    } else {
        LOGD(kTag, "[lpc=%p] sendDestroyPipeline", self);
        LOGE(kTag, "[lpc=%p] sendDestroyPipeline TCP send failure", self);
    }
    _socket.closeAndReset();
}

void LinguisticsProxyClient::dropQueued()
{
    std::deque<OutFrame> dropped;
    {
        std::lock_guard<std::mutex> hold(_sendLock);
        dropped.swap(_sendQueue);
        // Sent once already: nothing to count.
        _kept.clear();
        _queuedResendFrames = 0;
        _frontWritten = 0;
        _heartbeatQueued = false;
        _queuedOpen = false;
        for (const OutFrame& out : dropped) {
            _stats.queuedFrames -= 1;
            _stats.queuedPcmBytes -= waitingBytes(out);
            if (out.op == OP_PCM && out.resend) {
                continue;  // counted once already, when it was first sent
            }
            if (out.op == OP_PCM) {
                _stats.pcmFramesDropped += 1;
                _stats.pcmBytesDropped += out.pcmBytes;
            } else if (out.op != OP_HEARTBEAT) {
                _stats.framesLost += 1;
            }
        }
    }
    if (!dropped.empty()) {
        LOGD(kTag, "[lpc=%p] %zu queued frames dropped on stop", static_cast<void*>(this), dropped.size());
    }
}

bool LinguisticsProxyClient::sendDestroyPipeline()
{
    LOGD(kTag, "[lpc=%p] sendDestroyPipeline", static_cast<void*>(this));
    Lease frame = newFrame();
    appendFrame(*frame.get(), OP_DESTROY_PIPELINE,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(_pipelineId.data()), _pipelineId.size()));
    if (!writeAllWithin(frame->data(), frame->length(), kFarewellWriteMs)) {
        LOGE(kTag, "[lpc=%p] sendDestroyPipeline TCP send failure", static_cast<void*>(this));
        return false;
    }
    return true;
}

// ---- Caller's thread ----------------------------------------------------------------

bool LinguisticsProxyClient::sendPcm(const uint8_t* bytes, size_t count)
{
    if (count == 0 || bytes == nullptr) {
        return true;
    }
    _pcmGather.append(bytes, count);
    if (_pcmGather.length() >= kPcmGatherBytes) {
        _internal_sendPcm(false);
    }
    return true;
}

void LinguisticsProxyClient::_internal_sendPcm(bool endOfBurst)
{
    void* self = static_cast<void*>(this);
    // Whole samples only; an odd last byte waits for its partner.
    const size_t whole = static_cast<size_t>(_pcmGather.length()) & ~size_t{1};
    const size_t chunkLimit = maxPcmBytesPerFrame(_pipelineId.size());
    size_t offset = 0;
    while (offset < whole) {
        const size_t rest = whole - offset;
        const size_t chunk = chunkLimit == 0 ? rest : (rest < chunkLimit ? rest : chunkLimit);
        QueueResult result = QueueResult::notConnected;
        if (chunkLimit != 0) {
            LOGD(kTag, "[lpc=%p] _internal_sendPcm sending %zu bytes", self, kHeaderBytes + _pipelineId.size() + 1 + chunk);
            Lease frame = newFrame();
            appendPrefixedFrame(*frame.get(), OP_PCM, _pipelineId,
                                std::span<const uint8_t>(_pcmGather.data() + offset, chunk));
            result = queueFrame(OP_PCM, std::move(frame), chunk);
        } else {
            LOGE(kTag, "[lpc=%p] pipeline id of %zu bytes leaves no room for PCM", self, _pipelineId.size());
        }
        if (result == QueueResult::notConnected) {
            logCallerSendFailure("_internal_sendPcm", false);
        } else if (result == QueueResult::queued) {
            _sendFailureLog.success();
            endMarkFailureRun();
        }
        offset += chunk;
    }
    _pcmGather.consume(whole);
    if (endOfBurst && _pcmGather.length() > 0) {
        // Half a sample cannot be sent, and must not open the next burst.
        std::lock_guard<std::mutex> hold(_sendLock);
        _stats.pcmBytesDropped += _pcmGather.length();
        _pcmGather.clear();
    }
}

LinguisticsProxyClient::QueueResult LinguisticsProxyClient::queueFrame(uint16_t op, Lease frame, size_t pcmBytes)
{
    void* self = static_cast<void*>(this);
    QueueResult result;
    bool wake = false;
    bool startedDropping = false;
    uint64_t droppedBefore = 0;
    bool stoppedDropping = false;
    bool startedHolding = false;
    {
        std::lock_guard<std::mutex> hold(_sendLock);
        // Speech going again is bounded apart (keptSpeechBytes).
        const size_t frames = _sendQueue.size() - _queuedResendFrames;
        if (!_accepting) {
            result = op == OP_PCM ? holdPcm(std::move(frame), pcmBytes) : QueueResult::notConnected;
        } else if (op == OP_PCM) {
            const bool fits = frames < _settings.maxQueuedFrames &&
                              _stats.queuedPcmBytes + pcmBytes <= _settings.pcmBacklogBytes;
            result = fits ? QueueResult::queued : QueueResult::full;
        } else {
            result = frames < _settings.maxQueuedFrames + _settings.controlReserveFrames ? QueueResult::queued
                                                                                         : QueueResult::full;
        }
        if (result == QueueResult::queued) {
            wake = frames == 0;
            _sendQueue.push_back(OutFrame{std::move(frame), op, pcmBytes});
            _stats.queuedFrames += 1;
            _stats.queuedPcmBytes += pcmBytes;
            if (op == OP_START_OF_BURST || op == OP_END_OF_BURST) {
                _queuedOpen = op == OP_START_OF_BURST;
                _queuedSerial = _burstSerial;
            }
        }
        if (result == QueueResult::held && !_holdingLogged) {
            _holdingLogged = true;
            startedHolding = true;
        }
        if (result == QueueResult::queued || result == QueueResult::held) {
            if (op == OP_PCM && _droppingPcm) {
                _droppingPcm = false;
                stoppedDropping = true;
                droppedBefore = _stats.pcmBytesDropped;
            }
        } else if (op == OP_PCM) {
            _stats.pcmFramesDropped += 1;
            _stats.pcmBytesDropped += pcmBytes;
            if (result == QueueResult::full && !_droppingPcm) {
                _droppingPcm = true;
                startedDropping = true;
            }
        } else {
            _stats.framesRefused += 1;
        }
    }
    // The frame not queued goes back to the pool as `frame` goes out of scope.
    if (wake) {
        wakeReader();
    }
    if (startedHolding) {
        LOGI(kTag, "[lpc=%p] back end away: holding the burst's speech for the next connection", self);
    }
    if (startedDropping) {
        LOGW(kTag, "[lpc=%p] send backlog full: dropping PCM until the back end reads again", self);
    }
    if (stoppedDropping) {
        LOGI(kTag, "[lpc=%p] send backlog has room again (%llu PCM bytes dropped so far)", self,
             static_cast<unsigned long long>(droppedBefore));
    }
    return result;
}

LinguisticsProxyClient::QueueResult LinguisticsProxyClient::holdPcm(Lease frame, size_t pcmBytes)
{
    // Speech outside a burst would be ignored by the back end, and after a
    // stop nothing may be kept for a later start.
    if (!_burstOpen || !_running.load()) {
        return QueueResult::notConnected;
    }
    // The marks it may need are tiny and fit the room kept for control frames.
    if (_sendQueue.size() - _queuedResendFrames >= _settings.maxQueuedFrames ||
        _stats.queuedPcmBytes + pcmBytes > _settings.pcmBacklogBytes) {
        return QueueResult::full;
    }
    if (_queuedOpen && _queuedSerial != _burstSerial) {
        // The burst the queue ends in ended and another began while the back
        // end was away: the two stay apart.
        queueOwnMark(OP_END_OF_BURST);
    }
    if (!_queuedOpen) {
        queueOwnMark(OP_START_OF_BURST);
    }
    OutFrame out{std::move(frame), OP_PCM, pcmBytes};
    out.held = true;
    _sendQueue.push_back(std::move(out));
    _stats.queuedFrames += 1;
    _stats.queuedPcmBytes += pcmBytes;
    return QueueResult::held;
}

bool LinguisticsProxyClient::queueControlFrame(uint16_t op, Lease frame, const char* operation)
{
    const QueueResult result = queueFrame(op, std::move(frame), 0);
    if (result == QueueResult::queued) {
        const uint64_t unreported = _sendFailureLog.success();
        if (unreported > 0) {
            LOGI(kTag, "[lpc=%p] %llu further send failures while the back end was unreachable",
                 static_cast<void*>(this), static_cast<unsigned long long>(unreported));
        }
        endMarkFailureRun();
        return true;
    }
    if (result == QueueResult::full) {
        LOGW(kTag, "[lpc=%p] send queue full", static_cast<void*>(this));
    }
    // A burst mark refused for want of a connection is not lost: the burst
    // stays open or closed as the caller left it, and the next connection
    // starts or ends it accordingly (reconcileBurst).  Only a mark the full
    // queue refused is gone for the back end, which makes it an error.
    const bool kept = result == QueueResult::notConnected && (op == OP_START_OF_BURST || op == OP_END_OF_BURST);
    logCallerSendFailure(operation, kept);
    return false;
}

void LinguisticsProxyClient::logCallerSendFailure(const char* operation, bool kept)
{
    // While the back end is unreachable every tick fails: one line, then a
    // count now and then, rather than several lines a second.  Marks kept
    // for the next connection run apart, so that their warning never hides
    // the error of something lost.
    uint64_t suppressed = 0;
    RateLimitedLog& run = kept ? _markFailureLog : _sendFailureLog;
    if (!run.failure(Utils::steadyNowMs(), suppressed)) {
        return;
    }
    void* self = static_cast<void*>(this);
    const auto more = static_cast<unsigned long long>(suppressed);
    if (kept && suppressed == 0) {
        LOGW(kTag, "[lpc=%p] %s TCP send failure", self, operation);
    } else if (kept) {
        LOGW(kTag, "[lpc=%p] %s TCP send failure (%llu more since the last report)", self, operation, more);
    } else if (suppressed == 0) {
        LOGE(kTag, "[lpc=%p] %s TCP send failure", self, operation);
    } else {
        LOGE(kTag, "[lpc=%p] %s TCP send failure (%llu more since the last report)", self, operation, more);
    }
}

void LinguisticsProxyClient::endMarkFailureRun()
{
    const uint64_t unreported = _markFailureLog.success();
    if (unreported > 0) {
        LOGI(kTag, "[lpc=%p] the back end is reachable again; %llu more burst marks were kept for it meanwhile",
             static_cast<void*>(this), static_cast<unsigned long long>(unreported));
    }
}

bool LinguisticsProxyClient::sendStartOfBurstNotification()
{
    {
        std::lock_guard<std::mutex> hold(_sendLock);
        _burstOpen = true;
        _burstSerial += 1;
    }
    Lease frame = newFrame();
    appendFrame(*frame.get(), OP_START_OF_BURST, {});
    return queueControlFrame(OP_START_OF_BURST, std::move(frame), "sendStartOfBurstNotification");
}

bool LinguisticsProxyClient::sendEndOfBurstNotification()
{
    // The burst's last speech goes first, however little of it there is,
    // and while the burst is still open: with the back end away it is held
    // as the rest of the burst is.
    _internal_sendPcm(true);
    {
        std::lock_guard<std::mutex> hold(_sendLock);
        _burstOpen = false;
    }
    Lease frame = newFrame();
    appendFrame(*frame.get(), OP_END_OF_BURST, {});
    return queueControlFrame(OP_END_OF_BURST, std::move(frame), "sendEndOfBurstNotification");
}

bool LinguisticsProxyClient::sendText(const char* text)
{
    void* self = static_cast<void*>(this);
    LOGD(kTag, "[lpc=%p] sendText: %s", self, text != nullptr ? text : "");
    if (text == nullptr || *text == 0) {
        LOGW(kTag, "[lpc=%p] sendText: no text to send", self);
        return false;
    }
    std::string_view view(text);
    const size_t length = utf8PrefixLength(view, kMaxPayloadBytes);
    if (length < view.size()) {
        // The 16-bit length cannot say more; cutting between characters keeps
        // what is sent valid text.
        LOGW(kTag, "[lpc=%p] sendText: text of %zu bytes cut to %zu to fit one frame", self, view.size(), length);
    }
    Lease frame = newFrame();
    appendFrame(*frame.get(), OP_TEXT, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), length));
    return queueControlFrame(OP_TEXT, std::move(frame), "sendText");
}

LinguisticsProxyClient::Statistics LinguisticsProxyClient::getStatistics()
{
    Statistics out;
    {
        std::lock_guard<std::mutex> hold(_sendLock);
        out = _stats;
        out.kept = _kept.counters();
    }
    std::lock_guard<std::mutex> hold(_replyLock);
    out.repliesDropped = _replyCounters.dropped;
    out.replyPcmBytesDropped = _replyCounters.pcmBytesDropped;
    out.queuedReplies = _replyCounters.queued;
    out.queuedReplyPcmBytes = _replyCounters.queuedPcmBytes;
    out.deliveryTasks = _replyCounters.deliveryTasks;
    return out;
}

bool LinguisticsProxyClient::isConnected()
{
    std::lock_guard<std::mutex> hold(_sendLock);
    return _accepting;
}

// ---- "liPrxClQ": received frames ------------------------------------------------------

void LinguisticsProxyClient::handleFrame(const ProxyBufferPool::Buffer& frame, bool skipFirstPcmByte)
{
    FrameHeader header;
    if (!decodeHeader(bytesOf(frame), header)) {
        return;
    }
    const std::span<const uint8_t> payload(frame.data() + kHeaderBytes, header.payloadLength);
    switch (header.op) {
    case OP_CONSUME_TARGET_JSON:
        handle_OP_CONSUME_TARGET_JSON(header.targetIndex, payload);
        break;
    case OP_CONSUME_TARGET_PCM:
        handle_OP_CONSUME_TARGET_PCM(header.targetIndex, payload, skipFirstPcmByte);
        break;
    default:
        // Control frames wait without their buffer; see queueReply.
        break;
    }
}

void LinguisticsProxyClient::handle_OP_HEARTBEAT()
{
    LOGD(kTag, "[lpc=%p] handle_OP_HEARTBEAT", static_cast<void*>(this));
}

void LinguisticsProxyClient::handle_OP_CONSUME_TARGET_JSON(uint16_t targetIndex, std::span<const uint8_t> payload)
{
    void* self = static_cast<void*>(this);
    PrefixedPayload parts;
    if (!splitPrefixedPayload(payload, parts)) {
        return;
    }
    const std::string json(reinterpret_cast<const char*>(parts.data.data()), parts.data.size());
    LOGD(kTag, "[lpc=%p] handle_OP_CONSUME_TARGET_JSON, len=%zu", self, json.size());
    if (_jsonConsumer == nullptr) {
        LOGE(kTag, "[lpc=%p] no _jsonConsumer!!!", self);
        return;
    }
    if (json.empty()) {
        LOGW(kTag, "[lpc=%p] no json received!!!", self);
        return;
    }
    _jsonConsumer(this, parts.id, targetIndex, json.c_str(), _jsonConsumerContext);
}

void LinguisticsProxyClient::handle_OP_CONSUME_TARGET_PCM(uint16_t targetIndex, std::span<const uint8_t> payload,
                                                          bool skipFirstPcmByte)
{
    void* self = static_cast<void*>(this);
    PrefixedPayload parts;
    if (!splitPrefixedPayload(payload, parts)) {
        return;
    }
    if (_pcmConsumer == nullptr) {
        LOGE(kTag, "[lpc=%p] no _pcmConsumer!!!", self);
        return;
    }
    if (parts.data.size() < kMinDeliveredPcmBytes) {
        LOGW(kTag, "[lpc=%p] no pcm received!!!", self);
        return;
    }
    const size_t skip = skipFirstPcmByte ? 1 : 0;
    _pcmConsumer(this, parts.id, targetIndex, parts.data.data() + skip, parts.data.size() - skip,
                 _pcmConsumerContext);
}

// ---- Replies waiting for "liPrxClQ" ------------------------------------------------------

void LinguisticsProxyClient::queueReply(Lease& rx)
{
    void* self = static_cast<void*>(this);
    FrameHeader header;
    decodeHeader(bytesOf(*rx.get()), header);  // a complete frame: its header is whole
    if (header.op == OP_HEARTBEAT) {
        // Nothing to hand on: a heartbeat is logged here, on the thread that
        // read it, so an idle connection wakes one thread per heartbeat
        // instead of two.
        rx->clear();
        handle_OP_HEARTBEAT();
        return;
    }
    Reply reply;
    reply.op = header.op;
    reply.targetIndex = header.targetIndex;
    const bool carriesReply = header.op == OP_CONSUME_TARGET_PCM || header.op == OP_CONSUME_TARGET_JSON;
    if (carriesReply) {
        if (header.op == OP_CONSUME_TARGET_PCM) {
            PrefixedPayload parts;
            if (splitPrefixedPayload(std::span<const uint8_t>(rx->data() + kHeaderBytes, header.payloadLength),
                                     parts)) {
                reply.pcmBytes = parts.data.size();
                if (reply.pcmBytes % 2 == 1) {
                    auto odd = std::find(_oddStreamTargets.begin(), _oddStreamTargets.end(), reply.targetIndex);
                    if (odd == _oddStreamTargets.end()) {
                        _oddStreamTargets.push_back(reply.targetIndex);
                    } else {
                        _oddStreamTargets.erase(odd);
                    }
                }
            }
        }
        reply.frame = std::move(rx);
        rx = newReceiveBuffer();
    } else {
        // All a control frame says is its op: the buffer is read into again.
        rx->clear();
    }

    bool submit = false;
    bool logDrop = false;
    uint64_t droppedSoFar = 0;
    uint64_t suppressed = 0;
    {
        std::lock_guard<std::mutex> hold(_replyLock);
        if (!carriesReply) {
            // A run of identical control frames waits as one entry, and past
            // the bound a control frame joins the newest one of its kind, so
            // a flood of heartbeats costs a count, not memory.
            auto same = std::find_if(_replies.rbegin(), _replies.rend(),
                                     [&reply](const Reply& waiting) { return !waiting.frame && waiting.op == reply.op; });
            const bool atTail = !_replies.empty() && same == _replies.rbegin();
            const bool full = _replies.size() >= _settings.maxQueuedReplies;
            if (same != _replies.rend() && (atTail || full)) {
                same->repeats += 1;
            } else {
                _replies.push_back(std::move(reply));
                _replyCounters.queued += 1;
            }
        } else {
            _replyCounters.queued += 1;
            _replyCounters.queuedPcmBytes += reply.pcmBytes;
            _queuedDataReplies += 1;
            _replies.push_back(std::move(reply));
            uint64_t dropped = 0;
            while ((_queuedDataReplies > _settings.maxQueuedReplies ||
                    _replyCounters.queuedPcmBytes > _settings.replyBacklogPcmBytes) &&
                   dropOldestReply()) {
                dropped += 1;
            }
            if (dropped > 0) {
                droppedSoFar = _replyCounters.dropped;
                logDrop = _replyDropLog.failure(Utils::steadyNowMs(), suppressed);
            }
        }
        if (!_deliveryQueued) {
            _deliveryQueued = true;
            submit = true;
        }
    }
    if (logDrop) {
        LOGW(kTag, "[lpc=%p] replies are waiting for the consumer beyond their bound: oldest dropped, %llu so far",
             self, static_cast<unsigned long long>(droppedSoFar));
    }
    if (submit) {
        submitDelivery();
    }
}

void LinguisticsProxyClient::endReplyStream()
{
    if (_oddStreamTargets.empty()) {
        return;
    }
    std::lock_guard<std::mutex> hold(_replyLock);
    for (const uint16_t target : _oddStreamTargets) {
        // Replies are handled and dropped oldest first, so the newest one
        // waiting for the target is the last the connection brought: the
        // half sample it ends with is the one the consumer will hold.
        auto last = std::find_if(_replies.rbegin(), _replies.rend(), [target](const Reply& waiting) {
            return waiting.op == OP_CONSUME_TARGET_PCM && waiting.targetIndex == target;
        });
        if (last != _replies.rend()) {
            last->streamEndsOdd = !last->streamEndsOdd;
        } else {
            toggleOwedByte(target);
        }
    }
    _oddStreamTargets.clear();
}

void LinguisticsProxyClient::submitDelivery()
{
    {
        std::lock_guard<std::mutex> hold(_replyLock);
        _replyCounters.deliveryTasks += 1;
    }
    if (!_queue.submit("mainThread", [this] { deliverNextReply(); })) {
        // Only a stopping queue refuses; the stop drops what waits.
        std::lock_guard<std::mutex> hold(_replyLock);
        _deliveryQueued = false;
    }
}

bool LinguisticsProxyClient::dropOldestReply()
{
    auto victim = std::find_if(_replies.begin(), _replies.end(),
                               [](const Reply& waiting) { return waiting.op == OP_CONSUME_TARGET_PCM; });
    if (victim == _replies.end()) {
        victim = std::find_if(_replies.begin(), _replies.end(),
                              [](const Reply& waiting) { return waiting.op == OP_CONSUME_TARGET_JSON; });
    }
    if (victim == _replies.end()) {
        return false;
    }
    if (victim->pcmBytes % 2 == 1) {
        // The consumer pairs bytes across replies: an odd count dropped
        // would shift every later sample by a byte.
        toggleOwedByte(victim->targetIndex);
    }
    if (victim->streamEndsOdd) {
        toggleOwedByte(victim->targetIndex);
    }
    _replyCounters.dropped += 1;
    _replyCounters.pcmBytesDropped += victim->pcmBytes;
    _replyCounters.queued -= 1;
    _replyCounters.queuedPcmBytes -= victim->pcmBytes;
    _queuedDataReplies -= 1;
    _replies.erase(victim);
    return true;
}

void LinguisticsProxyClient::toggleOwedByte(uint16_t targetIndex)
{
    auto odd = std::find(_oddDropTargets.begin(), _oddDropTargets.end(), targetIndex);
    if (odd == _oddDropTargets.end()) {
        _oddDropTargets.push_back(targetIndex);
    } else {
        _oddDropTargets.erase(odd);
    }
}

void LinguisticsProxyClient::clearReplies()
{
    std::deque<Reply> dropped;
    {
        std::lock_guard<std::mutex> hold(_replyLock);
        dropped.swap(_replies);
        _deliveryQueued = false;
        _oddDropTargets.clear();
        _queuedDataReplies = 0;
        _replyCounters.queued = 0;
        _replyCounters.queuedPcmBytes = 0;
    }
    // Their buffers go back to the pool here, outside the lock.
}

void LinguisticsProxyClient::deliverNextReply()
{
    void* self = static_cast<void*>(this);
    Reply reply;
    bool skipFirstPcmByte = false;
    bool deliver = true;
    uint64_t droppedInAll = 0;
    {
        std::lock_guard<std::mutex> hold(_replyLock);
        if (_replies.empty()) {
            _deliveryQueued = false;
            return;
        }
        reply = std::move(_replies.front());
        _replies.pop_front();
        _replyCounters.queued -= 1;
        _replyCounters.queuedPcmBytes -= reply.pcmBytes;
        if (reply.frame) {
            _queuedDataReplies -= 1;
        }
        auto odd = std::find(_oddDropTargets.begin(), _oddDropTargets.end(), reply.targetIndex);
        if (reply.op == OP_CONSUME_TARGET_PCM && reply.pcmBytes < kMinDeliveredPcmBytes && reply.pcmBytes % 2 == 1) {
            // A lone byte is too little to hand on, yet it is part of the
            // target's stream: left out unowed, it would pair every later
            // byte with the wrong partner for as long as the stream lasts.
            toggleOwedByte(reply.targetIndex);
        } else if (reply.op == OP_CONSUME_TARGET_PCM && reply.pcmBytes >= kMinDeliveredPcmBytes &&
                   odd != _oddDropTargets.end()) {
            if (reply.pcmBytes - 1 >= kMinDeliveredPcmBytes) {
                skipFirstPcmByte = true;
                _oddDropTargets.erase(odd);
                _replyCounters.pcmBytesDropped += 1;
            } else {
                // Two bytes, one owed: what is left is half a sample, and
                // dropping it leaves one byte owed still.
                _replyCounters.pcmBytesDropped += reply.pcmBytes;
                deliver = false;
            }
        }
        if (reply.streamEndsOdd) {
            // After this reply's own byte is settled: the debt is the next one's.
            toggleOwedByte(reply.targetIndex);
        }
        if (_replies.empty() && _replyDropLog.success() > 0) {
            // Drops went unreported since the last line: say where they ended.
            droppedInAll = _replyCounters.dropped;
        }
    }
    if (droppedInAll > 0) {
        LOGW(kTag, "[lpc=%p] the consumer caught up; %llu replies dropped so far", self,
             static_cast<unsigned long long>(droppedInAll));
    }
    if (deliver && reply.frame) {
        handleFrame(*reply.frame.get(), skipFirstPcmByte);
    } else if (deliver) {
        for (uint64_t i = 0; i < reply.repeats; ++i) {
            if (reply.op == OP_HEARTBEAT) {
                handle_OP_HEARTBEAT();
            } else {
                LOGE(kTag, "[lpc=%p] unsupported op code %u", self, static_cast<unsigned>(reply.op));
            }
        }
    }
    reply.frame.reset();

    bool again = false;
    {
        std::lock_guard<std::mutex> hold(_replyLock);
        again = !_replies.empty();
        _deliveryQueued = again;
    }
    if (again) {
        submitDelivery();
    }
}
