#include "engine/devices/ApplicationSpeaker.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/devices/DeviceControl.hpp"
#include "runtime/Logger.hpp"

namespace
{
const char* const kTag = "ApplicationSpeaker";

// The read's sequence number travels through the mix as its first context value.
void* sequenceContext(uint64_t sequence)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(sequence));
}
} // namespace

ApplicationSpeaker::ApplicationSpeaker() : _block(new int16_t[kMaxReadSamples]), _late(new int16_t[kMaxReadSamples]) {}

ApplicationSpeaker::~ApplicationSpeaker()
{
    // Not virtual dispatch: a class derived from this one is gone already.
    ApplicationSpeaker::stopDevice();
    DeviceControl::destroyInstance(_callback, *this);
}

void ApplicationSpeaker::setDeviceCtlFunc(CorvelAudioDeviceCtlFunc callback)
{
    LOGD(kTag, "setDeviceCtlFunc");
    _callback = callback;
}

bool ApplicationSpeaker::isDeviceStarted()
{
    std::lock_guard<std::mutex> hold(_lock);
    return _deviceStarted;
}

uint64_t ApplicationSpeaker::unservedReads()
{
    std::lock_guard<std::mutex> hold(_lock);
    return _unservedReads;
}

bool ApplicationSpeaker::startDevice()
{
    LOGD(kTag, "start %d", getDeviceId());
    if (_callback == nullptr) {
        return false;
    }
    AudioOutput::start();
    {
        std::lock_guard<std::mutex> hold(_lock);
        _deviceStarted = true;
    }
    started = false;
    // A host that refuses the start still gets reads served: it asked for
    // the device, and its own read pace is what drains the talkers.
    return DeviceControl::send(_callback, *this, CorvelAudioDeviceCtlOpStart, -1) == 0;
}

void ApplicationSpeaker::stopDevice()
{
    LOGD(kTag, "stop %d", getDeviceId());
    {
        std::lock_guard<std::mutex> hold(_lock);
        _deviceStarted = false;
        _stopCount += 1;
        _lateCount = 0;
    }
    _served.notify_all();
    DeviceControl::send(_callback, *this, CorvelAudioDeviceCtlOpStop, 0);
}

void ApplicationSpeaker::onAudioPolled(size_t count, void* context1, void* /*context2*/)
{
    const auto sequence = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context1));
    {
        std::lock_guard<std::mutex> hold(_lock);
        _delivered = count;
        // Only the read still waiting for this very block gets it.  A block
        // whose read timed out is kept for the next read (the host lost
        // nothing, it hears it one tick late); a stray poll is dropped.
        if (_reader == nullptr || sequence != _readSequence) {
            if (_deviceStarted && sequence > _lastLateSequence && sequence <= _readSequence) {
                _lastLateSequence = sequence;
                keepLate(_block.get(), count);
            }
            return;
        }
        if (_lateCount > 0) {
            // Earlier mixes that missed their reads are still waiting: the
            // host hears them first and this block queues behind them, or
            // it would reach the host before audio mixed ahead of it.
            _lastLateSequence = sequence;
            keepLate(_block.get(), count);
            _servedCount = takeLate(_reader, _readerCount);
        } else {
            _servedCount = std::min(count, _readerCount);
            std::memcpy(_reader, _block.get(), _servedCount * sizeof(int16_t));
        }
        _servedSequence = sequence;
    }
    _served.notify_all();
}

void ApplicationSpeaker::keepLate(const int16_t* samples, size_t count)
{
    count = std::min(count, kMaxReadSamples);
    // Full: the oldest late samples make room (a queue stalled for seconds).
    const size_t overflow = _lateCount + count > kMaxReadSamples ? _lateCount + count - kMaxReadSamples : 0;
    _lateHead = (_lateHead + overflow) % kMaxReadSamples;
    _lateCount -= overflow;
    for (size_t i = 0; i < count; ++i) {
        _late[(_lateHead + _lateCount + i) % kMaxReadSamples] = samples[i];
    }
    _lateCount += count;
}

size_t ApplicationSpeaker::takeLate(int16_t* buffer, size_t count)
{
    const size_t n = std::min(count, _lateCount);
    for (size_t i = 0; i < n; ++i) {
        buffer[i] = _late[(_lateHead + i) % kMaxReadSamples];
    }
    _lateHead = (_lateHead + n) % kMaxReadSamples;
    _lateCount -= n;
    return n;
}

int ApplicationSpeaker::readBuffer(int16_t* buffer, size_t count)
{
    const size_t wanted = std::min(count, kMaxReadSamples);
    uint64_t sequence = 0;
    uint64_t stopCount = 0;
    {
        std::lock_guard<std::mutex> hold(_lock);
        const bool playing = _deviceStarted && faultTimeMs.load() == 0;
        if (!playing || buffer == nullptr || wanted == 0) {
            return 0;
        }
        // Mixes that came after their read gave up go first, in order.
        if (_lateCount > 0) {
            const size_t n = takeLate(buffer, wanted);
            // Served, if a tick late: the run of unserved reads has ended.
            _unservedReads = 0;
            return static_cast<int>(n);
        }
        _delivered = 0;
        sequence = ++_readSequence;
        stopCount = _stopCount;
        _reader = buffer;
        _readerCount = wanted;
    }
    pollIntoV2(_block.get(), wanted, sequenceContext(sequence), nullptr);

    const int64_t waitMs = _readWaitMs.load();
    std::unique_lock<std::mutex> hold(_lock);
    _served.wait_for(hold, std::chrono::milliseconds(waitMs),
                     [&] { return _servedSequence == sequence || _stopCount != stopCount; });
    const bool served = _servedSequence == sequence;
    _reader = nullptr;
    _readerCount = 0;
    if (!served && _stopCount == stopCount) {
        // Once per run of unserved reads: a stalled queue would otherwise
        // log one line per host tick.
        if (_unservedReads++ == 0) {
            LOGW(kTag, "{%p} read of %zu samples not served within %ld ms; 0 returned", static_cast<void*>(this),
                 wanted, static_cast<long>(waitMs));
        }
    } else if (served) {
        _unservedReads = 0;
    }
    if (!served || !_deviceStarted || _stopCount != stopCount) {
        _delivered = 0;
        return 0;
    }
    return static_cast<int>(_servedCount);
}
