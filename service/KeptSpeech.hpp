#pragma once

// What a proxy client keeps of the speech it wrote to the translation back
// end, so that a lost connection loses no speech.
//
// The back-end protocol has no acknowledgement, and no reply says which
// speech it answers.  The time a reply arrives proves nothing either: a
// translator that works in sentences answers a stretch only once it has
// ended, one that answers speech and nothing for silence falls quiet for as
// long as the talker paused, a back end slower than real time falls further
// behind as it goes, and two targets of one pipeline answer at lags of their
// own.  So nothing of a burst is let go while any of it may be unanswered:
// every speech frame of a burst is kept until the burst has ended and every
// target has finished answering it.
//
// A target has finished answering a burst when
//  - it answered the burst: its translated speech came after the burst's
//    first speech was written (a target that wants text only: its text came
//    after the burst's end), and after its answer to the burst before was
//    judged over (a back end answers in order; without that, the tail of the
//    earlier answer would pass for this one);
//  - and it has since been quiet, counted from its last answer or from the
//    burst's last speech written, whichever is later, up to the latest
//    moment the back end was shown alive, for longer than this back end has
//    shown it can take: its pace.  Silence written (the closing hold after
//    the talker stopped) is nothing new to answer, and translated speech
//    that is silence throughout (a back end that echoes that hold) answers
//    nothing: the quiet runs through both, as it does for a back end that
//    sends nothing for silence.
// A back end that has stopped is quiet too, so a quiet counts only while
// the back end could have spoken: once it has shown that it sends
// heartbeats, up to the last frame read from it, and, once the owner
// reports them, up to the last acknowledgement its TCP gave for what was
// written (a path that died silently acknowledges nothing).  An answer, or
// any frame, shows the back end alive up to its arrival, so the quiet that
// it ends counts whole, unless frames of a back end that sends heartbeats
// came further apart than Settings::aliveGapMs: it may have been stopped in
// between, and no quiet counts across such a gap.  A back end
// that went silent in every way so keeps its bursts until the connection
// is lost (they go again) or the keep bound passes.  One that never sends
// heartbeats is judged by the acknowledgements alone: a hang of its process
// behind a kernel that still acknowledges cannot be told from a finish.
// The pace of a target is the longest of
//  - its delay before answering: from a burst's first speech written to the
//    target's first answer to it, speech or text alike (taken only where no
//    later burst had begun, so that the answer cannot be the later one's),
//    and
//  - the pauses seen in its answers: from its last answer, or the last
//    speech written if that is later, to its next answer.
// A pause a back end makes inside an answer after the talker stopped is at
// most its delay (a translator speaks each stretch its delay after hearing
// it, so it never waits longer than that for what it heard last), so the
// pace is known from a burst's first answer, before the first long pause of
// that answer.  A burst answered only after its end measures its delay from
// the first speech as well, as long as the burst: a translator behind by
// more than the burst is so (its pauses after the end are up to its delay),
// but so is one that answers each burst whole at its end, whose answer ends
// as it begins.  The two tell apart over bursts of different lengths: the
// one behind answers each a constant delay after its first speech, the
// other a constant delay after its last.  Once bursts 2 s apart in length
// or more show the second (the wait after the last speech varies by less
// than half the lengths do), those bursts count by that wait.
// The quiet that ends an answer is the pace plus a margin (half
// the pace, at least Settings::quietMarginMs).  Until a target has shown its
// pace, nothing it answers is judged over.  The pace is what the target has
// shown over the last ten minutes (Settings::paceMemoryMs), and it is kept
// across connections: a back end that restarts is the same service, and the
// connection right after a cut, which gets everything kept at once, is where
// it is slowest.  Anchoring the quiet on the last speech written, not on the
// end mark, lets a back end that answers at once (it has finished before the
// end mark, written a hold after the talker stopped) have its burst let go a
// short quiet after its answer.
//
// Bursts are kept as the back end sees them: a start written inside an open
// burst (the next talker keyed up within the closing hold) begins a new
// burst at the back end, so it ends the kept one and begins another.  A
// burst whose speech is silence throughout (a key-up with nothing said:
// every sample within kSilentPeak of zero, far below a quiet talker) needs
// no answer and is not kept once it ended.  The translation of a text the
// daemon forwarded is no answer to a burst: a text target's next text after
// a forwarded one is taken for its translation.
//
// Each run of answers so judged finishes one burst: two bursts answered in
// one run of speech cannot be told apart, so the later one waits for an
// answer of its own after it (the answer to a burst after it), or for the
// keep bound: a repeat of one burst more at a cut, never a burst let go
// before any answer of its own came.  That holds for the bursts a new
// connection writes again at once as well.
// A burst let go unanswered (keep bound, size bound) may still have its
// answer to come while the target is still answering, or pausing within its
// pace: the next run of its answers is then owed to it, and must pass before
// the next burst can count as answered.  A target quiet beyond its pace when
// the burst goes owes nothing: a burst the back end left unanswered shifts
// later answers onto later bursts only until the exchange pauses.
//
// The judgement errs towards keeping: a target that never answers keeps the
// burst, and a pipeline whose targets are not known keeps every burst, until
// the keep bound (Settings::keepAfterEndMs after the burst first ended) lets
// it go.  What a lost connection hands on goes again, oldest burst first,
// each burst whole from its first kept frame; the next back end answers it
// again, so a listener may hear a phrase twice, never miss one.
//
// A pure class: no socket, thread or clock.  Times (milliseconds on one
// steady clock that never goes back) and wire events are passed in by the
// owner, in the order they happened on the wire: "after" is judged by that
// order (an answer read just before an end was written may share its
// millisecond), the clock only for quiet and delays.  Not thread-safe: the
// owner serialises every call (the proxy client holds its send lock).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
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
        // one burst left.  Speech held while the back end was away is
        // allowed beyond it (up to the owner's own bound on held speech), so
        // that the next connection, which writes everything kept and then
        // the held speech at once, never drops a burst going again to make
        // room for what was held.
        size_t keptBytes = 90 * 16000;
        // An ended burst is let go this long after it first ended, answered
        // or not: a back end that has not finished by then chose not to, or
        // its answer would come too late to be of use.
        int64_t keepAfterEndMs = 30000;
        // The quiet that ends a target's answer is its pace plus half of it,
        // and never less than its pace plus this: a back end that answers at
        // once (a pace of milliseconds) still gets half a second for the
        // network and its own scheduling, and is judged finished long before
        // the talker's next burst in a busy group.
        int64_t quietMarginMs = 500;
        int64_t quietMarginPercent = 50;
        // The pace is what a target has shown over this long: 10 minutes
        // remember its slowest moments through a conversation, and a back
        // end's delay is measured again at every burst it answers, yet one
        // long burst answered only at its end (a delay as long as the burst)
        // does not keep every later burst until the keep bound for good.
        int64_t paceMemoryMs = 10 * 60 * 1000;
        // Frames from a back end that sends heartbeats (its echo of the
        // daemon's, once a second) further apart than this leave a gap in
        // which it may have been stopped: no quiet counts across it.
        int64_t aliveGapMs = 2000;
    };

    // A target of the pipeline that answers, and with what: translated
    // speech, or, for a target that wants text and no audio, translated text.
    struct Target
    {
        uint16_t index = 0;
        bool byText = false;
        bool operator==(const Target&) const = default;
    };

    // The targets of a pipeline description (their "idx") that answer:
    // those whose "wantAudio" is not false answer with speech, those that
    // want no audio but text ("wantText" not false) with text; a target
    // that wants neither answers nothing.  A repeated idx counts once.
    // Nothing when the description does not list its targets, or lists one
    // without a valid "idx": nothing can then be known of who answers.
    static std::optional<std::vector<Target>> targetsOf(std::string_view description);

    // Every 16-bit little-endian sample within kSilentPeak of zero (a lone
    // odd byte says nothing).  Speech read from an odd byte on is taken as
    // it comes: silence read so looks loud, which keeps rather than lets go.
    static bool isSilence(std::span<const uint8_t> pcm);

    // One speech frame, as it was written.  held: it was held while the back
    // end was away (see Settings::keptBytes).
    struct Frame
    {
        std::vector<uint8_t> bytes;
        bool held = false;
    };

    // A burst handed on to the next connection.
    struct Burst
    {
        // Its speech from its first kept frame on, frame after frame as it
        // was written.
        std::vector<Frame> frames;
        // The burst's end was written: it goes again start, speech, end.
        // Otherwise it was still open; the rest of it follows on the next
        // connection, as the caller goes on.
        bool ended = false;
        // When it first ended (ended bursts only), to be handed back to
        // burstEnded when it ends again, so that going again never renews
        // its keep bound.
        int64_t firstEndedAtMs = 0;
        size_t bytes() const;
        size_t heldBytes() const;
    };

    // Counters since construction, and what is kept now.
    struct Counters
    {
        uint64_t burstsAnswered = 0;   // let go: every target finished answering
        uint64_t burstsGivenUp = 0;    // let go by the keep bound, not known to be answered
        uint64_t bytesGivenUp = 0;     // their speech
        uint64_t burstsOverBound = 0;  // bursts that lost speech to keptBytes (each counted once)
        uint64_t bytesOverBound = 0;   // the speech they lost
        uint64_t burstsHandedOn = 0;   // bursts a lost connection handed on (the open one too)
        uint64_t bytesHandedOn = 0;    // their speech
        uint64_t burstsResent = 0;     // ended bursts handed on that a next connection took
        uint64_t burstsKept = 0;       // now: ended bursts kept, on the connection or for the next
        uint64_t bytesKept = 0;        // now: speech kept, the open burst's too
    };

    KeptSpeech() = default;
    // heldBytes: the owner's bound on speech held while the back end is
    // away, allowed beyond Settings::keptBytes.
    explicit KeptSpeech(const Settings& settings, size_t heldBytes = 0);

    // The targets that answer, from the pipeline description (targetsOf).
    // known false: the description did not say, and no burst is judged
    // finished: only the keep bound lets go.  known true and none listed:
    // nothing answers, and a burst is finished once it ended.
    void setTargets(std::span<const Target> targets, bool known);

    // Wire events, in the order they happened on the connection.

    // A pipeline was created on a new connection.  Returns the ended bursts
    // a lost connection handed on, oldest first, to be written again before
    // anything else; those past their keep bound by now are let go (given
    // up) instead.  The pace learnt of each target stays.
    std::vector<Burst> connectionOpened(int64_t nowMs);
    // OP_START_OF_BURST was written.  A start inside an open burst ends it
    // (at nowMs, as burstEnded would) and begins a new one: the back end takes
    // it for a new burst.
    void burstStarted(int64_t nowMs);
    // An OP_PCM frame with this speech was written whole.  Outside a burst
    // it is not kept: the back end ignores speech outside a burst.  again:
    // speech going again after a lost connection; like held speech, it is
    // written at once, not as it was spoken.
    void speechWritten(std::span<const uint8_t> speech, int64_t nowMs, bool held = false, bool again = false);
    // OP_END_OF_BURST was written.  firstEndedAtMs: when the burst first
    // ended, for a burst going again (Burst::firstEndedAtMs); 0 for a first
    // end (now).  A burst with no speech, or with silence alone, is not
    // kept: nothing needs to answer it.
    void burstEnded(int64_t nowMs, int64_t firstEndedAtMs = 0);
    // OP_TEXT was written: each text target's next text may be its
    // translation rather than an answer to a burst.
    void textWritten(int64_t nowMs);
    // Translated speech, or translated text, for a target was read.  Each
    // counts only for the targets it answers for (Target::byText).  Speech
    // that is silence throughout (isSilence: a back end that echoes the
    // closing hold, or speaks a pause) answers nothing: like a back end that
    // sends nothing for silence, it is quiet then, though alive.
    void speechAnswered(uint16_t target, int64_t nowMs, bool silence = false);
    void textAnswered(uint16_t target, int64_t nowMs);
    // Signs that the back end was alive and reachable.  A frame was read from
    // it (heartbeat: the frame was its heartbeat; once one came, its silence
    // in every way means it has stopped).  Its TCP acknowledged what was
    // written, the latest acknowledgement arriving at atMs: the path worked
    // then.  A quiet counts only up to the latest moment both show.
    void heardFromBackEnd(int64_t nowMs, bool heartbeat);
    void pathAcknowledged(int64_t atMs);
    // Lets go of the ended bursts that are finished or past their keep
    // bound.  Called whenever time has passed (the owner's loop).
    void advance(int64_t nowMs);

    // The connection is gone and its back end with it, which answers
    // nothing more.  The ended bursts are kept for the next connection
    // (connectionOpened); the open burst, when it had speech, is returned,
    // since what the caller says next belongs behind it.
    std::optional<Burst> connectionLost();
    // Drops everything kept (a stop: nothing goes to a later start).  The
    // pace learnt stays.
    void clear();

    // Queries.
    bool burstOpen() const { return _open; }
    // The latest moment the back end was shown alive, as of nowMs.
    int64_t aliveUntil(int64_t nowMs) const;
    // Ended bursts waiting for their answers on this connection.
    size_t endedBursts() const { return _bursts.size() - (_open ? 1 : 0); }
    // Ended bursts a lost connection handed on, waiting for the next one.
    size_t handedOnBursts() const { return _handedOn.size(); }
    // Speech kept (the open burst's, the ended bursts', those handed on).
    size_t keptBytes() const { return _keptBytes; }
    // The pace a target has shown, and the quiet that ends its answer (ms),
    // as of the latest time passed in; nothing while it has not shown its
    // pace within Settings::paceMemoryMs (or is not a target).
    std::optional<int64_t> paceOf(uint16_t target) const;
    std::optional<int64_t> quietFor(uint16_t target) const;
    Counters counters() const;

