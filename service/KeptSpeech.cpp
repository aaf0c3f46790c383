#include "service/KeptSpeech.hpp"

#include <algorithm>

KeptSpeech::KeptSpeech(const Settings& settings) : _settings(settings)
{
}

void KeptSpeech::setAudioTargets(std::span<const uint16_t> targets, bool known)
{
    _targetsKnown = known;
    _targets.clear();
    for (const uint16_t index : targets) {
        if (findTarget(index) == nullptr) {
            _targets.push_back(Target{index});
        }
    }
}

KeptSpeech::Target* KeptSpeech::findTarget(uint16_t index)
{
    for (Target& target : _targets) {
        if (target.index == index) {
            return &target;
        }
    }
    return nullptr;
}

int64_t KeptSpeech::quietFor(uint16_t target) const
{
    for (const Target& known : _targets) {
        if (known.index == target && known.longestPauseMs > 0) {
            return std::max(_settings.quietMs, known.longestPauseMs + _settings.quietMarginMs);
        }
    }
    return _settings.quietMs;
}

void KeptSpeech::connectionOpened()
{
    // A new back end (or the same one, restarted) answers at its own pace,
    // and nothing of the old one's answers can reach this connection.
    for (Target& target : _targets) {
        target = Target{target.index};
    }
    _lastStartEvent = 0;
    _lastEndEvent = 0;
    _open = false;
}

void KeptSpeech::burstStarted()
{
    if (_open) {
        // Speech resumed inside the burst's closing hold: the same burst.
        return;
    }
    _open = true;
    _lastStartEvent = ++_events;
}

void KeptSpeech::speechWritten(std::span<const uint8_t> speech)
{
    if (!_open || speech.empty()) {
        return;
    }
    _current.speech.insert(_current.speech.end(), speech.begin(), speech.end());
    _current.frameBytes.push_back(static_cast<uint32_t>(speech.size()));
    _keptBytes += speech.size();
    enforceBound();
}

void KeptSpeech::burstEnded(int64_t nowMs, int64_t firstEndedAtMs)
{
    if (!_open) {
        return;
    }
    _open = false;
    _lastEndEvent = ++_events;
    if (_current.speech.empty()) {
        // Nothing to translate: a back end does not answer an empty burst.
        _current = Kept{};
        return;
    }
    _current.endedEvent = _lastEndEvent;
    _current.firstEndedAtMs = firstEndedAtMs != 0 ? firstEndedAtMs : nowMs;
    _ended.push_back(std::move(_current));
    _current = Kept{};
}

void KeptSpeech::speechAnswered(uint16_t index, int64_t nowMs)
{
    Target* target = findTarget(index);
    if (target == nullptr) {
        // A target the pipeline did not describe: nothing waits for it.
        return;
    }
    // A pause counts as one inside an answer when the answer before it came
    // after the latest end written and no burst began since: a translator
    // still speaking what it heard before that end.  A pause across a new
    // burst's start is the talker's, not the back end's.
    if (target->answered && _lastEndEvent != 0 && target->lastAnswerEvent > _lastEndEvent &&
        _lastStartEvent < target->lastAnswerEvent) {
        target->longestPauseMs = std::max(target->longestPauseMs, nowMs - target->lastAnswerMs);
    }
    target->answered = true;
    target->lastAnswerMs = std::max(target->lastAnswerMs, nowMs);
    target->lastAnswerEvent = ++_events;
}

bool KeptSpeech::finished(const Kept& burst, int64_t nowMs) const
{
    if (!_targetsKnown) {
        return false;
    }
    for (const Target& target : _targets) {
        // Its translated speech must have come after the end was written
        // (an answer before it may be to earlier speech only), and it must
        // have been quiet since for longer than it ever paused inside an
        // answer.
        if (!target.answered || target.lastAnswerEvent < burst.endedEvent ||
            target.lastAnswerEvent <= target.boundaryEvent || nowMs - target.lastAnswerMs <= quietFor(target.index)) {
            return false;
        }
    }
    return true;
}

