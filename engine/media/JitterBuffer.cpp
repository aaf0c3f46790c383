#include "engine/media/JitterBuffer.hpp"

#include "engine/audio/AudioUtils.hpp"
#include "engine/media/RtpPacket.hpp"
#include "runtime/Logger.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// Serial-number distances (RFC 1982).  behind16(a, b): how far a lies behind
// b, when it does (1 .. 2^15), else 0.  after16(a, b): a lies strictly after
// b (by 1 .. 2^15 - 1).
uint32_t behind16(uint16_t a, uint16_t b)
{
    const uint16_t distance = static_cast<uint16_t>(b - a);
    return distance != 0 && distance <= 0x8000 ? distance : 0;
}

bool after16(uint16_t a, uint16_t b)
{
    const uint16_t distance = static_cast<uint16_t>(a - b);
    return distance != 0 && distance < 0x8000;
}

uint64_t behind32(uint32_t a, uint32_t b)
{
    const uint32_t distance = b - a;
    return distance != 0 && distance <= 0x80000000u ? distance : 0;
}

// A profile millisecond value as a sample count; negative settings count as 0.
uint64_t msToSamples(int64_t ms)
{
    return ms > 0 ? static_cast<uint64_t>(ms) * JitterBuffer::kSamplesPerMs : 0;
}

const char* modeText(uint32_t mode)
{
    switch (mode) {
    case ConfigurationObjects::RtpProfile::jmStandard:
        return "jmStandard";
    case ConfigurationObjects::RtpProfile::jmLowLatency:
        return "jmLowLatency";
    case ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd:
        return "jmReleaseOnTxEnd";
    default:
        return "?";
    }
}

// Paces the "periodic" statistics line across every buffer of the process.
// Only a debug line depends on it, so relaxed ordering is enough.
std::atomic<uint64_t> g_recalculations{0};

} // namespace

const char* JitterBuffer::placementText(Placement placement)
{
    switch (placement) {
    case Placement::first:
        return "first";
    case Placement::inOrder:
        return "in_order";
    case Placement::outOfOrder:
        return "out_of_order";
    case Placement::replacedConcealment:
        return "replaced_concealment";
    case Placement::duplicate:
        return "duplicate";
    case Placement::noInsert:
        return "no_insert";
    case Placement::late:
        return "late";
    }
    return "?";
}

JitterBuffer::Entry JitterBuffer::Queue::popFront()
{
    Entry entry = at(0);
    _head = (_head + 1) & (_entries.size() - 1);
    --_count;
    return entry;
}

void JitterBuffer::Queue::insert(size_t index, const Entry& entry)
{
    if (_count == _entries.size()) {
        // Unwrap into a block twice the size; the only allocation of a queue
        // that outgrows every queue before it.
        std::vector<Entry> grown(_entries.size() * 2);
        for (size_t i = 0; i < _count; ++i) {
            grown[i] = at(i);
        }
        _entries.swap(grown);
        _head = 0;
    }
    for (size_t i = _count; i > index; --i) {
        at(i) = at(i - 1);
    }
    at(index) = entry;
    ++_count;
}

JitterBuffer::JitterBuffer(const ConfigurationObjects::RtpProfile& profile, const char* tag, uint32_t ssrc,
                           bool detailedLog, bool statusLines, uint32_t frameSamples)
    : _profile(profile),
      _ssrc(ssrc),
      _detailedLog(detailedLog),
      _statusLines(statusLines),
      _frameSamples(frameSamples > 0 ? frameSamples : 1)
{
    std::snprintf(_tag, sizeof(_tag), "%s", tag != nullptr ? tag : "JitterBuffer");
    _agerCountdown = _profile.jitterUnderrunReductionAger;
    settingsLines("start");
    reset();
}

JitterBuffer::~JitterBuffer()
{
    releaseCurrent();
    while (_queue.size() > 0) {
        _queue.popFront().packet->releaseToPool();
    }
}

bool JitterBuffer::concealmentGap(uint16_t sequence, uint32_t timestamp, Gap& gap) const
{
    if (!_haveNewestRx) {
        return false;
    }
    const uint32_t distance = static_cast<uint16_t>(sequence - _newestRxSeq);
    if (distance < kMinConcealedGap || distance > kMaxConcealedGap) {
        return false;
    }
    gap.firstSequence = static_cast<uint16_t>(_newestRxSeq + 1);
    gap.count = distance - 1;
    gap.timestampStep = static_cast<int32_t>(timestamp - _newestRxTs) / static_cast<int32_t>(distance);
    gap.firstTimestamp = _newestRxTs + static_cast<uint32_t>(gap.timestampStep);
    return true;
}

void JitterBuffer::releaseConcealment(std::span<RtpPacket* const> concealment)
{
    for (RtpPacket* packet : concealment) {
        if (packet != nullptr) {
            packet->releaseToPool();
        }
    }
}

bool JitterBuffer::isCopyOfThisSpurt(uint16_t sequence, uint32_t timestamp) const
{
    if (_havePlayed && sequence == _lastPlayedSeq && timestamp == _lastPlayedTs) {
        return true;
    }
    // The newest may be in no queue at all: trimmed away, or taken in by a
    // talker whose group only records it.
    if (_haveNewestRx && sequence == _newestRxSeq && timestamp == _newestRxTs) {
        return true;
    }
    // Every packet of this spurt in the queue came in no later in sequence
    // than the newest one received: a packet after it (every packet of an
    // orderly stream, judged before it is decoded) is a copy of none, and
    // the queue need not be searched for it.
    if (_haveNewestRx && after16(sequence, _newestRxSeq)) {
        return false;
    }
    for (size_t i = _carried; i < _queue.size(); ++i) {
        const Entry& entry = _queue.at(i);
        if (entry.sequence == sequence && entry.timestamp == timestamp && !entry.concealment) {
            return true;
        }
    }
    return false;
}

