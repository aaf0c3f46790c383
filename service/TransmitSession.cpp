#include "service/TransmitSession.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace
{

using S = TransmitSession::State;
using E = TransmitSession::Event;
using G = TransmitSession::Guard;
using A = TransmitSession::Action;

constexpr int64_t kHangMarginMs = 50;

// A combination of state and event that no row names leaves the state as it
// is and does nothing (a receive start, a late end of a transmission already
// let go, a second refusal of one begin).
constexpr TransmitSession::Transition kTable[] = {
    // Speech arrives.
    {S::idle, E::speech, G::due, S::requested, A::begin},
    {S::idle, E::speech, G::any, S::requested, A::none},  // left: wait for the rejoin

    // The group confirmed a transmission.
    {S::idle, E::started, G::any, S::idle, A::end},  // nothing to say: let it go
    {S::requested, E::started, G::queued, S::transmitting, A::open},
    {S::requested, E::started, G::any, S::idle, A::end},

    // The group refused the begin: keep the speech, try again.
    {S::requested, E::failed, G::any, S::requested, A::retryLater},

    // The transmission ended.  Speech left over is the rest of a cut
    // utterance: it goes out in the next transmission.  An end while a begin
    // is outstanding belongs to the transmission before it.  Either way the
    // blocks the group never sent may come back (reclaimed).
    {S::transmitting, E::ended, G::queued, S::requested, A::resume},
    {S::transmitting, E::ended, G::any, S::idle, A::release},
    {S::draining, E::ended, G::queued, S::requested, A::resume},
    {S::draining, E::ended, G::any, S::idle, A::release},
    // Speech of a cut transmission came back after the side went idle: it
    // is the rest of a cut utterance.  Otherwise it waits with the rest.
    {S::idle, E::reclaimed, G::queued, S::requested, A::resume},

    // A cut is announced before its end: the retry waits for the group.
    {S::idle, E::usurped, G::any, S::idle, A::noteCut},
    {S::requested, E::usurped, G::any, S::requested, A::noteCut},
    {S::transmitting, E::usurped, G::any, S::transmitting, A::noteCut},
    {S::draining, E::usurped, G::any, S::draining, A::noteCut},
    {S::transmitting, E::maxTxTime, G::any, S::transmitting, A::noteCut},
    {S::draining, E::maxTxTime, G::any, S::draining, A::noteCut},

    // The group's receiver went quiet: a half-duplex group frees up after
    // its hang time.
    {S::requested, E::rxEnded, G::any, S::requested, A::retrySoon},

    // Membership: no begins while the group is left; speech waits.
    {S::idle, E::left, G::any, S::idle, A::leave},
    {S::requested, E::left, G::any, S::requested, A::leave},
    {S::transmitting, E::left, G::any, S::transmitting, A::leave},
    {S::draining, E::left, G::any, S::draining, A::leave},
    {S::idle, E::joined, G::any, S::idle, A::rejoin},
    {S::requested, E::joined, G::any, S::requested, A::rejoin},
    {S::transmitting, E::joined, G::any, S::transmitting, A::rejoin},
    {S::draining, E::joined, G::any, S::draining, A::rejoin},

    // The tick.
    {S::requested, E::tick, G::empty, S::idle, A::none},
    {S::requested, E::tick, G::due, S::requested, A::begin},
    {S::transmitting, E::tick, G::held, S::transmitting, A::none},
    {S::transmitting, E::tick, G::queued, S::transmitting, A::write},
    {S::transmitting, E::tick, G::any, S::draining, A::drain},
    {S::draining, E::tick, G::held, S::draining, A::none},
    {S::draining, E::tick, G::queued, S::transmitting, A::write},
    {S::draining, E::tick, G::due, S::idle, A::end},
    {S::draining, E::tick, G::any, S::draining, A::silence},
};

} // namespace

std::span<const TransmitSession::Transition> TransmitSession::transitions()
{
    return kTable;
}

const char* TransmitSession::name(State state)
{
    switch (state) {
    case State::idle: return "idle";
    case State::requested: return "requested";
    case State::transmitting: return "transmitting";
    case State::draining: return "draining";
    }
    return "?";
}

