#pragma once

// The transmit session of one microphone side: when to ask the group for a
// transmission, what to write into it on each 10 ms tick, when to let it go,
// and what to do when the group refuses or ends it.  Translated speech is
// never thrown away because a begin was refused or a transmission was cut:
// it waits here until a later transmission carries it.
//
// A pure core: no engine, no clock, no lock.  The server feeds it the group's
// transmit and receive events, the translated speech and the tick, each with
// the time, and carries out what the returned Output asks (begin, write a
// block, end).  The whole behaviour is the transition table below; the tests
// walk that same table.
//
// States:
//  - idle: nothing queued, no transmission.
//  - requested: speech waits; a begin is outstanding, or a retry is due at
//    _dueAtMs (after a refusal, a cut or while the group is left).
//  - transmitting: the group confirmed the transmission; each tick writes
//    the lead-in silence, then the speech.
//  - draining: the speech ran out; silence keeps the transmission open for a
//    short gap (a second reply of the same utterance continues it without a
//    second lead-in, and the last blocks pass the engine's queue hops and the
//    encoder's framing before the end); when the gap passes the session ends
//    the transmission.
//
// Samples are counted exactly once: written (lead-in and speech apart),
// dropped by the backlog bound, or still queued.  A transmission cut short
// never sent its last blocks (those still on their way to the group and the
// encoder's part-frame): the engine keeps them, the server takes them back
// for a while after the end (reclaiming) and says how many (reclaim); the
// session finds them among the blocks it wrote last and queues their speech
// again, in front, so the next transmission sends it.
//
// Threads: one owner (the server's _mainQ); no internal locking.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

class TransmitSession
{
public:
    // 10 ms of 8 kHz mono.
    static constexpr uint32_t kBlockSamples = 80;

    enum class State : uint8_t
    {
        idle,
        requested,
        transmitting,
        draining,
    };

    enum class Event : uint8_t
    {
        speech,      // translated speech was queued
        started,     // onGroupTxStarted (also "already transmitting")
        ended,       // onGroupTxEnded
        failed,      // onGroupTxFailed: Context::status holds the code
        usurped,     // onGroupTxUsurpedByPriority (an end follows)
        maxTxTime,   // onGroupMaxTxTimeExceeded (an end follows)
        rxStarted,   // onGroupRxStarted
        rxEnded,     // onGroupRxEnded
        left,        // onGroupLeft
        joined,      // onGroupJoined
        tick,        // the 10 ms tick
        reclaimed,   // speech a cut transmission did not send is queued again
    };

    // What must hold, besides the state and the event, for a row to apply.
    // Rows are tried in table order; the first that matches is taken.
    enum class Guard : uint8_t
    {
        any,
        queued,  // speech waits
        empty,   // no speech waits
        due,     // requested: a begin may go out now; draining: the gap is over
        held,    // the device cannot take a block now (muted, stopped, no instance)
    };

    enum class Action : uint8_t
    {
        none,
        begin,       // ask the group for a transmission
        end,         // end the transmission
        open,        // the transmission is ours: the lead-in is due first
        write,       // write the next block (lead-in, then speech)
        drain,       // speech ran out: start the gap, write a block of silence
        silence,     // write a block of silence
        retryLater,  // refused: begin again after the back-off or the hang time
        resume,      // the transmission was cut: begin again for the rest
        retrySoon,   // the group's receiver went quiet: begin after the hang time
        noteCut,     // the next retry waits for the group to settle
        leave,       // no begins while the group is left
        rejoin,      // the group is back: begin at once
        release,     // ended with nothing queued: what it did not send may come back
    };

    struct Transition
    {
        State from;
        Event event;
        Guard guard;
        State to;
        Action action;
    };

    // Codes of onGroupTxFailed this session reacts to by name.
    static constexpr int32_t kNotConnected = -3;
    static constexpr int32_t kPriorityConflict = -6;
    static constexpr int32_t kRxActiveOnNonFdx = -7;

    struct Settings
    {
        // Silence ahead of the speech of a new transmission: 26 blocks,
        // 260 ms, so the far end's jitter buffer and squelch open before the
        // first word.
        uint32_t leadInSamples = 26 * kBlockSamples;
        // Speech a side may hold: 5 minutes at 8 kHz.  Beyond it whole
        // waiting utterances go, oldest first, so a group that stays busy
        // costs bounded memory; the utterance on air goes on (see queue).
        // A back end answers a burst all at once, so one utterance is as
        // long as the talker held the key: at 60 s a transmission of a
        // minute and a half lost its first half minute on an idle group.
        uint64_t maxBacklogSamples = 5 * 60 * 8000;
        // How long the transmission stays open on silence after the speech
        // ran out: long enough for the next reply of one utterance, short
        // enough not to hold a half-duplex channel noticeably.
        int64_t gapHoldMs = 300;
        // Back-off between begins the group refuses: doubling from the first
        // to the last value.
        int64_t retryFirstMs = 250;
        int64_t retryMaxMs = 4000;
        // A half-duplex group stays busy this long after its last received
        // audio (the engine's hang time, with a margin).
        int64_t hangMs = 800;
        // A begin that got neither a start nor a refusal in this time is sent
        // again (an event lost on a stopping queue must not stall the side).
        int64_t replyTimeoutMs = 5000;
        // After a transmission ends, how long what it did not send may still
        // come back (blocks on their way through a busy engine included).
        int64_t reclaimWindowMs = 5000;
        // The blocks written last that a reclaim is matched against: 2 s.
        uint64_t historySamples = 2 * 8000;
    };