bool JitterBuffer::trailsNewest(uint16_t sequence, uint32_t timestamp) const
{
    if (!_haveNewestRx) {
        return false;
    }
    const uint32_t seqBehind = behind16(sequence, _newestRxSeq);
    if (seqBehind == 0 || seqBehind >= _lateSeqRange) {
        return false;
    }
    const uint64_t tsBehind = behind32(timestamp, _newestRxTs);
    return tsBehind != 0 && tsBehind < _lateTsRange;
}

bool JitterBuffer::isOvertakenInThisSpurt(uint16_t sequence, uint32_t timestamp) const
{
    return trailsNewest(sequence, timestamp) && (!_havePlayed || after16(sequence, _lastPlayedSeq));
}

bool JitterBuffer::startsTalkSpurt(uint16_t sequence, uint32_t timestamp, bool marker)
{
    return judgeTalkSpurt(sequence, timestamp, marker, _consecutiveMarkers, true);
}

bool JitterBuffer::judgeTalkSpurt(uint16_t sequence, uint32_t timestamp, bool marker, uint64_t& markers,
                                  bool log) const
{
    // A network's copy of a spurt's first packet carries its marker too; as
    // a new spurt it would play the spurt's opening again after what was
    // queued since.  It is the duplicate the placement below finds.  Nor
    // does a marked first packet that its successor overtook start another
    // spurt: the successor already opened it (or joined the last one), and
    // would be left behind as an ended spurt's audio, played ahead of the
    // packet it follows (and after the concealment made for its gap).
    if (marker && (isCopyOfThisSpurt(sequence, timestamp) || isOvertakenInThisSpurt(sequence, timestamp))) {
        return false;
    }
    if (marker) {
        ++markers;
        if (markers <= kMaxSpurtMarkers) {
            if (log) {
                LOGD(_tag, "new talk spurt based on marker bit");
            }
            return true;
        }
    } else {
        markers = 0;
    }
    if (!_havePlayed) {
        return restartsUnplayedStream(sequence, timestamp, log);
    }
    if (_lastPlayedConcealment) {
        // Concealment carries a timestamp estimated across the gap, which
        // the real packets around it need not match: judged against it, the
        // late original of the concealed packet would pass for a restarted
        // talker and the whole queue would be thrown away.  It is a copy of
        // a slot already heard (put discards it).
        if (sequence == _lastPlayedSeq) {
            return false;
        }
    } else if (timestamp == _lastPlayedTs && sequence != _lastPlayedSeq) {
        if (log) {
            LOGD(_tag, "new talk spurt based on same timestamp but different sequence");
        }
        return true;
    } else if (sequence == _lastPlayedSeq && timestamp != _lastPlayedTs) {
        if (log) {
            LOGD(_tag, "new talk spurt based on same sequence but different timestamp");
        }
        return true;
    }
    // Far enough behind what was already played that it cannot be a late
    // packet of this spurt: the talker restarted.  Distances are serial, so a
    // wrap is no distance at all.  Behind a concealment only the sequence
    // distance counts: its estimated timestamp may lie far ahead of the
    // packets before it.
    const uint64_t tsDiff = _lastPlayedConcealment ? 0 : behind32(timestamp, _lastPlayedTs);
    const uint64_t seqDiff = behind16(sequence, _lastPlayedSeq);
    if ((tsDiff != 0 && tsDiff >= _lateTsRange) || (seqDiff != 0 && seqDiff >= _lateSeqRange)) {
        if (log) {
            LOGD(_tag,
                 "new talk spurt based on range difference in timestamp and/or sequence number, tsDiff=%ld/ts=%ld, "
                 "l=%ld, seqDiff=%ld/l=%ld",
                 static_cast<long>(tsDiff), static_cast<long>(timestamp), static_cast<long>(_lateTsRange),
                 static_cast<long>(seqDiff), static_cast<long>(_lateSeqRange));
        }
        return true;
    }
    return false;
}

bool JitterBuffer::restartsUnplayedStream(uint16_t sequence, uint32_t timestamp, bool log) const
{
    // A talker whose group only records it plays nothing, so no played
    // position tells a restart from a late packet; the newest packet it
    // decoded (and recorded) stands in for one.  Without it a sender that
    // starts its numbers again would trail its old ones for as long as it
    // takes to pass them: its gaps measured from them, and its reordered
    // packets never held.  While this spurt still has audio queued, nothing
    // changes: that audio has yet to be heard.
    if (!_haveNewestRx || _queue.size() != _carried || _current != nullptr) {
        return false;
    }
    const uint64_t tsDiff = behind32(timestamp, _newestRxTs);
    const uint64_t seqDiff = behind16(sequence, _newestRxSeq);
    if ((tsDiff != 0 && tsDiff >= _lateTsRange) || (seqDiff != 0 && seqDiff >= _lateSeqRange)) {
        if (log) {
            LOGD(_tag, "new talk spurt based on range difference from the newest packet, tsDiff=%ld, seqDiff=%ld",
                 static_cast<long>(tsDiff), static_cast<long>(seqDiff));
        }
        return true;
    }
    return false;
}

