#include "engine/relay/InboundBacklog.hpp"

#include <algorithm>
#include <chrono>

InboundBacklog::Ticket& InboundBacklog::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        reset();
        _owner = std::exchange(other._owner, nullptr);
        _path = other._path;
        _bytes = other._bytes;
    }
    return *this;
}

void InboundBacklog::Ticket::reset()
{
    if (InboundBacklog* owner = std::exchange(_owner, nullptr)) {
        owner->leave(_path, _bytes);
    }
}

void InboundBacklog::setLimits(size_t maxMessages, uint64_t maxBytes)
{
    {
        std::lock_guard<std::mutex> hold(_lock);
        _maxMessages = maxMessages;
        _maxBytes = maxBytes;
    }
    // Wider bounds may let a waiting reader go on.
    _room.notify_all();
}

bool InboundBacklog::fits(const Count& count, uint64_t bytes) const
{
    if (count.waiting == 0) {
        return true;
    }
    if (_maxMessages != 0 && count.waiting >= _maxMessages) {
        return false;
    }
    return _maxBytes == 0 || count.bytes + bytes <= _maxBytes;
}

void InboundBacklog::take(Count& count, uint64_t bytes)
{
    ++count.waiting;
    count.bytes += bytes;
    count.most = std::max(count.most, count.waiting);
}

bool InboundBacklog::enterStream(uint64_t bytes, const std::function<bool()>& proceed, Ticket& out,
                                 const Service& service)
{
    out.reset();
    std::unique_lock<std::mutex> hold(_lock);
    if (!fits(_stream, bytes)) {
        ++_streamHolds;
        _streamHeld = true;
        int waitMs = kRecheckMs;
        bool serviceDue = static_cast<bool>(service);
        // proceed is asked under the lock: wake() takes it before it
        // notifies, so a stop that lands between the test and the wait
        // still ends the wait.
        while (!fits(_stream, bytes)) {
            if (!proceed()) {
                _streamHeld = false;
                return false;
            }
            if (serviceDue) {
                // Without the lock: the service takes the transport's lock
                // and its time, and places must be given back meanwhile.
                // Room or a stop that came in the while is found by the
                // tests above before the wait.
                hold.unlock();
                waitMs = std::clamp(service(), 1, kRecheckMs);
                hold.lock();
                serviceDue = false;
                continue;
            }
            _room.wait_for(hold, std::chrono::milliseconds(waitMs));
            serviceDue = static_cast<bool>(service);
        }
        _streamHeld = false;
    }
    take(_stream, bytes);
    out = Ticket(this, Path::stream, bytes);
    return true;
}

InboundBacklog::UdpAdmission InboundBacklog::enterUdp(uint64_t bytes, Ticket& out)
{
    out.reset();
    UdpAdmission admission;
    std::lock_guard<std::mutex> hold(_lock);
    if (!fits(_udp, bytes)) {
        ++_udpDropped;
        admission.runStarted = _udpRunDropped++ == 0;
        return admission;
    }
    admission.admitted = true;
    admission.runDropped = std::exchange(_udpRunDropped, 0);
    take(_udp, bytes);
    out = Ticket(this, Path::udp, bytes);
    return admission;
}

void InboundBacklog::leave(Path path, uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> hold(_lock);
        Count& count = path == Path::stream ? _stream : _udp;
        --count.waiting;
        count.bytes -= bytes;
    }
    if (path == Path::stream) {
        _room.notify_all();
    }
}

void InboundBacklog::wake()
{
    // Taking the lock orders this after a waiter's proceed test or before
    // it; either way the waiter sees the change.
    { std::lock_guard<std::mutex> hold(_lock); }
    _room.notify_all();
}

InboundBacklog::Statistics InboundBacklog::statistics() const
{
    std::lock_guard<std::mutex> hold(_lock);
    Statistics out;
    out.streamWaiting = _stream.waiting;
    out.streamBytesWaiting = _stream.bytes;
    out.streamMostWaiting = _stream.most;
    out.streamHolds = _streamHolds;
    out.streamHeld = _streamHeld;
    out.udpWaiting = _udp.waiting;
    out.udpBytesWaiting = _udp.bytes;
    out.udpMostWaiting = _udp.most;
    out.udpDropped = _udpDropped;
    return out;
}
