#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/Networking.hpp"

class RtpPacket;

// Receives the samples a poll hands out, before muting and silencing: a
// bridging group re-sends what its talkers say.  Called under the owner's
// lock, on the polling thread; must not call back into the buffer's owner.
class IPolledAudioSink
{
public:
    virtual ~IPolledAudioSink() = default;
    virtual void onAudioPolled(const int16_t* samples, size_t count) = 0;
};

// One talker's playout queue: decoded RTP packets in sequence order, released
// for playout once enough audio is buffered, trimmed when it grows too long,
// and played out sample by sample by the speaker's polls.
//
// A pure core: no clock (every call that needs the time is given nowMs, steady
// milliseconds), no thread, no lock.  Its owner (the talker's inbound
// processor) serialises every call under its own mutex.
//
// Sample counts use a fixed 8 samples per millisecond whatever the engine's
// audio rate (kSamplesPerMs); so do RTP timestamps when compared with the
// profile's millisecond ranges.
//
// Sequence numbers and timestamps are compared with serial-number arithmetic
// (RFC 1982): a talker's random start values make a 16- or 32-bit wrap
// possible at any moment, and a wrap is just the next packet.  A distance of
// exactly half the number space counts as "behind", so a jump of 2^15
// sequence numbers or 2^31 timestamp units starts a new talk spurt.
//
// Ownership: packets handed to put become the buffer's (see put); the buffer
// returns every packet it holds to its pool (RtpPacket::releaseToPool) when
// played out, trimmed, discarded, reset or destroyed.
class JitterBuffer
{
public:
    static constexpr uint64_t kSamplesPerMs = 8;
    // Trim target before any poll has been seen and no jitterForceTrimAtMs
    // is set: 600 ms at 8 samples/ms, long enough for a relay path's jitter
    // before the poll rate is known.
    static constexpr uint64_t kDefaultTrimTargetSamples = 4800;
    // Interval assumed before polls have been measured, and the floor of the
    // measured one in the release threshold: ms.
    static constexpr double kDefaultPollIntervalMs = 60.0;
    // Sequence gaps of 2 to 11 are concealed at arrival (1 to 10 packets);
    // a longer gap is a loss burst that concealment would only smear.
    static constexpr uint32_t kMinConcealedGap = 2;
    static constexpr uint32_t kMaxConcealedGap = 11;
    static constexpr size_t kMaxConcealmentPackets = kMaxConcealedGap - 1;
    // Packets with the marker bit that still start a talk spurt; a talker
    // that marks every packet is judged by the range rule from the fifth on.
    static constexpr uint64_t kMaxSpurtMarkers = 4;
    // Queue entries reserved at construction (grows, never shrinks).
    static constexpr size_t kInitialQueueCapacity = 64;

    // Where an arriving packet went.
    enum class Placement
    {
        first,       // queue was empty
        inOrder,     // after the last queued packet
        outOfOrder,  // inserted before a later queued packet
        replacedConcealment,  // took the place of the concealment queued for it
        duplicate,   // its sequence number is queued already, or it (or its concealment) was just played
        noInsert,    // no place for it (it is behind the whole queue)
        late,        // behind the last played packet
    };
    static const char* placementText(Placement placement);

    // A sequence gap to conceal before an arriving packet: count packets with
    // sequence numbers firstSequence onward and timestamps firstTimestamp +
    // i x timestampStep.
    struct Gap
    {
        uint16_t firstSequence = 0;
        uint32_t count = 0;
        int32_t timestampStep = 0;
        uint32_t firstTimestamp = 0;
    };

    struct PutResult
    {
        Placement placement = Placement::first;
        // The buffer took the packet (queued it).  When false the caller
        // still owns it and releases it.
        bool queued = false;
        // The packet started a new talk spurt: sequencing and timing start
        // afresh, and what the queue held plays out ahead of it.
        bool newTalkSpurt = false;
        // Milliseconds since the previous packet arrived (0 for the first).
        uint64_t arrivalDeltaMs = 0;