void JitterBuffer::updateJitter(uint32_t timestamp, uint64_t nowMs, uint64_t& deltaMs)
{
    if (!_haveRx) {
        _jitterMs = 0.0;
        deltaMs = 0;
        return;
    }
    deltaMs = nowMs >= _lastArrivalMs ? nowMs - _lastArrivalMs : 0;
    const double spacingMs = static_cast<double>(static_cast<int32_t>(timestamp - _lastRxTs)) * 0.125;
    _jitterMs += (std::fabs(static_cast<double>(deltaMs) - spacingMs) - _jitterMs) * 0.0625;
}

bool JitterBuffer::wasHeard(uint16_t sequence, uint32_t timestamp, bool& playedAlready) const
{
    // A copy of the packet just played, or the original of the concealment
    // just played (whatever its timestamp): its slot has been heard.
    playedAlready =
        _havePlayed && sequence == _lastPlayedSeq && (timestamp == _lastPlayedTs || _lastPlayedConcealment);
    // Behind a concealment its estimated timestamp proves nothing: a real
    // packet after it in sequence (its own concealment possibly still
    // queued) may carry a timestamp behind the estimate.  Only the sequence
    // tells whether the played position has passed it.
    const bool late = _havePlayed && (_lastPlayedConcealment ? behind16(sequence, _lastPlayedSeq) != 0
                                                             : behind32(timestamp, _lastPlayedTs) != 0);
    return playedAlready || late;
}

bool JitterBuffer::discardHeard(uint16_t sequence, uint32_t timestamp, PutResult& result)
{
    bool playedAlready = false;
    if (!wasHeard(sequence, timestamp, playedAlready)) {
        return false;
    }
    if (playedAlready) {
        // Playing it again would repeat its audio.
        ++_stats.packetsDiscarded;
        LOGD(_tag, "duplicate packet %u, discarding", sequence);
        result.placement = Placement::duplicate;
        return true;
    }
    LOGW(_tag, "late packet (timestamp before already-extracted packet), discarding");
    countLate();
    result.placement = Placement::late;
    return true;
}

void JitterBuffer::countLate()
{
    ++_stats.underruns;
    ++_stats.underrunsTotal;
    ++_stats.packetsDiscarded;
    recalculateBounds();
    statsLine(2, "late_packet_underrun");
}

bool JitterBuffer::wouldStartTalkSpurt(uint16_t sequence, uint32_t timestamp, bool marker) const
{
    uint64_t markers = _consecutiveMarkers;
    return judgeTalkSpurt(sequence, timestamp, marker, markers, false);
}

void JitterBuffer::noteArrival(uint32_t timestamp, uint64_t nowMs, PutResult& result)
{
    result = PutResult{};
    updateJitter(timestamp, nowMs, result.arrivalDeltaMs);
    recalculateBounds();
    _lastRxTs = timestamp;
    _lastArrivalMs = nowMs;
    _haveRx = true;
}

void JitterBuffer::discardCopy(uint16_t sequence, uint32_t timestamp, uint64_t nowMs, PutResult& result)
{
    result = PutResult{};
    updateJitter(timestamp, nowMs, result.arrivalDeltaMs);
    recalculateBounds();
    ++_stats.packetsDiscarded;
    LOGD(_tag, "duplicate packet %u, discarding", sequence);
    result.placement = Placement::duplicate;
}

uint64_t JitterBuffer::samplesAvailable() const
{
    return _samplesInQueue + (_current != nullptr ? _current->samplesRemaining() : 0);
}

bool JitterBuffer::discardBeforeDecode(uint16_t sequence, uint32_t timestamp, bool marker, uint64_t nowMs,
                                       bool inSequenceOnly, PutResult& result)
{
    result = PutResult{};
    uint64_t markers = _consecutiveMarkers;
    if (judgeTalkSpurt(sequence, timestamp, marker, markers, false)) {
        result.newTalkSpurt = true;
        return false;
    }
    bool playedAlready = false;
    const bool copy = isCopyOfThisSpurt(sequence, timestamp);
    const bool heard = copy || wasHeard(sequence, timestamp, playedAlready);
    const bool overtaken = !heard && inSequenceOnly && trailsNewest(sequence, timestamp);
    if (!heard && !overtaken) {
        return false;
    }
    // From here on as put would go with it.
    _consecutiveMarkers = markers;
    updateJitter(timestamp, nowMs, result.arrivalDeltaMs);
    recalculateBounds();
    if (overtaken) {
        // Its place in the decoder's stream has gone by: decoded now, it
        // would garble its own audio and what follows.
        LOGW(_tag, "late packet (%u, after later packets were decoded), discarding", sequence);
        countLate();
        result.placement = Placement::late;
        return true;
    }
    if (!discardHeard(sequence, timestamp, result)) {
        // A copy of a packet still queued: the placement would find it.
        ++_stats.packetsDiscarded;
        LOGD(_tag, "duplicate packet %u, discarding", sequence);
        result.placement = Placement::duplicate;
    }
    return true;
}

