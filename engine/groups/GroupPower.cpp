// PCM power levels: the trackers and what feeds them.
//
// One feed per direction, both owned here:
// - "in": every block a talker's inbound processor plays out of its jitter
//   buffer, which is the block it hands to the speaker's mix and, when the
//   group bridges, to the bridge poll (the processor's polled-audio tap,
//   set on every processor the group creates);
// - "out": every captured block the group accepts for transmission
//   (onAudioCapturePreEncode while transmitting and not muted).
#include "engine/groups/GroupPower.hpp"

#include "engine/groups/Group.hpp"

#include <algorithm>
#include <cmath>

uint16_t PcmPowerTracker::blockRms(const int16_t* samples, size_t count)
{
    if (samples == nullptr || count == 0) {
        return 0;
    }
    // 64-bit integer sum: exact for blocks of up to 2^33 full-scale samples.
    uint64_t sumSquares = 0;
    for (size_t i = 0; i < count; ++i) {
        const int64_t s = samples[i];
        sumSquares += static_cast<uint64_t>(s * s);
    }
    const double rms = std::sqrt(static_cast<double>(sumSquares) / static_cast<double>(count));
    return static_cast<uint16_t>(std::min(32767.0, std::round(rms)));
}

void PcmPowerTracker::addValue(uint16_t value)
{
    if (_count == _capacity) {
        _sum -= _ring[_readPos];
        _readPos = (_readPos + 1) % _capacity;
        --_count;
    }
    _ring[_writePos] = value;
    _writePos = (_writePos + 1) % _capacity;
    _sum += value;
    ++_count;
}

void PcmPowerTracker::addBlock(const int16_t* samples, size_t count)
{
    if (samples != nullptr && count > 0) {
        addValue(blockRms(samples, count));
    }
}

double PcmPowerTracker::level() const
{
    return _count == 0 ? 0.0 : static_cast<double>(_sum) / static_cast<double>(_count);
}

// ---- Group ------------------------------------------------------------------

void Group::PcmPowerInTap::onAudioPolled(const int16_t* samples, size_t count)
{
    if (_group._pcmPowerTrackerIn != nullptr) {
        _group._pcmPowerTrackerIn->addBlock(samples, count);
    }
}

void Group::feedPcmPowerOut(const int16_t* samples, size_t count)
{
    if (_pcmPowerTrackerOut != nullptr) {
        _pcmPowerTrackerOut->addBlock(samples, count);
    }
}

namespace
{

void setTracking(std::unique_ptr<PcmPowerTracker>& tracker, bool enable)
{
    if (!enable) {
        tracker.reset();
    } else if (tracker == nullptr) {
        tracker = std::make_unique<PcmPowerTracker>();
    }
}

} // namespace

void Group::setPcmPowerTrackingIn(bool enable) { setTracking(_pcmPowerTrackerIn, enable); }

void Group::setPcmPowerTrackingOut(bool enable) { setTracking(_pcmPowerTrackerOut, enable); }

bool Group::isPcmPowerTrackingIn() const { return _pcmPowerTrackerIn != nullptr; }

bool Group::isPcmPowerTrackingOut() const { return _pcmPowerTrackerOut != nullptr; }

double Group::getPcmPowerLevelIn() const { return _pcmPowerTrackerIn != nullptr ? _pcmPowerTrackerIn->level() : 0.0; }

double Group::getPcmPowerLevelOut() const
{
    return _pcmPowerTrackerOut != nullptr ? _pcmPowerTrackerOut->level() : 0.0;
}