const char* TransmitSession::name(Event event)
{
    switch (event) {
    case Event::speech: return "speech";
    case Event::started: return "started";
    case Event::ended: return "ended";
    case Event::failed: return "failed";
    case Event::usurped: return "usurped";
    case Event::maxTxTime: return "maxTxTime";
    case Event::rxStarted: return "rxStarted";
    case Event::rxEnded: return "rxEnded";
    case Event::left: return "left";
    case Event::joined: return "joined";
    case Event::tick: return "tick";
    case Event::reclaimed: return "reclaimed";
    }
    return "?";
}

const char* TransmitSession::name(Action action)
{
    switch (action) {
    case Action::none: return "none";
    case Action::begin: return "begin";
    case Action::end: return "end";
    case Action::open: return "open";
    case Action::write: return "write";
    case Action::drain: return "drain";
    case Action::silence: return "silence";
    case Action::retryLater: return "retryLater";
    case Action::resume: return "resume";
    case Action::retrySoon: return "retrySoon";
    case Action::noteCut: return "noteCut";
    case Action::leave: return "leave";
    case Action::rejoin: return "rejoin";
    case Action::release: return "release";
    }
    return "?";
}

TransmitSession::TransmitSession() : _settings() {}

TransmitSession::TransmitSession(Settings settings) : _settings(settings) {}

bool TransmitSession::matches(Guard guard, const Context& context) const
{
    switch (guard) {
    case Guard::any:
        return true;
    case Guard::queued:
        return _queued > 0;
    case Guard::empty:
        return _queued == 0;
    case Guard::held:
        return !context.writable;
    case Guard::due:
        if (_state == State::draining) {
            return context.nowMs >= _dueAtMs;
        }
        if (_state == State::idle) {
            return _joined;
        }
        return _joined && context.nowMs >= _dueAtMs;
    }
    return false;
}

TransmitSession::Output TransmitSession::handle(Event event, const Context& context)
{
    Output out;
    _lastTransition = -1;
    for (size_t i = 0; i < std::size(kTable); ++i) {
        const Transition& row = kTable[i];
        if (row.from == _state && row.event == event && matches(row.guard, context)) {
            _lastTransition = static_cast<int>(i);
            _state = row.to;
            perform(row.action, context, out);
            break;
        }
    }
    return out;
}

TransmitSession::Output TransmitSession::queue(const void* source, const int16_t* samples, size_t count,
                                               const Context& context)
{
    if (count == 0) {
        return Output();
    }
    Utterance* own = nullptr;
    for (Utterance& utterance : _utterances) {
        if (utterance.source == source) {
            own = &utterance;
            break;
        }
    }
    if (own == nullptr) {
        own = &_utterances.emplace_back();
        own->source = source;
    } else if (own->played > 0 && own->played >= own->left()) {
        // A source that keeps feeding keeps its utterance from ever running
        // out: without this what was played or dropped from its front would
        // stay held behind it for as long as the feed goes on.  Done once
        // the dead front is as long as the live rest, so each sample is
        // moved about once.
        own->samples.erase(own->samples.begin(), own->samples.begin() + static_cast<std::ptrdiff_t>(own->played));
        own->played = 0;
    }
    own->samples.insert(own->samples.end(), samples, samples + count);
    _queued += count;
    _counters.queuedSamples += count;
    enforceBound();
    return handle(Event::speech, context);
}

uint64_t TransmitSession::heldSamples() const
{
    uint64_t held = 0;
    for (const Utterance& utterance : _utterances) {
        held += utterance.samples.size();
    }
    return held;
}

void TransmitSession::enforceBound()
{
    // Cutting the utterance on air would leave listeners with half a
    // sentence while speech nobody has heard yet survives: what waits goes
    // first, whole, oldest first.  A lone utterance is never dropped whole,
    // only its oldest samples, so a single long reply keeps its newest part.
    for (auto it = _utterances.begin(); _queued > _settings.maxBacklogSamples && it != _utterances.end();) {
        if (it->onAir || _utterances.size() == 1) {
            ++it;
            continue;
        }
        noteDropped(*it, it->left());
        it = _utterances.erase(it);
    }
    while (_queued > _settings.maxBacklogSamples && !_utterances.empty()) {
        Utterance& oldest = _utterances.front();
        const uint64_t drop = std::min<uint64_t>(oldest.left(), _queued - _settings.maxBacklogSamples);
        noteDropped(oldest, drop);
        oldest.played += static_cast<size_t>(drop);
        if (oldest.left() == 0) {
            _utterances.pop_front();
        }
    }
}