JitterBuffer::PutResult JitterBuffer::put(RtpPacket* packet, uint16_t sequence, uint32_t timestamp, bool marker,
                                          uint64_t nowMs, std::span<RtpPacket* const> concealment, bool queueing,
                                          bool arrivalNoted)
{
    PutResult result;
    if (startsTalkSpurt(sequence, timestamp, marker)) {
        releaseConcealment(concealment);
        concealment = {};
        // The restart clears the run of marked packets, but a talker that
        // marks every packet must still run out of restarts after the fourth.
        const uint64_t markers = _consecutiveMarkers;
        startTalkSpurt();
        _consecutiveMarkers = markers;
        ++_stats.talkSpurts;
        result.newTalkSpurt = true;
    }

    if (!arrivalNoted) {
        updateJitter(timestamp, nowMs, result.arrivalDeltaMs);
        recalculateBounds();
    }

    if (discardHeard(sequence, timestamp, result)) {
        releaseConcealment(concealment);
        return result;
    }

    _lastRxSeq = sequence;
    if (!arrivalNoted) {
        _lastRxTs = timestamp;
        _lastArrivalMs = nowMs;
        _haveRx = true;
    }
    if (!_haveNewestRx || after16(sequence, _newestRxSeq)) {
        _newestRxSeq = sequence;
        _newestRxTs = timestamp;
        _haveNewestRx = true;
    }
    ++_stats.packetsReceived;

    // Entries of ended spurts are not this spurt's: it is placed behind them
    // and never against their numbers.
    size_t insertAt = _queue.size();
    if (_queue.size() == _carried) {
        result.placement = Placement::first;
    } else if (after16(sequence, _queue.at(_queue.size() - 1).sequence)) {
        result.placement = Placement::inOrder;
    } else {
        result.placement = Placement::noInsert;
        for (size_t i = _carried; i < _queue.size(); ++i) {
            const uint16_t queued = _queue.at(i).sequence;
            if (queued == sequence) {
                // A packet that arrives after its gap was concealed, but
                // before the concealment is played, is heard instead of it.
                result.placement = queueing && _queue.at(i).concealment ? Placement::replacedConcealment
                                                                        : Placement::duplicate;
                insertAt = i;
                break;
            }
            if (after16(queued, sequence)) {
                result.placement = Placement::outOfOrder;
                insertAt = i;
                break;
            }
        }
    }

    if (result.placement == Placement::duplicate || result.placement == Placement::noInsert) {
        releaseConcealment(concealment);
        ++_stats.packetsDiscarded;
        if (result.placement == Placement::duplicate) {
            LOGD(_tag, "duplicate packet %u, discarding", sequence);
        } else {
            LOGD(_tag, "could not find an insertion point for this packet, discarding");
        }
        return result;
    }

    if (!queueing || result.placement == Placement::outOfOrder ||
        result.placement == Placement::replacedConcealment) {
        releaseConcealment(concealment);
        concealment = {};
    }
    if (result.placement == Placement::replacedConcealment) {
        Entry& entry = _queue.at(insertAt);
        _samplesInQueue -= std::min<uint64_t>(_samplesInQueue, entry.packet->samplesRemaining());
        entry.packet->releaseToPool();
        entry = Entry{packet, nowMs, timestamp, sequence, false, _spurt};
        _samplesInQueue += packet->samplesRemaining();
        if (_stats.packetsLost != 0) {
            --_stats.packetsLost;
        }
        result.queued = true;
        if (_detailedLog) {
            packetLine(sequence, timestamp, placementText(result.placement), marker, true);
        }
        return result;
    }
    if (queueing) {
        for (RtpPacket* filler : concealment) {
            if (filler == nullptr) {
                continue;
            }
            RtpHeader header;
            if (filler->header(header) != RtpParseResult::ok) {
                filler->releaseToPool();
                continue;
            }
            _queue.insert(_queue.size(), Entry{filler, nowMs, header.timestamp, header.sequence, true, _spurt});
            _samplesInQueue += filler->samplesRemaining();
            ++_stats.packetsLost;
            ++_stats.concealedPackets;
        }
        if (result.placement != Placement::outOfOrder) {
            insertAt = _queue.size();  // behind its concealment
        }
        _queue.insert(insertAt, Entry{packet, nowMs, timestamp, sequence, false, _spurt});
        _samplesInQueue += packet->samplesRemaining();
        result.queued = true;
    }

    if (_detailedLog) {
        packetLine(sequence, timestamp, placementText(result.placement), marker,
                   result.placement == Placement::outOfOrder);
        char label[48];
        std::snprintf(label, sizeof(label), "add %zu", static_cast<size_t>(packet->samplesRemaining()));
        statsLine(4, label);
    }
    return result;
}

void JitterBuffer::settle(uint64_t nowMs)
{
    if (!_released && _samplesInQueue >= releaseThreshold()) {
        _released = true;
        statsLine(3, "------> release_queue");
        statusLine("process - releasing queue (threshold met)");
    }
    trimIfNecessary(nowMs);
}

uint64_t JitterBuffer::trimTarget() const
{
    if (_pollCount != 0 && _polledSamples != 0) {
        const uint64_t target = (_polledSamples / _pollCount) * (_stats.underruns + 1) * 2;
        return target != 0 ? target : kDefaultTrimTargetSamples;
    }
    return _profile.jitterForceTrimAtMs > 0 ? msToSamples(_profile.jitterForceTrimAtMs) : kDefaultTrimTargetSamples;
}

uint64_t JitterBuffer::releaseThreshold() const
{
    double p = _pollIntervalEwmaMs > 0.0 ? _pollIntervalEwmaMs : kDefaultPollIntervalMs;
    p = std::max(p, kDefaultPollIntervalMs) + _jitterMs;
    const double bound = std::max(static_cast<double>(_profile.jitterMinMs),
                                  std::min(static_cast<double>(_profile.jitterMaxMs) * 2.0 / 3.0, p));
    const uint64_t t = bound > 0.0 ? static_cast<uint64_t>(static_cast<double>(kSamplesPerMs) * bound) : 0;
    return std::min(_minTarget, t);
}