        bool accepted() const
        {
            return placement == Placement::first || placement == Placement::inOrder ||
                   placement == Placement::outOfOrder || placement == Placement::replacedConcealment;
        }
    };

    // How a poll hands audio out.
    struct PlayoutControl
    {
        // Consume the audio but output nothing (and report 0 samples).
        bool silenced = false;
        // Output silence in place of the audio.
        bool localRxMute = false;
        // Sees every sample played, before silencing and muting; lent.
        IPolledAudioSink* forward = nullptr;
    };

    // Counters.  The first six are the ones the logs print; underruns decays
    // while audio flows.  The totals never decay or reset with the queue.
    struct Stats
    {
        uint64_t packetsReceived = 0;
        // Packets never received: concealment still standing in, and gaps
        // found as the queue is played or trimmed past them.  What a trim
        // drops was received: it counts in samplesTrimmed only.
        uint64_t packetsLost = 0;
        uint64_t packetsDiscarded = 0;  // late, duplicate and unplaceable packets
        uint64_t samplesTrimmed = 0;
        uint64_t underruns = 0;
        uint64_t overflows = 0;         // printed as "over"; never advanced
        uint64_t underrunsTotal = 0;
        uint64_t concealedPackets = 0;  // concealment packets queued
        uint64_t talkSpurts = 0;        // new talk spurts detected
    };

    // tag: the owner's log tag (copied); ssrc: printed in packet lines.
    // detailedLog: the "#JB#" lines; statusLines: the "#JBSI#" lines.
    // frameSamples: samples of one interleaved frame of the audio queued (the
    // engine's channel count); trims remove whole frames only.
    JitterBuffer(const ConfigurationObjects::RtpProfile& profile, const char* tag, uint32_t ssrc, bool detailedLog,
                 bool statusLines, uint32_t frameSamples = 1);
    ~JitterBuffer();

    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // The gap between the newest packet received and an arriving one, when
    // it is one the buffer conceals (2 to 11 sequence numbers).  False when
    // there is nothing to conceal or no packet was received since the last
    // reset.  The caller makes the concealment packets and hands them to put.
    bool concealmentGap(uint16_t sequence, uint32_t timestamp, Gap& gap) const;

    // How far an arriving packet lies after the newest one received, in
    // sequence numbers (1: the next one; 0 when it is not after it or nothing
    // was received since the last reset or talk spurt).
    uint16_t distanceAfterNewest(uint16_t sequence) const
    {
        const auto distance = static_cast<uint16_t>(sequence - _newestRxSeq);
        return _haveNewestRx && distance < 0x8000 ? distance : 0;
    }

    // The newest packet received (meaningful while distanceAfterNewest can
    // be non-zero).
    uint16_t newestSequence() const { return _newestRxSeq; }
    uint32_t newestTimestamp() const { return _newestRxTs; }

    // The packet would start a new talk spurt if it were put now (nothing
    // changes).
    bool wouldStartTalkSpurt(uint16_t sequence, uint32_t timestamp, bool marker) const;

    // An arriving packet that its owner holds back undecoded, to be put
    // later (with arrivalNoted): its arrival goes into the jitter estimate
    // now, in arrival order, as if it had been put.  result.arrivalDeltaMs
    // as put's.
    void noteArrival(uint32_t timestamp, uint64_t nowMs, PutResult& result);

    // A copy of a packet its owner holds back: discarded as put would discard
    // a copy of a queued packet (counters, log, jitter).
    void discardCopy(uint16_t sequence, uint32_t timestamp, uint64_t nowMs, PutResult& result);

    // Judges an arriving packet before it is decoded: one that put would
    // discard as a copy of a packet this spurt already took, or as late, is
    // discarded here with the same counters, logs and jitter update (result
    // as put's).  It must not reach the decoder: Speex, AMR and the other
    // decoders that carry state from frame to frame would take a frame
    // twice, or one from the past, and distort the audio after it.  With
    // inSequenceOnly (the decoder carries state) a packet that later ones of
    // its spurt overtook (trailsNewest) is discarded as late as well: they
    // were decoded already.  False: nothing happened; decode the packet and
    // put it (result.newTalkSpurt: put will take it as the start of a new
    // talk spurt).
    bool discardBeforeDecode(uint16_t sequence, uint32_t timestamp, bool marker, uint64_t nowMs,
                             bool inSequenceOnly, PutResult& result);