private:
    // A burst whose every sample lies within this of zero is a key-up with
    // nothing said: -60 dBFS, far below the quietest talker.
    static constexpr int kSilentPeak = 32;

    struct Kept
    {
        std::deque<Frame> frames;
        size_t bytes = 0;
        size_t heldBytes = 0;
        uint64_t serial = 0;             // bursts in the order they began
        uint64_t firstSpeechEvent = 0;   // 0: no speech yet
        int64_t firstSpeechMs = 0;
        int64_t lastSpeechMs = 0;
        // The last speech above kSilentPeak: a back end has nothing new to
        // answer in the silence written after it (the closing hold).
        int64_t lastLoudMs = 0;
        // Every frame written as it was spoken: the time from the first to
        // the last is the burst's length.
        bool spokenLive = true;
        uint64_t endedEvent = 0;         // 0: still open
        int64_t endedMs = 0;
        int64_t firstEndedAtMs = 0;      // for the keep bound
        bool overBound = false;          // has lost speech to keptBytes (counted once)
        bool loud = false;               // some speech rose above kSilentPeak
    };
    // The longest delay and pause a target showed in each of the last few
    // spans of Settings::paceMemoryMs / kPaceSpans (ms; negative: none).
    static constexpr size_t kPaceSpans = 10;
    struct PaceSpan
    {
        int64_t number = -1;  // the span's number on the clock
        int64_t longestMs = -1;
    };
    // A burst whose first answer came only after its end: how long its
    // speech ran (first to last frame written) and how long after its last
    // speech the answer began.
    struct LateAnswer
    {
        int64_t atMs = 0;
        int64_t speechMs = 0;
        int64_t afterMs = 0;
    };
    static constexpr size_t kMaxLateAnswers = 64;
    struct TargetState
    {
        Target target;
        // Kept across connections.
        std::array<PaceSpan, kPaceSpans> pace{};
        std::deque<LateAnswer> lateAnswers;
        // This connection.
        bool answered = false;
        int64_t lastAnswerMs = 0;
        uint64_t lastAnswerEvent = 0;
        // Its answers up to this event belong to bursts it finished.
        uint64_t boundaryEvent = 0;
        // Texts forwarded on this connection whose translation has not come
        // yet (when each was written), for a target that answers by text.
        std::deque<int64_t> textsOwed;
        // The newest burst (serial) it finished answering, or that was let
        // go before it did.
        uint64_t finishedSerial = 0;
        // A burst was let go before it finished answering it: the next run
        // of its answers may be that burst's, and is owed to it.  One run
        // for any number of such bursts: their answers, had they come late,
        // would come together, and owing one run each would keep a target
        // that once fell behind (a busy group) from ever catching up.
        bool owes = false;
    };

    enum class LetGo
    {
        answered,
        givenUp,
        overBound,
    };

    void answered(uint16_t target, int64_t nowMs, bool text);
    TargetState* findTarget(uint16_t index);
    const TargetState* findTarget(uint16_t index) const;
    // The oldest burst the target has not finished answering, if any.
    const Kept* currentOf(const TargetState& target) const;
    // The target's quiet, up to what the back end has shown alive, since its
    // last answer or the burst's last speech, is past its pace.
    bool quietAfter(const TargetState& target, const Kept& burst, int64_t nowMs) const;
    // How long the back end has been shown quiet since sinceMs: up to the
    // latest moment it was shown alive, and not across a gap in its signs.
    int64_t quietSince(int64_t sinceMs, int64_t nowMs) const;
    const Kept* nextOf(const Kept& burst) const;
    bool hasAnswered(const TargetState& target, const Kept& burst) const;
    // The pace as of nowMs (negative: not shown within the memory), and the
    // quiet that ends an answer at that pace.
    int64_t paceAt(const TargetState& target, int64_t nowMs) const;
    // What the bursts answered only after their end show (negative: none).
    int64_t lateAnswersPace(const TargetState& target, int64_t nowMs) const;
    int64_t quietOf(int64_t paceMs) const;
    void raisePace(TargetState& target, int64_t ms, int64_t nowMs) const;
    int64_t spanOf(int64_t nowMs) const;
    // Finishes, for one target, every owed run and burst the quiet allows.
    void judge(TargetState& target, int64_t nowMs);
    void letGoOldest(LetGo why);
    void enforceBound();
    void forgetConnection();
    void dropHandedOnExpired(int64_t nowMs);
    void removeBytes(size_t bytes, size_t heldBytes);
    Burst handOn(Kept& kept, bool ended);

    Settings _settings;
    size_t _heldAllowance = 0;
    bool _targetsKnown = false;
    std::vector<TargetState> _targets;

    // Bursts of this connection in the order they began; the last one is
    // open while _open.
    std::deque<Kept> _bursts;
    bool _open = false;
    uint64_t _serials = 0;
    // Ended bursts a lost connection handed on, oldest first.
    std::vector<Burst> _handedOn;
    size_t _keptBytes = 0;
    size_t _heldKept = 0;
    // The open burst's speech a lost connection handed back to the owner,
    // which writes it again on the next one: still kept, in the counters.
    size_t _openAwayBytes = 0;

    // Liveness.  Kept across connections: whether the back end sends
    // heartbeats, and whether the owner reports acknowledgements.
    bool _heartbeatsShown = false;
    bool _pathWatched = false;
    // This connection: the last frame read, the last acknowledgement.
    int64_t _heardMs = 0;
    int64_t _pathAliveMs = 0;
    // Where the latest gap in the back end's signs of life began (0: none).
    int64_t _gapFromMs = 0;

    // Wire events numbered in the order the owner reports them.
    uint64_t _events = 0;
    // The latest time passed in, for the queries.
    int64_t _nowMs = 0;
    // The last speech written on this connection (0: none yet).
    uint64_t _lastSpeechEvent = 0;
    int64_t _lastSpeechMs = 0;

    Counters _counters;
};