void JitterBuffer::recalculateBounds()
{
    const double maxMs = std::max(0.0, static_cast<double>(_profile.jitterMaxMs));
    const uint64_t j = static_cast<uint64_t>(static_cast<double>(kSamplesPerMs) * std::min(maxMs, 5.0 * _jitterMs));
    uint64_t l = 0;
    if (_stats.packetsLost != 0) {
        l = 2 * _stats.packetsLost > 40 ? 320 : 16 * _stats.packetsLost;
    }
    const uint64_t cap = static_cast<uint64_t>(static_cast<double>(kSamplesPerMs) * maxMs * 2.0 / 3.0);
    uint64_t m = std::min(trimTarget() + j + l, cap);
    m = std::max(m, msToSamples(_profile.jitterMinMs));
    if (_stats.underruns > 1) {
        m = std::min(m * _stats.underruns, cap);
    }
    _minTarget = m;
    _maxTarget = m * static_cast<uint64_t>(std::max(0, _profile.jitterMaxFactor));

    const uint64_t calls = g_recalculations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (calls % 16 == 0) {
        statsLine(4, "periodic");
    }
}

void JitterBuffer::returnToBuffering()
{
    _released = false;
    if (_detailedLog) {
        LOGE(_tag, "#JB# ------> return to buffering");
    }
    logQueueReleased(__func__, __LINE__);
    recalculateBounds();
}

void JitterBuffer::releaseCurrent()
{
    if (_current != nullptr) {
        _current->releaseToPool();
        _current = nullptr;
    }
}

void JitterBuffer::reset()
{
    settingsLines("restart");
    releaseCurrent();
    while (_queue.size() > 0) {
        _queue.popFront().packet->releaseToPool();
    }
    _samplesInQueue = 0;
    _carried = 0;
    _carriedPlayable = false;
    _haveKeptPlayed = false;
    restartSequencing();
}

void JitterBuffer::startTalkSpurt()
{
    // What the queue holds was never heard: a talker who keys up again, or a
    // sender that starts its next utterance, must not cut off the end of the
    // last one.  It stays where it is, ahead of the new spurt, and keeps its
    // release: audio that was playing goes on playing while the new spurt
    // buffers.  The packet being played is not the queue's and plays on.
    _carriedPlayable = _queue.size() != 0 && (_released || (_carried != 0 && _carriedPlayable));
    _carried = _queue.size();
    // Where the ending spurt's playout stands, for the gaps in what it
    // leaves.  It played nothing while older kept audio waits ahead of it
    // (that plays first), so that audio's position is never overwritten.
    if (_haveCounted) {
        _haveKeptPlayed = true;
        _keptPlayedSpurt = _spurt;
        _keptPlayedSeq = _countedSeq;
    }
    ++_spurt;
    settingsLines("restart");
    restartSequencing();
}

void JitterBuffer::restartSequencing()
{
    _released = false;
    logQueueReleased(__func__, __LINE__);
    _haveRx = false;
    _lastRxSeq = 0;
    _lastRxTs = 0;
    _haveNewestRx = false;
    _newestRxSeq = 0;
    _newestRxTs = 0;
    _havePlayed = false;
    _lastPlayedSeq = 0;
    _lastPlayedTs = 0;
    _lastPlayedConcealment = false;
    _haveCounted = false;
    _countedSeq = 0;
    _jitterMs = 0.0;
    _stats.overflows = 0;
    _lastArrivalMs = 0;
    _consecutiveMarkers = 0;
    _clipping = false;
    _clipSinceMs = 0;
    _lateSeqRange = static_cast<uint32_t>(std::max(0, _profile.latePacketSequenceRange));
    _lateTsRange = static_cast<uint32_t>(msToSamples(_profile.latePacketTimestampRangeMs));
    returnToBuffering();
}

void JitterBuffer::release(const char* reason)
{
    if (!_released) {
        _released = true;
        LOGD(_tag, "%s", reason);
    }
}

bool JitterBuffer::extendNewestAudio(const int16_t* samples, size_t count)
{
    RtpPacket* newest = _queue.size() != 0 ? _queue.at(_queue.size() - 1).packet : _current;
    if (newest == nullptr || samples == nullptr || count == 0 || newest->decodeScratch() == nullptr) {
        return false;
    }
    const uint64_t remaining = newest->samplesRemaining();
    if (remaining + count > RtpPacket::kDecodeScratchSamples) {
        return false;
    }
    int16_t* joined = newest->decodeScratch();
    if (remaining != 0 && newest->sampleCursor() != nullptr) {
        // The cursor may point into the scratch itself: the ranges can overlap.
        std::memmove(joined, newest->sampleCursor(), remaining * sizeof(int16_t));
    }
    std::memcpy(joined + remaining, samples, count * sizeof(int16_t));
    newest->setPcm(joined, remaining + count);
    const uint64_t added = newest->samplesRemaining() - std::min(remaining, newest->samplesRemaining());
    if (newest != _current) {
        _samplesInQueue += added;
    }
    return added != 0;
}

bool JitterBuffer::playNextOnItsOwn(RtpPacket* packet)
{
    if (packet == nullptr || !_released || !isDrained() || packet->samplesRemaining() == 0) {
        return false;
    }
    _current = packet;
    return true;
}

void JitterBuffer::forgetPlayed()
{
    _havePlayed = false;
    _lastPlayedSeq = 0;
    _lastPlayedTs = 0;
    _lastPlayedConcealment = false;
    _haveCounted = false;
    _countedSeq = 0;
}

void JitterBuffer::resurrect()
{
    _released = false;
    _carriedPlayable = false;
    forgetPlayed();
    _haveKeptPlayed = false;
    _pollCount = 0;
    _polledSamples = 0;
    _havePolled = false;
    _lastPollMs = 0;
    _pollIntervalEwmaMs = 0.0;
    _stats.underruns = 0;
    _stats.overflows = 0;
}