    // The packet lies behind the newest one received in this spurt, by less
    // than the late ranges in both sequence number and timestamp: one the
    // network let later packets overtake.  A copy of the newest is not
    // behind it, and a packet further behind is a sender that restarted its
    // numbers.
    bool trailsNewest(uint16_t sequence, uint32_t timestamp) const;

    // Takes one decoded packet: talk-spurt detection, jitter, the late test,
    // then its place in the queue.  concealment: packets made for the gap
    // before it (concealmentGap), in sequence order; the buffer takes them in
    // every case, queues them ahead of a first or in-order packet (they count
    // as lost) and releases them otherwise.  The packet itself is queued when
    // it is accepted and queueing is on (result.queued); otherwise the caller
    // keeps it.  Call settle afterwards.  arrivalNoted: the packet was held
    // back and noteArrival took its arrival (at nowMs, its arrival time), so
    // the jitter estimate and the last arrival are left as they are.
    PutResult put(RtpPacket* packet, uint16_t sequence, uint32_t timestamp, bool marker, uint64_t nowMs,
                  std::span<RtpPacket* const> concealment, bool queueing, bool arrivalNoted = false);

    // After an accepted packet: releases a buffering queue that reached the
    // release threshold, then trims a queue that grew too long.
    void settle(uint64_t nowMs);

    // Plays out up to count samples into buffer (mix: added with
    // saturation; else written).  Returns the samples produced, 0 when
    // silenced.  A request the queue cannot cover is an underrun: the
    // caller fills the rest.
    size_t poll(int16_t* buffer, size_t count, bool mix, uint64_t nowMs, const PlayoutControl& control);

    // Drops every packet and starts buffering again (new decoder, queue
    // bookkeeping found out of step).  Statistics are kept.
    void reset();

    // Releases a buffering queue for playout now (end of transmission, or a
    // talker that fell silent); reason goes to the debug log.
    void release(const char* reason);

    // Adds count samples to the end of the newest audio still to be heard:
    // the last packet queued, or the one being played when none is queued.
    // It plays them right after its own, with no packet, sequence number or
    // timestamp of their own (a decoder's resampler letting out the end of
    // a stream).  The two are joined in the packet's decode scratch, which
    // is free outside a decode.  False, changing nothing, when nothing is
    // left to hear or the joined samples would not fit the scratch.
    bool extendNewestAudio(const int16_t* samples, size_t count);

    // A poll of count samples reaches the end of everything the talker sent:
    // the queue is playing and holds less than that, so the poll runs short
    // unless more arrives first.  What a decoder still holds of the stream
    // belongs right behind it (extendNewestAudio, or playNextOnItsOwn when
    // nothing is left).  A queue whose packets arrive just in time never
    // holds less than a poll.
    bool isPlayingOutWithoutSuccessor(size_t count) const { return _released && samplesAvailable() < count; }

    // Plays a packet that belongs to no sequence (a decoder's tail) next, when
    // the queue is playing and everything before it has been heard.  Takes
    // it (true) or leaves it with the caller (false, nothing changed).
    bool playNextOnItsOwn(RtpPacket* packet);

    // Forgets the last played packet, so the next one is not judged late or
    // a new spurt against it (end of a transmission).
    void forgetPlayed();

    // A retired talker heard again: not released, nothing played, poll
    // statistics and the underrun and overflow counts to 0.
    void resurrect();

