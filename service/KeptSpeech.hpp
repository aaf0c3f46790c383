#pragma once

// What a proxy client keeps of the speech it wrote to the translation back
// end, so that a lost connection loses no speech.
//
// The back-end protocol has no acknowledgement, and no reply says which
// speech it answers.  The time a reply arrives proves nothing either: a
// translator that works in sentences answers a stretch only once it has
// ended, a back end slower than real time falls further behind as it goes,
// and two targets of one pipeline answer at lags of their own.  So nothing of
// a burst is let go while any of it may be unanswered:
//  - every speech frame of a burst is kept until the burst has ended, and
//  - every target that wants audio has finished answering it: the target's
//    translated speech came after the burst's end was written, and after the
//    target's answer to the burst before it was judged finished (a back end
//    answers in order; without that, the tail of the earlier answer would
//    pass for this one, and a back end behind by more than the talker's
//    pause would have its quiet between the two answers taken for the end
//    of both), and the target has since been quiet for longer than any
//    pause seen inside one of its answers after a burst's end on this
//    connection (and never less than Settings::quietMs).
// Two bursts answered in one run of speech cannot be told apart, so the
// later one waits for an answer of its own after it: the answer to a burst
// after it, or the keep bound.
// The judgement errs towards keeping: a target that never answers keeps the
// burst, and a pipeline whose audio targets are not known keeps every burst,
// until the keep bound (Settings::keepAfterEndMs after the burst first
// ended) lets it go.  What a lost connection hands on goes again, oldest
// burst first, each burst whole from its first kept frame; the next back end
// answers it again, so a listener may hear a phrase twice, never miss one.
//
// A pure class: no socket, thread or clock.  Times (milliseconds on one
// steady clock that never goes back) and wire events are passed in by the
// owner, in the order they happened on the wire.  Not thread-safe: the owner
// serialises every call (the proxy client holds its send lock).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

class KeptSpeech
{
public:
    struct Settings
    {
        // Bytes of speech kept in all (16-bit samples, 8000 per second: 16000
        // bytes a second).  90 s: a whole minute-long burst, with room for
        // the bursts before it that still wait for their answers.  Beyond it
        // the oldest ended burst goes whole, then the oldest speech of the
        // one burst left.
        size_t keptBytes = 90 * 16000;
        // An ended burst is let go this long after it first ended, answered
        // or not: a back end that has not finished by then chose not to, or
        // its answer would come too late to be of use.
        int64_t keepAfterEndMs = 30000;
        // The least quiet after a target's last translated speech that
        // counts as the end of its answer.  A sentence translator pauses
        // inside an answer for its own delay (half a second to a second);
        // 2 s is well beyond that.
        int64_t quietMs = 2000;
        // Added to the longest pause seen inside an answer on a connection,
        // when that pause makes the quiet longer than quietMs.
        int64_t quietMarginMs = 500;
    };

    // A burst handed on by connectionLost, to go again on the next
    // connection.
    struct Burst
    {
        // Its speech from its first kept frame on, frame after frame as it
        // was written: frameBytes holds each frame's size (their sum is
        // speech.size()).
        std::vector<uint8_t> speech;
        std::vector<uint32_t> frameBytes;
        // The burst's end was written: it goes again start, speech, end.
        // Otherwise it was still open; the rest of it follows on the next
        // connection, as the caller goes on.
        bool ended = false;
        // When it first ended (ended bursts only), to be handed back to
        // burstEnded when it ends again, so that going again never renews
        // its keep bound.
        int64_t firstEndedAtMs = 0;
    };

    // Counters since construction.
    struct Counters
    {
        uint64_t burstsFinished = 0;   // let go: every audio target finished answering
        uint64_t burstsExpired = 0;    // let go by the keep bound, not known to be answered
        uint64_t bytesExpired = 0;     // their speech
        uint64_t burstsOverBound = 0;  // bursts that lost speech to keptBytes (each counted once)
        uint64_t bytesOverBound = 0;   // the speech they lost
        uint64_t burstsHandedOn = 0;   // bursts given to a next connection
        uint64_t bytesHandedOn = 0;    // their speech
    };

    KeptSpeech() = default;
    explicit KeptSpeech(const Settings& settings);