void KeptSpeech::advance(int64_t nowMs)
{
    // Oldest first: a back end answers in order, and a later burst is
    // finished only once an earlier one is.
    while (!_ended.empty()) {
        const Kept& oldest = _ended.front();
        if (finished(oldest, nowMs)) {
            letGoOldest(false);
        } else if (nowMs - oldest.firstEndedAtMs >= _settings.keepAfterEndMs) {
            letGoOldest(true);
        } else {
            break;
        }
    }
}

void KeptSpeech::markAnswersSoFar()
{
    // Whatever the targets said so far answered the burst let go or one
    // before it: the next burst's answer is still to come.
    for (Target& target : _targets) {
        if (target.answered) {
            target.boundaryEvent = target.lastAnswerEvent;
        }
    }
}

void KeptSpeech::letGoOldest(bool expired)
{
    const Kept& oldest = _ended.front();
    markAnswersSoFar();
    _keptBytes -= bytesOf(oldest);
    if (expired) {
        _counters.burstsExpired += 1;
        _counters.bytesExpired += bytesOf(oldest);
    } else {
        _counters.burstsFinished += 1;
    }
    _ended.pop_front();
}

void KeptSpeech::enforceBound()
{
    // Whole ended bursts first, oldest first: half a burst would be
    // translated as if it were all that was said.
    while (_keptBytes > _settings.keptBytes && !_ended.empty() && (_ended.size() > 1 || !_current.speech.empty())) {
        Kept& oldest = _ended.front();
        markAnswersSoFar();
        _keptBytes -= bytesOf(oldest);
        _counters.bytesOverBound += bytesOf(oldest);
        if (!oldest.overBound) {
            _counters.burstsOverBound += 1;
        }
        _ended.pop_front();
    }
    if (_keptBytes <= _settings.keptBytes) {
        return;
    }
    // Then the oldest speech of the one burst left.
    Kept& last = _current.speech.empty() ? _ended.back() : _current;
    while (_keptBytes > _settings.keptBytes && !last.frameBytes.empty()) {
        const uint32_t frame = last.frameBytes.front();
        last.frameBytes.pop_front();
        last.speech.erase(last.speech.begin(), last.speech.begin() + frame);
        _keptBytes -= frame;
        _counters.bytesOverBound += frame;
        if (!last.overBound) {
            last.overBound = true;
            _counters.burstsOverBound += 1;
        }
    }
}

std::vector<KeptSpeech::Burst> KeptSpeech::connectionLost()
{
    std::vector<Burst> out;
    auto handOn = [&out, this](Kept& kept, bool ended) {
        Burst burst;
        burst.speech.assign(kept.speech.begin(), kept.speech.end());
        burst.frameBytes.assign(kept.frameBytes.begin(), kept.frameBytes.end());
        burst.ended = ended;
        burst.firstEndedAtMs = ended ? kept.firstEndedAtMs : 0;
        _counters.burstsHandedOn += 1;
        _counters.bytesHandedOn += burst.speech.size();
        out.push_back(std::move(burst));
    };
    for (Kept& kept : _ended) {
        handOn(kept, true);
    }
    if (_open && !_current.speech.empty()) {
        handOn(_current, false);
    }
    clear();
    return out;
}

void KeptSpeech::clear()
{
    _ended.clear();
    _current = Kept{};
    _open = false;
    _keptBytes = 0;
}

void KeptSpeech::dropExpired(std::vector<Burst>& handedOn, int64_t nowMs)
{
    std::erase_if(handedOn, [this, nowMs](const Burst& burst) {
        if (!burst.ended || nowMs - burst.firstEndedAtMs < _settings.keepAfterEndMs) {
            return false;
        }
        _counters.burstsExpired += 1;
        _counters.bytesExpired += burst.speech.size();
        return true;
    });
}