    bool isReleased() const { return _released; }
    // No packet waits in the queue (the one being played out aside).
    bool isQueueEmpty() const { return _queue.size() == 0; }
    // Nothing left to play: no queued packet and none being played out.
    bool isDrained() const { return _queue.size() == 0 && _current == nullptr; }
    size_t queueLength() const { return _queue.size(); }
    // Samples a poll can still hand out before it needs another packet:
    // those queued and what is left of the one being played.
    uint64_t samplesAvailable() const;
    uint64_t samplesInQueue() const { return _samplesInQueue; }
    uint64_t minTarget() const { return _minTarget; }
    uint64_t maxTarget() const { return _maxTarget; }
    double jitterMs() const { return _jitterMs; }
    double pollIntervalEwmaMs() const { return _pollIntervalEwmaMs; }
    const Stats& stats() const { return _stats; }
    uint64_t releaseThreshold() const;
    uint64_t trimTarget() const;

    // Recomputes the buffering targets from jitter, losses, poll size and
    // underruns (after each jitter update and each return to buffering).
    void recalculateBounds();

    // Log lines, under the owner's tag.  statsLine and settingsLines write
    // only with detailedLog; statusLine only with statusLines; logStats is
    // the owner's periodic statistics (detailedLog).  level: 0 fatal .. 4
    // debug.
    void statsLine(int level, const char* label) const;
    void settingsLines(const char* when) const;
    void statusLine(const char* what) const;
    void logStats() const;

private:
    struct Entry
    {
        RtpPacket* packet = nullptr;
        uint64_t arrivalMs = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        bool concealment = false;  // made for a packet that had not arrived
        uint32_t spurt = 0;        // the talk spurt it was queued in (_spurt then)
    };

    // A ring of entries with insertion in the middle for reordered packets.
    // Grows by doubling, never shrinks, so a steady stream allocates nothing.
    class Queue
    {
    public:
        explicit Queue(size_t capacity) : _entries(capacity) {}
        size_t size() const { return _count; }
        Entry& at(size_t i) { return _entries[(_head + i) & (_entries.size() - 1)]; }
        const Entry& at(size_t i) const { return _entries[(_head + i) & (_entries.size() - 1)]; }
        Entry popFront();
        void insert(size_t index, const Entry& entry);
        void clear() { _head = _count = 0; }

    private:
        std::vector<Entry> _entries;  // power-of-two size
        size_t _head = 0;
        size_t _count = 0;
    };

    void releaseConcealment(std::span<RtpPacket* const> concealment);
    bool startsTalkSpurt(uint16_t sequence, uint32_t timestamp, bool marker);
    // startsTalkSpurt's judgement with the run of marked packets in markers,
    // so that it can be made ahead without changing anything.
    bool judgeTalkSpurt(uint16_t sequence, uint32_t timestamp, bool marker, uint64_t& markers, bool log) const;
    // The range rule of a talk spurt against the newest packet received, for
    // a stream of which nothing has been played or waits to be.
    bool restartsUnplayedStream(uint16_t sequence, uint32_t timestamp, bool log) const;
    // The packet's slot was played already: a copy of the last played packet
    // (playedAlready), or one behind the played position (late).
    bool wasHeard(uint16_t sequence, uint32_t timestamp, bool& playedAlready) const;
    // Discards a packet that wasHeard, counting and logging it as a
    // duplicate or a late packet; false when it was not heard.
    bool discardHeard(uint16_t sequence, uint32_t timestamp, PutResult& result);
    // The packet with these numbers is queued in (or was the last played of,
    // or is the newest received of) the current spurt: a copy of one already
    // taken.
    bool isCopyOfThisSpurt(uint16_t sequence, uint32_t timestamp) const;
    // trailsNewest, and ahead of what this spurt played.
    bool isOvertakenInThisSpurt(uint16_t sequence, uint32_t timestamp) const;
    // Counts and logs a packet discarded as late (an underrun, as the
    // playout position passed it).
    void countLate();
    // Starts the arrival and playout bookkeeping afresh for a new talk
    // spurt, as reset does, but keeps the audio still waiting to be heard.
    void startTalkSpurt();
    // Back to buffering with nothing received or played: the part of a reset
    // that a new talk spurt shares.
    void restartSequencing();
    void updateJitter(uint32_t timestamp, uint64_t nowMs, uint64_t& deltaMs);
    void returnToBuffering();
    void releaseCurrent();
    // Takes the front entry off the queue, counting off an ended spurt's.
    Entry popFront();
    // Moves the loss count past an entry leaving the queue, played or
    // trimmed (carried: an ended spurt's), counting the sequence numbers
    // skipped since the last one as lost.
    void countPast(const Entry& entry, bool carried);
    // Counts the packets missing between position and sequence as lost and
    // moves position to sequence; nothing when sequence is not after it.
    void countGap(uint16_t& position, uint16_t sequence);
    void trimIfNecessary(uint64_t nowMs);
    // Writes k samples of the current packet and consumes them.
    void playCurrent(int16_t* out, size_t k, bool mix, const PlayoutControl& control);
    void logQueueReleased(const char* operation, int line) const;
    void packetLine(uint16_t sequence, uint32_t timestamp, const char* order, bool marker, bool warning) const;