void JitterBuffer::countPast(const Entry& entry, bool carried)
{
    // Each spurt's gaps are counted against what that spurt itself played or
    // trimmed last, never across into another spurt's numbers.
    if (carried) {
        if (_haveKeptPlayed && _keptPlayedSpurt == entry.spurt) {
            countGap(_keptPlayedSeq, entry.sequence);
        } else {
            _haveKeptPlayed = true;
            _keptPlayedSpurt = entry.spurt;
            _keptPlayedSeq = entry.sequence;
        }
    } else if (_haveCounted) {
        countGap(_countedSeq, entry.sequence);
    } else {
        _haveCounted = true;
        _countedSeq = entry.sequence;
    }
}

void JitterBuffer::countGap(uint16_t& position, uint16_t sequence)
{
    // A packet behind the position (placed ahead of the queue after a trim
    // passed its slot) reopens no gap: the numbers up to the position were
    // counted already, and counting them again from it would count twice.
    if (!after16(sequence, position)) {
        return;
    }
    const uint16_t lastCounted = position;
    const auto missing = static_cast<uint16_t>(sequence - lastCounted - 1);
    position = sequence;
    if (missing == 0) {
        return;
    }
    _stats.packetsLost += missing;
    if (_detailedLog) {
        LOGW(_tag, "#JB# missing_packets ssrc=0x%08X last_seq=%u current_seq=%u missing=%u", _ssrc, lastCounted,
             sequence, missing);
    }
}

JitterBuffer::Entry JitterBuffer::popFront()
{
    if (_carried != 0 && --_carried == 0) {
        _carriedPlayable = false;
    }
    return _queue.popFront();
}

void JitterBuffer::playCurrent(int16_t* out, size_t k, bool mix, const PlayoutControl& control)
{
    const int16_t* samples = _current->sampleCursor();
    if (k == 0 || samples == nullptr) {
        // A packet whose decoder held its samples back plays as nothing.
        if (_current->samplesRemaining() == 0) {
            releaseCurrent();
        }
        return;
    }
    if (control.forward != nullptr) {
        control.forward->onAudioPolled(samples, k);
    }
    if (!control.silenced) {
        if (mix) {
            if (!control.localRxMute) {
                AudioUtils::mixSaturated(samples, out, k);
            }
        } else if (control.localRxMute) {
            std::memset(out, 0, k * sizeof(int16_t));
        } else {
            std::memcpy(out, samples, k * sizeof(int16_t));
        }
    }
    _current->consumeSamples(k);
    if (_current->samplesRemaining() == 0) {
        releaseCurrent();
    }
}

size_t JitterBuffer::poll(int16_t* buffer, size_t count, bool mix, uint64_t nowMs, const PlayoutControl& control)
{
    if (_havePolled && nowMs >= _lastPollMs) {
        const uint64_t d = nowMs - _lastPollMs;
        if (d > 0 && d < 10000) {
            _pollIntervalEwmaMs = _pollIntervalEwmaMs == 0.0
                                      ? static_cast<double>(d)
                                      : _pollIntervalEwmaMs + (static_cast<double>(d) - _pollIntervalEwmaMs) * 0.125;
        }
    }
    _havePolled = true;
    _lastPollMs = nowMs;
    if (++_pollCount > 999) {
        _pollCount = 1;
        _polledSamples = count;
    } else {
        _polledSamples += count;
    }

    if (count == 0 || buffer == nullptr) {
        LOGF(_tag, "maxSamples == 0");
        return 0;
    }

    size_t produced = 0;
    if (_current != nullptr) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(count, _current->samplesRemaining()));
        playCurrent(buffer, k, mix, control);
        produced = k;
        if (produced == count) {
            return control.silenced ? 0 : produced;
        }
    }

    bool shortfall = false;
    while (produced < count) {
        if (_released && _queue.size() == 0) {
            ++_stats.underruns;
            ++_stats.underrunsTotal;
            _agerCountdown = _profile.jitterUnderrunReductionAger;
            statsLine(1, "------> underrun_queue_dry");
            returnToBuffering();
            statusLine("pollSourceAudio - queue has run dry, return to buffering");
            shortfall = true;
            break;
        }
        if (!_released && !(_carried != 0 && _carriedPlayable)) {
            if (_samplesInQueue < releaseThreshold()) {
                statsLine(4, "buffering");
                statusLine("pollSourceAudio - queue is buffering");
                shortfall = true;
                break;
            }
            _released = true;
            statsLine(3, "------> release_queue");
            statusLine("pollSourceAudio - releasing queue");
            if (_queue.size() == 0) {
                statusLine("pollSourceAudio - queue is but released, return to buffering");
                returnToBuffering();
                shortfall = true;
                break;
            }
        }

        const bool carried = _carried != 0;
        const Entry entry = popFront();
        _current = entry.packet;
        _samplesInQueue -= std::min<uint64_t>(_samplesInQueue, _current->samplesRemaining());
        if (_detailedLog) {
            char label[48];
            std::snprintf(label, sizeof(label), "consumed %zu", static_cast<size_t>(_current->samplesRemaining()));
            statsLine(4, label);
        }
        // An ended spurt's audio: the current spurt's gaps, late packets and
        // copies are judged only by what that spurt played itself.
        countPast(entry, carried);
        if (!carried) {
            _havePlayed = true;
            _lastPlayedSeq = entry.sequence;
            _lastPlayedTs = entry.timestamp;
            _lastPlayedConcealment = entry.concealment;
        }
        const size_t k = static_cast<size_t>(std::min<uint64_t>(count - produced, _current->samplesRemaining()));
        playCurrent(buffer + produced, k, mix, control);
        produced += k;
    }

    if (shortfall) {
        _deliveredMsSinceShortfall = 0;
    } else {
        _deliveredMsSinceShortfall += produced / kSamplesPerMs;
        const auto threshold = static_cast<uint64_t>(std::max(0, _profile.jitterUnderrunReductionThresholdMs));
        if (_deliveredMsSinceShortfall >= threshold && _stats.underruns != 0) {
            if (_agerCountdown != 0) {
                if (--_agerCountdown == 0) {
                    --_stats.underruns;
                    _agerCountdown = _profile.jitterUnderrunReductionAger;
                }
            } else {
                --_stats.underruns;
                _agerCountdown = _profile.jitterUnderrunReductionAger;
            }
        }
    }
    return control.silenced ? 0 : produced;
}