    // The targets (their "idx") that want audio, from the pipeline
    // description.  known false: the description did not say, and no burst
    // is judged finished (a target not yet heard from may still answer):
    // only the keep bound lets go.  known true and none listed: no target
    // answers with speech, and a burst is finished once it ended.
    void setAudioTargets(std::span<const uint16_t> targets, bool known);

    // Wire events of the current connection, in the order they happened: the
    // rule judges "after" by that order (an answer read just before an end
    // was written may share its millisecond), and the clock only for quiet.

    // A pipeline was created on a new connection: what was learnt of the
    // previous back end's pauses is forgotten.
    void connectionOpened();
    // OP_START_OF_BURST was written.  A start inside an open burst
    // continues it.
    void burstStarted();
    // An OP_PCM frame with this speech was written whole.  Outside a burst
    // it is not kept: the back end ignores speech outside a burst.
    void speechWritten(std::span<const uint8_t> speech);
    // OP_END_OF_BURST was written.  firstEndedAtMs: when the burst first
    // ended, for a burst going again (Burst::firstEndedAtMs); 0 for a first
    // end (now).  A burst with no speech is not kept: nothing answers it.
    void burstEnded(int64_t nowMs, int64_t firstEndedAtMs = 0);
    // Translated speech for a target was read from the back end.
    void speechAnswered(uint16_t target, int64_t nowMs);
    // Lets go of the ended bursts that are finished or past their keep
    // bound.  Called whenever time has passed (the owner's loop).
    void advance(int64_t nowMs);

    // The connection is gone and its back end with it, which answers
    // nothing more: everything kept, oldest burst first, the open burst (if
    // it had speech) last.  Nothing is kept afterwards.
    std::vector<Burst> connectionLost();
    // Drops everything kept (a stop: nothing goes to a later start).
    void clear();
    // Of the ended bursts a lost connection handed on, those past their
    // keep bound by the time a next connection comes go, counted as
    // expired: the back end was away too long for them to be of use.
    void dropExpired(std::vector<Burst>& handedOn, int64_t nowMs);

    // Queries.
    size_t keptBytes() const { return _keptBytes; }
    // Ended bursts still kept, waiting for their answers.
    size_t endedBursts() const { return _ended.size(); }
    bool burstOpen() const { return _open; }
    // The quiet that ends a target's answer on this connection (ms).
    int64_t quietFor(uint16_t target) const;
    const Counters& counters() const { return _counters; }

private:
    struct Kept
    {
        std::deque<uint8_t> speech;
        std::deque<uint32_t> frameBytes;
        uint64_t endedEvent = 0;     // on this connection: the event its end was written in
        int64_t firstEndedAtMs = 0;  // for the keep bound
        bool overBound = false;      // has lost speech to keptBytes (counted once)
    };
    struct Target
    {
        uint16_t index = 0;
        bool answered = false;       // has answered with speech on this connection
        int64_t lastAnswerMs = 0;    // its latest translated speech on this connection
        uint64_t lastAnswerEvent = 0;   // and the event it came in
        int64_t longestPauseMs = 0;  // inside an answer after a burst's end, this connection
        // The event of its latest translated speech when the last burst was
        // let go: the next burst's answer comes after it.  0: none yet.
        uint64_t boundaryEvent = 0;
    };

    Target* findTarget(uint16_t index);
    bool finished(const Kept& burst, int64_t nowMs) const;
    void letGoOldest(bool expired);
    // The oldest ended burst goes: each target's answers so far are taken
    // as its answer to that burst or to those before it.
    void markAnswersSoFar();
    void enforceBound();
    static size_t bytesOf(const Kept& burst) { return burst.speech.size(); }

    Settings _settings;
    bool _targetsKnown = false;
    std::vector<Target> _targets;

    // Ended bursts, oldest first, then the open one.
    std::deque<Kept> _ended;
    Kept _current;
    bool _open = false;
    size_t _keptBytes = 0;

    // Wire events numbered in the order the owner reports them: "after" is
    // judged by that order, not by the clock, whose milliseconds may hold an
    // answer read just before an end was written and one read just after.
    uint64_t _events = 0;
    // This connection's last start and end written (events; 0: none yet).
    uint64_t _lastStartEvent = 0;
    uint64_t _lastEndEvent = 0;

    Counters _counters;
};