void TransmitSession::noteDropped(Utterance& u, uint64_t count)
{
    if (count == 0) {
        return;
    }
    _queued -= count;
    _counters.droppedSamples += count;
    if (!u.dropCounted) {
        u.dropCounted = true;
        _counters.droppedUtterances += 1;
    }
}

TransmitSession::Output TransmitSession::reclaim(size_t count, const Context& context)
{
    // Walk back from the newest written sample not given back yet; what the
    // engine returns is always the end of what it was written, oldest first,
    // so each reclaim reaches further back than the one before.
    uint64_t skip = _reclaimedFromEnd;
    uint64_t want = count;
    _reclaimedFromEnd += count;
    for (auto it = _written.rbegin(); it != _written.rend() && want > 0; ++it) {
        if (skip >= it->length) {
            skip -= it->length;
            continue;
        }
        const size_t end = it->length - static_cast<size_t>(skip);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(want, end));
        skip = 0;
        want -= take;
        if (it->speech) {
            requeueFront(it->source, it->samples.data() + (end - take), take);
        }
    }
    if (_queued == 0) {
        return Output();
    }
    return handle(Event::reclaimed, context);
}

void TransmitSession::requeueFront(const void* source, const int16_t* samples, size_t count)
{
    if (!_utterances.empty() && _utterances.front().source == source) {
        Utterance& front = _utterances.front();
        front.samples.insert(front.samples.begin() + static_cast<std::ptrdiff_t>(front.played), samples,
                             samples + count);
        front.onAir = true;
    } else {
        Utterance& utterance = _utterances.emplace_front();
        utterance.source = source;
        utterance.samples.assign(samples, samples + count);
        // Written into the cut transmission: it resumes first, as the rest
        // of the utterance that was on air.
        utterance.onAir = true;
    }
    _queued += count;
    _counters.writtenSamples -= count;
    _counters.reclaimedSamples += count;
}

void TransmitSession::noteWritten(const void* source, const int16_t* speech, size_t length)
{
    if (length == 0) {
        return;
    }
    const bool isSpeech = speech != nullptr;
    if (!_written.empty() && !isSpeech && !_written.back().speech) {
        _written.back().length += length;
    } else if (!_written.empty() && isSpeech && _written.back().speech && _written.back().source == source) {
        _written.back().samples.insert(_written.back().samples.end(), speech, speech + length);
        _written.back().length += length;
    } else {
        Written& piece = _written.emplace_back();
        piece.source = source;
        piece.speech = isSpeech;
        piece.length = length;
        if (isSpeech) {
            piece.samples.assign(speech, speech + length);
        }
    }
    _writtenLength += length;
    // Older blocks than the bound cannot come back; a reclaim reaching past
    // them finds nothing there.
    while (_writtenLength > _settings.historySamples && !_written.empty()) {
        Written& oldest = _written.front();
        const uint64_t excess = _writtenLength - _settings.historySamples;
        if (excess >= oldest.length) {
            _writtenLength -= oldest.length;
            _written.pop_front();
            continue;
        }
        if (oldest.speech) {
            oldest.samples.erase(oldest.samples.begin(), oldest.samples.begin() + static_cast<std::ptrdiff_t>(excess));
        }
        oldest.length -= static_cast<size_t>(excess);
        _writtenLength -= excess;
    }
}

void TransmitSession::clear()
{
    for (Utterance& utterance : _utterances) {
        noteDropped(utterance, utterance.left());
    }
    _utterances.clear();
    _queued = 0;
    // Nothing of a reset device comes back either.
    _written.clear();
    _writtenLength = 0;
    _reclaimedFromEnd = 0;
    _reclaimUntilMs = 0;
}