void JitterBuffer::trimIfNecessary(uint64_t nowMs)
{
    const uint64_t overflowLimit = msToSamples(_profile.jitterMaxMs);
    const uint64_t maxTrim = msToSamples(_profile.jitterMaxTrimMs);
    uint64_t amount = 0;
    const bool overflow = _samplesInQueue >= overflowLimit;
    if (overflow) {
        _released = true;
        statsLine(3, "overflow_force_trim");
        const double loss = _stats.packetsReceived != 0 ? static_cast<double>(_stats.packetsLost) * 100.0 /
                                                              static_cast<double>(_stats.packetsReceived)
                                                        : 0.0;
        if (_stats.underruns == 0 && loss < 10.0) {
            LOGW(_tag, "jitter buffer overflow detected - forcing trim & release");
            amount = _samplesInQueue - overflowLimit;
        } else {
            LOGW(_tag, "jitter buffer overflow detected - releasing queue only (no trim, underruns=%zu loss=%.1f%%)",
                 static_cast<size_t>(_stats.underruns), loss);
        }
    } else if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd || maxTrim == 0 ||
               _stats.underruns != 0) {
        return;
    }

    if (_profile.jitterMaxExceededClipPerc > 0) {
        const uint64_t clipLevel =
            (100 + static_cast<uint64_t>(_profile.jitterMaxExceededClipPerc)) * _maxTarget / 100;
        if (_samplesInQueue < clipLevel) {
            _clipping = false;
            _clipSinceMs = 0;
        } else if (!_clipping) {
            _clipping = true;
            _clipSinceMs = nowMs;
        } else if (nowMs - _clipSinceMs >= static_cast<uint64_t>(std::max(0, _profile.jitterMaxExceededClipHangMs))) {
            _clipping = false;
            _clipSinceMs = 0;
            // Cut back to the midpoint of the targets.
            const uint64_t midpoint = _maxTarget - (_maxTarget - _minTarget) / 2;
            amount = _samplesInQueue > midpoint ? _samplesInQueue - midpoint : 0;
            LOGW(_tag, "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                 static_cast<size_t>(_samplesInQueue), static_cast<size_t>(_maxTarget), static_cast<size_t>(amount));
        }
    }

    if (amount == 0 && !overflow) {
        const double share = static_cast<double>(_profile.jitterTrimPercentage) / 100.0;
        if (share <= 0.0) {
            return;
        }
        const uint64_t target = trimTarget();
        if (_profile.mode == ConfigurationObjects::RtpProfile::jmLowLatency) {
            if (_samplesInQueue <= std::max(_minTarget, target)) {
                return;
            }
            amount = static_cast<uint64_t>(share * static_cast<double>(_samplesInQueue - target));
        } else {
            const uint64_t mid = _minTarget + (_maxTarget - _minTarget) / 2;
            if (_samplesInQueue <= std::max(target, mid)) {
                return;
            }
            amount = static_cast<uint64_t>(share * static_cast<double>(mid));
        }
    }
    if (amount == 0) {
        return;
    }
    if (maxTrim != 0) {
        amount = std::min(amount, maxTrim);
    }
    // Interleaved audio: part of a frame taken would put every later sample
    // in the other channel.
    amount -= amount % _frameSamples;
    if (amount == 0) {
        return;
    }

    uint64_t trimmed = 0;
    while (trimmed < amount && _samplesInQueue != 0) {
        if (_queue.size() == 0) {
            LOGE(_tag, "out-of-sync [1] detected in jitter buffer - resetting");
            reset();
            return;
        }
        RtpPacket* front = _queue.at(0).packet;
        const uint64_t taken = front->consumeSamples(amount - trimmed);
        if (taken > _samplesInQueue) {
            LOGE(_tag, "out-of-sync [2] detected in jitter buffer - resetting");
            reset();
            return;
        }
        _samplesInQueue -= taken;
        trimmed += taken;
        _stats.samplesTrimmed += taken;
        if (front->samplesRemaining() == 0) {
            // It arrived: the loss count passes it as if it had played, or
            // the next packet played would count it as missing.
            const bool carried = _carried != 0;
            countPast(popFront(), carried);
            front->releaseToPool();
        }
    }
    if (trimmed != 0) {
        if (_detailedLog) {
            char label[48];
            std::snprintf(label, sizeof(label), "trimmed %zu samples", static_cast<size_t>(trimmed));
            statsLine(4, label);
        }
        if (!_released) {
            _released = true;
            statusLine("trimQueueIfNecessary - releasing queue after trimming samples");
        }
    }
}

void JitterBuffer::logQueueReleased(const char* operation, int line) const
{
    LOGD(_tag, "%s:%d: _queueReleased = %s", operation, line, _released ? "true" : "false");
}