    // Settings, from the profile copy.
    ConfigurationObjects::RtpProfile _profile;
    char _tag[64];
    uint32_t _ssrc;
    bool _detailedLog;
    bool _statusLines;
    uint32_t _frameSamples;

    // Queue.
    Queue _queue{kInitialQueueCapacity};
    RtpPacket* _current = nullptr;
    uint64_t _samplesInQueue = 0;
    bool _released = false;
    // The first _carried entries belong to talk spurts that have ended: they
    // play out ahead of the current spurt's packets, which are placed only
    // behind them, and their numbers are never compared with the current
    // spurt's.  _carriedPlayable: they had been released for playout when
    // their spurt ended, so polls hand them out while the new spurt buffers;
    // otherwise they wait for the release like any queued audio.
    size_t _carried = 0;
    bool _carriedPlayable = false;
    // Numbers the talk spurts, so that kept entries of two ended spurts are
    // told apart.  _keptPlayed: the last packet played or trimmed of an
    // ended spurt (the one it ended with, then each kept entry as it leaves
    // the queue), from which the gaps in its kept audio are counted; the
    // current spurt's own positions (_lastPlayedSeq, _countedSeq) restart
    // with it.
    uint32_t _spurt = 0;
    bool _haveKeptPlayed = false;
    uint32_t _keptPlayedSpurt = 0;
    uint16_t _keptPlayedSeq = 0;
    uint64_t _minTarget = 0;
    uint64_t _maxTarget = 0;

    // Arrival side.  lastRx: the last packet accepted, for the jitter
    // estimate; newestRx: the newest sequence number received, from which
    // gaps are measured (a reordered old packet must not reopen a gap that
    // was already concealed).
    bool _haveRx = false;
    uint16_t _lastRxSeq = 0;
    uint32_t _lastRxTs = 0;
    uint64_t _lastArrivalMs = 0;
    bool _haveNewestRx = false;
    uint16_t _newestRxSeq = 0;
    uint32_t _newestRxTs = 0;
    double _jitterMs = 0.0;
    uint64_t _consecutiveMarkers = 0;
    uint32_t _lateSeqRange = 0;
    uint32_t _lateTsRange = 0;

    // Playout side.
    bool _havePlayed = false;
    uint16_t _lastPlayedSeq = 0;
    uint32_t _lastPlayedTs = 0;
    // The last packet played was concealment: its timestamp is an estimate.
    bool _lastPlayedConcealment = false;
    // The last packet of this spurt played or trimmed, from which gaps are
    // counted as lost.  Apart from _lastPlayedSeq: a trimmed packet arrived,
    // so what it skips is no loss, but it was never heard, so the late and
    // copy rules must not take it for played.
    bool _haveCounted = false;
    uint16_t _countedSeq = 0;
    int64_t _agerCountdown = 0;
    uint64_t _deliveredMsSinceShortfall = 0;
    uint64_t _pollCount = 0;
    uint64_t _polledSamples = 0;
    bool _havePolled = false;
    uint64_t _lastPollMs = 0;
    double _pollIntervalEwmaMs = 0.0;
    bool _clipping = false;
    uint64_t _clipSinceMs = 0;

    Stats _stats;
};
