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
//    burst's last speech written, whichever is later, for longer than this
//    back end has shown it can take: its pace.
// The pace of a target is the longest of
//  - its delay before answering: from a burst's first speech written to the
//    target's first answer to it (taken only where no later burst had begun,
//    so that the answer cannot be the later one's), and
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
// Each run of answers so judged finishes one burst: two bursts answered in
// one run of speech cannot be told apart, so the later one waits for an
// answer of its own after it (the answer to a burst after it), or for the
// keep bound; a back end slower than the pace it has shown (its lag still
// growing) has its quiet after the earlier answer taken for nothing more.
// Bursts that had ended before the run began (those a new connection
// writes again at once) are the exception: the back end had them whole
// before it answered, and the run that finishes the first finishes them.
// A burst let go unanswered (keep bound, size bound) is not an answer: each
// target that had not finished it still owes it a run of answers, which
// must pass before the next burst can count as answered.  A connection that
// began by writing several bursts again at once, or a busy group whose
// answers run into each other, so keeps each burst until the answer to the
// next one: a repeat of one burst more at a cut, never a loss.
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
    // OP_START_OF_BURST was written.  A start inside an open burst continues
    // it.
    void burstStarted();
    // An OP_PCM frame with this speech was written whole.  Outside a burst
    // it is not kept: the back end ignores speech outside a burst.
    void speechWritten(std::span<const uint8_t> speech, int64_t nowMs, bool held = false);
    // OP_END_OF_BURST was written.  firstEndedAtMs: when the burst first
    // ended, for a burst going again (Burst::firstEndedAtMs); 0 for a first
    // end (now).  A burst with no speech is not kept: nothing answers it.
    void burstEnded(int64_t nowMs, int64_t firstEndedAtMs = 0);
    // Translated speech, or translated text, for a target was read.  Each
    // counts only for the targets it answers for (Target::byText).
    void speechAnswered(uint16_t target, int64_t nowMs);
    void textAnswered(uint16_t target, int64_t nowMs);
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
    struct Kept
    {
        std::deque<Frame> frames;
        size_t bytes = 0;
        size_t heldBytes = 0;
        uint64_t serial = 0;             // bursts in the order they began
        uint64_t firstSpeechEvent = 0;   // 0: no speech yet
        int64_t firstSpeechMs = 0;
        int64_t lastSpeechMs = 0;
        uint64_t endedEvent = 0;         // 0: still open
        int64_t endedMs = 0;
        int64_t firstEndedAtMs = 0;      // for the keep bound
        bool overBound = false;          // has lost speech to keptBytes (counted once)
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
        // The first answer after the boundary: where its current run of
        // answers began.
        uint64_t runStartEvent = 0;
        // Where the run that finished its last burst began (0: none): a
        // burst that had ended before then, written whole before the back
        // end started on that run, was answered in it too.
        uint64_t finishingRunStartEvent = 0;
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

    // Wire events numbered in the order the owner reports them.
    uint64_t _events = 0;
    // The latest time passed in, for the queries.
    int64_t _nowMs = 0;
    // The last speech written on this connection (0: none yet).
    uint64_t _lastSpeechEvent = 0;
    int64_t _lastSpeechMs = 0;

    Counters _counters;
};