void JitterBuffer::packetLine(uint16_t sequence, uint32_t timestamp, const char* order, bool marker,
                              bool warning) const
{
    if (warning) {
        LOGW(_tag, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", _ssrc, sequence, timestamp,
             order != nullptr ? order : "?", marker ? 1 : 0, static_cast<size_t>(_samplesInQueue));
    } else {
        LOGD(_tag, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", _ssrc, sequence, timestamp,
             order != nullptr ? order : "?", marker ? 1 : 0, static_cast<size_t>(_samplesInQueue));
    }
}

void JitterBuffer::statsLine(int level, const char* label) const
{
    if (!_detailedLog) {
        return;
    }
    ILogger* logger = processLogger();
    const auto gate = static_cast<ILogger::Level>(std::clamp(level, 0, 4));
    if (logger == nullptr || !logger->isLoggable(gate)) {
        return;
    }
    const double loss = _stats.packetsReceived != 0 ? static_cast<double>(_stats.packetsLost) * 100.0 /
                                                          static_cast<double>(_stats.packetsReceived)
                                                    : 0.0;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "#JB# %s jit=%.3f ms siq=%zu bufMs=%.1f min=%zu max=%zu rel=%zu opt=%zu under=%zu over=%zu "
                  "pktsRx=%lu pktsLost=%lu (%.2f%%) discarded=%lu trimmed=%zu released=%d",
                  label != nullptr ? label : "periodic", _jitterMs, static_cast<size_t>(_samplesInQueue),
                  static_cast<double>(_samplesInQueue) / static_cast<double>(kSamplesPerMs),
                  static_cast<size_t>(_minTarget), static_cast<size_t>(_maxTarget),
                  static_cast<size_t>(releaseThreshold()), static_cast<size_t>(trimTarget()),
                  static_cast<size_t>(_stats.underruns), static_cast<size_t>(_stats.overflows),
                  static_cast<unsigned long>(_stats.packetsReceived), static_cast<unsigned long>(_stats.packetsLost),
                  loss, static_cast<unsigned long>(_stats.packetsDiscarded),
                  static_cast<size_t>(_stats.samplesTrimmed), _released ? 1 : 0);
    switch (gate) {
    case ILogger::Level::fatal:
        logger->f(_tag, "%s", line);
        break;
    case ILogger::Level::error:
        logger->e(_tag, "%s", line);
        break;
    case ILogger::Level::warning:
        logger->w(_tag, "%s", line);
        break;
    case ILogger::Level::info:
        logger->i(_tag, "%s", line);
        break;
    case ILogger::Level::debug:
        logger->d(_tag, "%s", line);
        break;
    }
}

void JitterBuffer::settingsLines(const char* when) const
{
    if (!_detailedLog) {
        return;
    }
    LOGD(_tag,
         "#JB# settings %s ssrc=0x%08X mode=%s jitterMinMs=%d jitterMaxMs=%d jitterMaxFactor=%d jitterTrimPct=%d "
         "jitterMaxTrimMs=%d",
         when, _ssrc, modeText(_profile.mode), _profile.jitterMinMs, _profile.jitterMaxMs, _profile.jitterMaxFactor,
         _profile.jitterTrimPercentage, _profile.jitterMaxTrimMs);
    LOGD(_tag,
         "#JB# settings %s lateSeqRange=%d lateTsRangeMs=%d underrunThreshMs=%d underrunAger=%d forceTrimAtMs=%d "
         "maxExceededClipPct=%d maxExceededClipHangMs=%d inactivityMs=%d signalledInactivityMs=%d "
         "zombieLifetimeMs=%d",
         when, _profile.latePacketSequenceRange, _profile.latePacketTimestampRangeMs,
         _profile.jitterUnderrunReductionThresholdMs, _profile.jitterUnderrunReductionAger,
         _profile.jitterForceTrimAtMs, _profile.jitterMaxExceededClipPerc, _profile.jitterMaxExceededClipHangMs,
         _profile.inboundProcessorInactivityMs, _profile.signalledInboundProcessorInactivityMs,
         _profile.zombieLifetimeMs);
}

void JitterBuffer::statusLine(const char* what) const
{
    if (!_statusLines) {
        return;
    }
    LOGD(_tag, "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, opt=%zu",
         what, _released ? 1 : 0, _jitterMs, static_cast<size_t>(_samplesInQueue), static_cast<size_t>(_minTarget),
         static_cast<size_t>(_maxTarget), static_cast<size_t>(_stats.samplesTrimmed),
         static_cast<size_t>(_stats.overflows), static_cast<size_t>(_stats.underruns),
         static_cast<size_t>(trimTarget()));
}

void JitterBuffer::logStats() const
{
    if (!_detailedLog) {
        return;
    }
    const float loss = _stats.packetsReceived != 0 ? static_cast<float>(_stats.packetsLost) * 100.0f /
                                                         static_cast<float>(_stats.packetsReceived)
                                                   : 0.0f;
    LOGD(_tag,
         "logStats: pktsRx=%lu, pktsLost=%lu (%.4f%%), pktsDiscarded=%lu, jit=%.4f, siq=%zu, min=%zu, max=%zu, "
         "trim=%zu, over=%zu, under=%zu, opt=%zu",
         static_cast<unsigned long>(_stats.packetsReceived), static_cast<unsigned long>(_stats.packetsLost),
         static_cast<double>(loss), static_cast<unsigned long>(_stats.packetsDiscarded), _jitterMs,
         static_cast<size_t>(_samplesInQueue), static_cast<size_t>(_minTarget), static_cast<size_t>(_maxTarget),
         static_cast<size_t>(_stats.samplesTrimmed), static_cast<size_t>(_stats.overflows),
         static_cast<size_t>(_stats.underruns), static_cast<size_t>(trimTarget()));
}