void TransmitSession::scheduleRetry(int64_t nowMs, int64_t atLeastMs)
{
    _awaitingReply = false;
    _backoffMs = _backoffMs == 0 ? _settings.retryFirstMs : std::min(_backoffMs * 2, _settings.retryMaxMs);
    _dueAtMs = nowMs + std::max(_backoffMs, atLeastMs);
}

void TransmitSession::fill(Output& out)
{
    out.write = true;
    uint32_t n = 0;
    const uint32_t lead = std::min(_leadInLeft, kBlockSamples);
    std::memset(out.block, 0, sizeof(out.block));
    n += lead;
    _leadInLeft -= lead;
    out.leadInSamples = lead;
    _counters.leadInSamples += lead;
    noteWritten(nullptr, nullptr, lead);
    while (n < kBlockSamples && !_utterances.empty()) {
        Utterance& front = _utterances.front();
        const size_t take = std::min<size_t>(kBlockSamples - n, front.left());
        std::memcpy(out.block + n, front.samples.data() + front.played, take * sizeof(int16_t));
        noteWritten(front.source, front.samples.data() + front.played, take);
        front.played += take;
        front.onAir = true;
        n += static_cast<uint32_t>(take);
        out.speechSamples += static_cast<uint32_t>(take);
        if (front.left() == 0) {
            _utterances.pop_front();
        }
    }
    noteWritten(nullptr, nullptr, kBlockSamples - n);
    _queued -= out.speechSamples;
    _counters.writtenSamples += out.speechSamples;
}

void TransmitSession::perform(Action action, const Context& context, Output& out)
{
    switch (action) {
    case Action::none:
        break;
    case Action::begin:
        out.begin = true;
        _awaitingReply = true;
        _dueAtMs = context.nowMs + _settings.replyTimeoutMs;
        _counters.begins += 1;
        break;
    case Action::end:
        out.end = true;
        _leadInLeft = 0;
        break;
    case Action::open:
        _awaitingReply = false;
        _backoffMs = 0;
        _cut = false;
        _leadInLeft = _settings.leadInSamples;
        // A new transmission: what the last one did not send was given back
        // by now (its begin followed every block of it through the engine).
        _written.clear();
        _writtenLength = 0;
        _reclaimedFromEnd = 0;
        _reclaimUntilMs = 0;
        break;
    case Action::write:
        fill(out);
        break;
    case Action::drain:
        _leadInLeft = 0;
        _dueAtMs = context.nowMs + _settings.gapHoldMs;
        out.write = true;
        noteWritten(nullptr, nullptr, kBlockSamples);
        break;
    case Action::silence:
        out.write = true;
        noteWritten(nullptr, nullptr, kBlockSamples);
        break;
    case Action::retryLater: {
        _counters.refusals += 1;
        int64_t atLeast = 0;
        if (context.status == kRxActiveOnNonFdx && context.hangRemainingMs > 0) {
            // A margin past the group's own hang time, so the begin is not
            // refused again by a clock a few milliseconds behind.
            atLeast = context.hangRemainingMs + kHangMarginMs;
        }
        scheduleRetry(context.nowMs, atLeast);
        if (atLeast > 0) {
            // The group said when it frees up: no need to grow the back-off.
            _dueAtMs = context.nowMs + atLeast;
        }
        break;
    }
    case Action::resume:
        _counters.cuts += 1;
        _leadInLeft = 0;
        _backoffMs = 0;
        _awaitingReply = false;
        _dueAtMs = context.nowMs + (_cut ? _settings.hangMs : 0);
        _cut = false;
        _reclaimUntilMs = context.nowMs + _settings.reclaimWindowMs;
        break;
    case Action::release:
        _reclaimUntilMs = context.nowMs + _settings.reclaimWindowMs;
        break;
    case Action::retrySoon:
        if (!_awaitingReply) {
            _backoffMs = 0;
            _dueAtMs = std::min(_dueAtMs, context.nowMs + _settings.hangMs);
        }
        break;
    case Action::noteCut:
        _cut = true;
        break;
    case Action::leave:
        _joined = false;
        break;
    case Action::rejoin:
        _joined = true;
        if (!_awaitingReply) {
            _backoffMs = 0;
            _dueAtMs = context.nowMs;
        }
        break;
    }
}