    // The facts that come with an event.
    struct Context
    {
        int64_t nowMs = 0;
        // failed: the code; the hang time still to run (half-duplex busy).
        int32_t status = 0;
        int64_t hangRemainingMs = 0;
        // tick: can the device take a block now?
        bool writable = true;
    };

    // What the caller does after an event, in this order: end, begin, write.
    struct Output
    {
        bool begin = false;
        bool end = false;
        bool write = false;
        // Of the written block: lead-in samples and speech samples (the rest
        // of the 80 is silence padding or gap silence).
        uint32_t leadInSamples = 0;
        uint32_t speechSamples = 0;
        int16_t block[kBlockSamples] = {};
    };

    struct Counters
    {
        uint64_t queuedSamples = 0;       // speech accepted
        uint64_t writtenSamples = 0;      // speech written
        uint64_t leadInSamples = 0;       // lead-in written
        uint64_t droppedSamples = 0;      // speech the backlog bound dropped
        uint64_t droppedUtterances = 0;   // utterances it (or a clear) took speech from, each once
        uint64_t begins = 0;              // begins asked for
        uint64_t refusals = 0;            // begins the group refused
        uint64_t cuts = 0;                // transmissions ended with speech left
        uint64_t reclaimedSamples = 0;    // written speech a cut did not send, queued again
    };

    // The table, in matching order.
    static std::span<const Transition> transitions();
    static const char* name(State state);
    static const char* name(Event event);
    static const char* name(Action action);

    TransmitSession();
    explicit TransmitSession(Settings settings);

    // Queues samples of translated speech from one source (a back-end
    // pipeline; only compared, never used).  A source's speech joins its own
    // utterance while that one is still queued, so two pipelines feeding one
    // microphone never interleave; otherwise it starts a new utterance.
    // Beyond the backlog bound whole utterances that have not gone on air
    // are dropped, oldest first; the utterance on air (partly written, or
    // the rest of one a cut interrupted) loses only its oldest unwritten
    // samples, and only when it alone is over the bound, as does a lone
    // waiting utterance (counters).
    // Returns what the speech event asks for.
    Output queue(const void* source, const int16_t* samples, size_t count, const Context& context);

    // Feeds one event (anything but speech; see queue) and returns what to do.
    Output handle(Event event, const Context& context);

    // Clears queued speech and the carry (device reset); counted as dropped.
    void clear();

    // While true, the server asks the engine for what the ended transmission
    // did not send and passes the count to reclaim.
    bool reclaiming(int64_t nowMs) const { return nowMs < _reclaimUntilMs; }
    // The engine gave back count more samples the transmission did not take:
    // the newest written samples not yet given back.  Their speech is queued
    // again in front of everything (the lead-in and silence among them are
    // not).  Returns what the reclaimed event asks for.
    Output reclaim(size_t count, const Context& context);

    State state() const { return _state; }
    uint64_t queuedSamples() const { return _queued; }
    size_t queuedUtterances() const { return _utterances.size(); }
    // Samples held for the queued utterances, played or dropped ones still
    // kept in front of them included.
    uint64_t heldSamples() const;
    bool joined() const { return _joined; }
    int64_t dueAtMs() const { return _dueAtMs; }
    const Counters& counters() const { return _counters; }
    const Settings& settings() const { return _settings; }

    // The row the last event took (index into transitions()), -1 for none.
    int lastTransition() const { return _lastTransition; }

    // Tests put a session into a state to walk the table.
    void forceState(State state) { _state = state; }

private:
    struct Utterance
    {
        const void* source = nullptr;
        std::vector<int16_t> samples;
        size_t played = 0;
        // Something of it was written into a transmission: listeners are
        // hearing it, so the bound spares it while anything else can go.
        bool onAir = false;
        // Already in droppedUtterances.
        bool dropCounted = false;
        size_t left() const { return samples.size() - played; }
    };

    // A stretch of what the current (or last) transmission was written: the
    // speech of one source, or lead-in and silence (no samples kept).
    struct Written
    {
        const void* source = nullptr;
        bool speech = false;
        std::vector<int16_t> samples;
        size_t length = 0;
    };

    bool matches(Guard guard, const Context& context) const;
    void perform(Action action, const Context& context, Output& out);
    void fill(Output& out);
    void enforceBound();
    // Takes count of u's queued samples off the queue as dropped.
    void noteDropped(Utterance& u, uint64_t count);
    void scheduleRetry(int64_t nowMs, int64_t atLeastMs);
    void noteWritten(const void* source, const int16_t* speech, size_t length);
    void requeueFront(const void* source, const int16_t* samples, size_t count);

    Settings _settings;
    State _state = State::idle;
    std::deque<Utterance> _utterances;
    uint64_t _queued = 0;
    uint32_t _leadInLeft = 0;
    int64_t _dueAtMs = 0;
    int64_t _backoffMs = 0;
    bool _awaitingReply = false;
    bool _joined = true;
    bool _cut = false;
    int _lastTransition = -1;
    Counters _counters;
    std::deque<Written> _written;
    uint64_t _writtenLength = 0;
    // Samples at the end of _written already given back.
    uint64_t _reclaimedFromEnd = 0;
    int64_t _reclaimUntilMs = 0;
};
