#include "service/KeptSpeech.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

size_t KeptSpeech::Burst::bytes() const
{
    size_t total = 0;
    for (const Frame& frame : frames) {
        total += frame.bytes.size();
    }
    return total;
}

size_t KeptSpeech::Burst::heldBytes() const
{
    size_t total = 0;
    for (const Frame& frame : frames) {
        total += frame.held ? frame.bytes.size() : 0;
    }
    return total;
}

std::optional<std::vector<KeptSpeech::Target>> KeptSpeech::targetsOf(std::string_view description)
{
    const nlohmann::json doc = nlohmann::json::parse(description, nullptr, false);
    if (!doc.is_object()) {
        return std::nullopt;
    }
    const auto targets = doc.find("targets");
    if (targets == doc.end() || !targets->is_array()) {
        return std::nullopt;
    }
    // A flag that is not a boolean says nothing: the target is taken to want
    // it, which keeps rather than lets go.
    const auto wants = [](const nlohmann::json& target, const char* key) {
        const auto flag = target.find(key);
        return flag == target.end() || !flag->is_boolean() || flag->get<bool>();
    };
    std::vector<Target> out;
    for (const nlohmann::json& target : *targets) {
        if (!target.is_object()) {
            return std::nullopt;
        }
        const auto idx = target.find("idx");
        if (idx == target.end() || !idx->is_number_unsigned() || idx->get<uint64_t>() > 0xFFFF) {
            return std::nullopt;
        }
        const auto index = static_cast<uint16_t>(idx->get<uint64_t>());
        if (std::any_of(out.begin(), out.end(), [index](const Target& seen) { return seen.index == index; })) {
            continue;
        }
        if (wants(target, "wantAudio")) {
            out.push_back(Target{index, false});
        } else if (wants(target, "wantText")) {
            out.push_back(Target{index, true});
        }
    }
    return out;
}

KeptSpeech::KeptSpeech(const Settings& settings, size_t heldBytes) : _settings(settings), _heldAllowance(heldBytes)
{
}

void KeptSpeech::setTargets(std::span<const Target> targets, bool known)
{
    _targetsKnown = known;
    _targets.clear();
    for (const Target& target : targets) {
        if (findTarget(target.index) == nullptr) {
            _targets.push_back(TargetState{target});
        }
    }
}

KeptSpeech::TargetState* KeptSpeech::findTarget(uint16_t index)
{
    for (TargetState& state : _targets) {
        if (state.target.index == index) {
            return &state;
        }
    }
    return nullptr;
}

const KeptSpeech::TargetState* KeptSpeech::findTarget(uint16_t index) const
{
    return const_cast<KeptSpeech*>(this)->findTarget(index);
}

std::optional<int64_t> KeptSpeech::paceOf(uint16_t target) const
{
    const TargetState* state = findTarget(target);
    const int64_t pace = state == nullptr ? -1 : paceAt(*state, _nowMs);
    if (pace < 0) {
        return std::nullopt;
    }
    return pace;
}

std::optional<int64_t> KeptSpeech::quietFor(uint16_t target) const
{
    const std::optional<int64_t> pace = paceOf(target);
    if (!pace) {
        return std::nullopt;
    }
    return quietOf(*pace);
}

int64_t KeptSpeech::spanOf(int64_t nowMs) const
{
    const int64_t spanMs = std::max<int64_t>(1, _settings.paceMemoryMs / static_cast<int64_t>(kPaceSpans));
    return nowMs / spanMs;
}

int64_t KeptSpeech::lateAnswersPace(const TargetState& target, int64_t nowMs) const
{
    // Bursts whose lengths differ by this much or more tell a back end
    // behind by more than its bursts from one that answers at their end.
    constexpr int64_t kLengthsApartMs = 2000;
    int64_t shortest = 0;
    int64_t longest = 0;
    int64_t leastWait = 0;
    int64_t mostWait = -1;
    int64_t mostDelay = -1;
    for (const LateAnswer& late : target.lateAnswers) {
        if (late.atMs <= nowMs - _settings.paceMemoryMs || late.atMs > nowMs) {
            continue;
        }
        if (mostWait < 0) {
            shortest = longest = late.speechMs;
            leastWait = late.afterMs;
        }
        shortest = std::min(shortest, late.speechMs);
        longest = std::max(longest, late.speechMs);
        leastWait = std::min(leastWait, late.afterMs);
        mostWait = std::max(mostWait, late.afterMs);
        mostDelay = std::max(mostDelay, late.speechMs + late.afterMs);
    }
    const int64_t lengths = longest - shortest;
    if (mostWait >= 0 && lengths >= kLengthsApartMs && mostWait - leastWait <= lengths / 2) {
        // It answers each burst at its end.
        return mostWait;
    }
    return mostDelay;
}

int64_t KeptSpeech::paceAt(const TargetState& target, int64_t nowMs) const
{
    const int64_t current = spanOf(nowMs);
    int64_t longest = lateAnswersPace(target, nowMs);
    for (const PaceSpan& span : target.pace) {
        if (span.number >= 0 && span.number > current - static_cast<int64_t>(kPaceSpans) && span.number <= current) {
            longest = std::max(longest, span.longestMs);
        }
    }
    return longest;
}

int64_t KeptSpeech::quietOf(int64_t paceMs) const
{
    const int64_t margin = std::max(_settings.quietMarginMs, paceMs * _settings.quietMarginPercent / 100);
    return paceMs + margin;
}

void KeptSpeech::raisePace(TargetState& target, int64_t ms, int64_t nowMs) const
{
    const int64_t number = spanOf(nowMs);
    PaceSpan& span = target.pace[static_cast<size_t>(number) % kPaceSpans];
    if (span.number != number) {
        span = PaceSpan{number, -1};
    }
    // Nothing is kept past the keep bound: a pace beyond it would only stop
    // every burst from being judged answered.
    span.longestMs = std::max(span.longestMs, std::clamp<int64_t>(ms, 0, _settings.keepAfterEndMs));
}

KeptSpeech::Counters KeptSpeech::counters() const
{
    Counters out = _counters;
    out.burstsKept = endedBursts() + _handedOn.size();
    out.bytesKept = _keptBytes + _openAwayBytes;
    return out;
}

int64_t KeptSpeech::aliveUntil(int64_t nowMs) const
{
    int64_t until = nowMs;
    if (_pathWatched) {
        until = std::min(until, _pathAliveMs);
    }
    if (_heartbeatsShown) {
        until = std::min(until, _heardMs);
    }
    return until;
}

void KeptSpeech::heardFromBackEnd(int64_t nowMs, bool heartbeat)
{
    _nowMs = std::max(_nowMs, nowMs);
    if (_heartbeatsShown && nowMs - _heardMs > _settings.aliveGapMs) {
        // Nothing from a back end that sends heartbeats for this long: it
        // may have been stopped in between, and its quiet then proves
        // nothing.
        _gapFromMs = _heardMs;
    }
    _heardMs = std::max(_heardMs, nowMs);
    _heartbeatsShown = _heartbeatsShown || heartbeat;
}

int64_t KeptSpeech::quietSince(int64_t sinceMs, int64_t nowMs) const
{
    int64_t until = aliveUntil(nowMs);
    if (sinceMs < _gapFromMs && until > _gapFromMs) {
        until = _gapFromMs;
    }
    return until - sinceMs;
}

void KeptSpeech::pathAcknowledged(int64_t atMs)
{
    _pathWatched = true;
    _pathAliveMs = std::max(_pathAliveMs, atMs);
}

void KeptSpeech::textWritten(int64_t nowMs)
{
    _nowMs = std::max(_nowMs, nowMs);
    // A back end that never translates forwarded texts would otherwise have
    // every later burst's text taken for a translation: none is owed past
    // the keep bound, and no more of them than a talkative group sends in it.
    constexpr size_t kMaxTextsOwed = 256;
    for (TargetState& target : _targets) {
        if (target.target.byText) {
            target.textsOwed.push_back(nowMs);
            if (target.textsOwed.size() > kMaxTextsOwed) {
                target.textsOwed.pop_front();
            }
        }
    }
}

// ---- Wire events ----------------------------------------------------------------------

void KeptSpeech::forgetConnection()
{
    // Nothing of the old back end's answers can reach a new connection, and
    // nothing it had begun to answer is owed by the next one: what goes
    // again begins anew.
    for (TargetState& state : _targets) {
        state.answered = false;
        state.lastAnswerMs = 0;
        state.lastAnswerEvent = 0;
        state.boundaryEvent = 0;
        state.textsOwed.clear();
        state.finishedSerial = _serials;
        state.owes = false;
    }
    _lastSpeechEvent = 0;
    _lastSpeechMs = 0;
}

std::vector<KeptSpeech::Burst> KeptSpeech::connectionOpened(int64_t nowMs)
{
    _nowMs = std::max(_nowMs, nowMs);
    forgetConnection();
    // A connection just made: the back end and the path were there.
    _heardMs = nowMs;
    _pathAliveMs = nowMs;
    _gapFromMs = 0;
    // The open burst handed back comes back as it is written again.
    _openAwayBytes = 0;
    dropHandedOnExpired(nowMs);
    std::vector<Burst> out = std::move(_handedOn);
    _handedOn.clear();
    for (const Burst& burst : out) {
        // They come back as they are written again.
        removeBytes(burst.bytes(), burst.heldBytes());
    }
    _counters.burstsResent += out.size();
    return out;
}

void KeptSpeech::burstStarted(int64_t nowMs)
{
    if (_open) {
        // The next talker keyed up inside the burst's closing hold: the back
        // end begins a new burst, and the speech it answers as one is kept
        // as one.
        burstEnded(nowMs);
    }
    _nowMs = std::max(_nowMs, nowMs);
    _open = true;
    ++_events;
    Kept& burst = _bursts.emplace_back();
    burst.serial = ++_serials;
}

void KeptSpeech::speechWritten(std::span<const uint8_t> speech, int64_t nowMs, bool held, bool again)
{
    if (!_open || speech.empty()) {
        return;
    }
    Kept& burst = _bursts.back();
    _nowMs = std::max(_nowMs, nowMs);
    _lastSpeechEvent = ++_events;
    _lastSpeechMs = nowMs;
    if (burst.firstSpeechEvent == 0) {
        burst.firstSpeechEvent = _lastSpeechEvent;
        burst.firstSpeechMs = nowMs;
    }
    burst.lastSpeechMs = nowMs;
    burst.spokenLive = burst.spokenLive && !held && !again;
    if (!isSilence(speech)) {
        burst.loud = true;
        burst.lastLoudMs = nowMs;
    }
    burst.frames.push_back(Frame{std::vector<uint8_t>(speech.begin(), speech.end()), held});
    burst.bytes += speech.size();
    _keptBytes += speech.size();
    if (held) {
        burst.heldBytes += speech.size();
        _heldKept += speech.size();
    }
    enforceBound();
}

void KeptSpeech::burstEnded(int64_t nowMs, int64_t firstEndedAtMs)
{
    if (!_open) {
        return;
    }
    _open = false;
    _nowMs = std::max(_nowMs, nowMs);
    const uint64_t event = ++_events;
    Kept& burst = _bursts.back();
    if (!burst.loud) {
        // Nothing to translate (no speech, or a key-up of silence): nothing
        // needs to answer it, and a target that leaves it unanswered must
        // not have its next answer taken for this burst's.
        removeBytes(burst.bytes, burst.heldBytes);
        _bursts.pop_back();
        return;
    }
    burst.endedEvent = event;
    burst.endedMs = nowMs;
    burst.firstEndedAtMs = firstEndedAtMs != 0 ? firstEndedAtMs : nowMs;
}

void KeptSpeech::speechAnswered(uint16_t target, int64_t nowMs, bool silence)
{
    if (silence) {
        _nowMs = std::max(_nowMs, nowMs);
        return;
    }
    answered(target, nowMs, false);
}

bool KeptSpeech::isSilence(std::span<const uint8_t> pcm)
{
    for (size_t at = 0; at + 1 < pcm.size(); at += 2) {
        const int sample = static_cast<int16_t>(static_cast<uint16_t>(pcm[at] | (pcm[at + 1] << 8)));
        if (sample > kSilentPeak || sample < -kSilentPeak) {
            return false;
        }
    }
    return true;
}

void KeptSpeech::textAnswered(uint16_t target, int64_t nowMs)
{
    answered(target, nowMs, true);
}

const KeptSpeech::Kept* KeptSpeech::currentOf(const TargetState& target) const
{
    for (const Kept& burst : _bursts) {
        if (burst.serial > target.finishedSerial) {
            return &burst;
        }
    }
    return nullptr;
}

bool KeptSpeech::quietAfter(const TargetState& target, const Kept& burst, int64_t nowMs) const
{
    const int64_t pace = paceAt(target, nowMs);
    if (pace < 0) {
        return false;
    }
    const int64_t since = std::max(target.answered ? target.lastAnswerMs : 0, burst.lastLoudMs);
    return quietSince(since, nowMs) > quietOf(pace);
}

const KeptSpeech::Kept* KeptSpeech::nextOf(const Kept& burst) const
{
    for (auto at = _bursts.begin(); at != _bursts.end(); ++at) {
        if (&*at == &burst) {
            return std::next(at) == _bursts.end() ? nullptr : &*std::next(at);
        }
    }
    return nullptr;
}

bool KeptSpeech::hasAnswered(const TargetState& target, const Kept& burst) const
{
    // Text is the answer to what was said, so only text after the end
    // answers the whole burst; speech answers from the burst's first speech
    // on, which a back end that answers at once has finished before the end.
    const uint64_t from = target.target.byText ? burst.endedEvent : burst.firstSpeechEvent;
    return from != 0 && target.answered && target.lastAnswerEvent > std::max(target.boundaryEvent, from);
}

void KeptSpeech::answered(uint16_t index, int64_t nowMs, bool text)
{
    TargetState* target = findTarget(index);
    if (target == nullptr || target->target.byText != text) {
        // A target the pipeline did not describe, or an answer its listeners
        // do not wait for: nothing waits for it.
        return;
    }
    _nowMs = std::max(_nowMs, nowMs);
    if (text) {
        std::deque<int64_t>& owed = target->textsOwed;
        while (!owed.empty() && owed.front() <= nowMs - _settings.keepAfterEndMs) {
            owed.pop_front();
        }
        if (!owed.empty()) {
            // The translation of a text the daemon forwarded, answered in
            // order with the bursts' text: no answer to a burst.
            owed.pop_front();
            return;
        }
    }
    // The answer shows the back end alive up to now: a quiet that ended with
    // it counts whole, before the answer renews the target's last answer.
    // (Between heartbeat echoes a quiet is shown only up to the last one; an
    // answer that ends a gap between bursts shows the rest of it.)
    if (_targetsKnown) {
        for (TargetState& state : _targets) {
            judge(state, nowMs);
        }
    }
    const bool paceKnown = paceAt(*target, nowMs) >= 0;
    // How long the target was quiet while it may have owed an answer: since
    // its last answer, or since the last speech written when that is later
    // (before it, the back end had nothing new to answer).
    if (paceKnown && _lastSpeechEvent != 0) {
        const int64_t since = target->answered ? std::max(target->lastAnswerMs, _lastSpeechMs) : _lastSpeechMs;
        raisePace(*target, nowMs - since, nowMs);
    }
    // Its first answer to the burst it is answering: the delay it takes.
    // Only when no later burst has begun, which the answer might be to, and
    // when no run is owed to a burst let go unanswered, which it might be
    // (unless nothing is known yet: without a first delay nothing would
    // ever be judged, and the owed run still comes before this burst can
    // count as answered).
    // Speech and text alike measure it from the burst's first speech: text
    // sent sentence by sentence comes long after the first speech and may
    // come before the end, and a delay taken from the end would understate
    // how long the next sentence's text takes.  Silence so far is nothing
    // to answer: an answer now is to something else.
    const Kept* burst = target->owes && paceKnown ? nullptr : currentOf(*target);
    const uint64_t from = burst == nullptr || !burst->loud ? 0 : burst->firstSpeechEvent;
    // Only its first answer to the burst: text that a target sends sentence
    // by sentence answers the burst whole only after its end, but its delay
    // is shown by the first sentence's.
    const bool first = !(target->answered && target->lastAnswerEvent > std::max(target->boundaryEvent, from));
    if (from != 0 && first) {
        const Kept* next = nextOf(*burst);
        if (next != nullptr && next->firstSpeechEvent != 0) {
            // Ambiguous: measures nothing.
        } else if (burst->endedEvent != 0 && burst->spokenLive) {
            std::deque<LateAnswer>& late = target->lateAnswers;
            late.push_back(LateAnswer{nowMs, burst->lastSpeechMs - burst->firstSpeechMs, nowMs - burst->lastSpeechMs});
            while (!late.empty() &&
                   (late.size() > kMaxLateAnswers || late.front().atMs <= nowMs - _settings.paceMemoryMs)) {
                late.pop_front();
            }
        } else {
            raisePace(*target, nowMs - burst->firstSpeechMs, nowMs);
        }
    }
    target->answered = true;
    target->lastAnswerMs = std::max(target->lastAnswerMs, nowMs);
    target->lastAnswerEvent = ++_events;
}

void KeptSpeech::judge(TargetState& target, int64_t nowMs)
{
    const int64_t pace = paceAt(target, nowMs);
    if (pace < 0) {
        return;
    }
    // Quiet counts up to the latest moment the back end was shown alive: a
    // back end that stopped, or a path that died, is quiet too.
    const int64_t quiet = quietOf(pace);
    for (;;) {
        const bool answeredSince = target.answered && target.lastAnswerEvent > target.boundaryEvent;
        if (target.owes) {
            // A burst let go unanswered may still have its answer to come:
            // the first run of answers after it is that answer, not the next
            // burst's.
            if (!answeredSince || quietSince(target.lastAnswerMs, nowMs) <= quiet) {
                return;
            }
            target.owes = false;
            target.boundaryEvent = target.lastAnswerEvent;
            continue;
        }
        const Kept* burst = currentOf(target);
        if (burst == nullptr || burst->endedEvent == 0 ||
            quietSince(std::max(target.lastAnswerMs, burst->lastLoudMs), nowMs) <= quiet ||
            !hasAnswered(target, *burst)) {
            // Not answered: a burst goes only once an answer of its own
            // came, however quiet the target is; the keep bound lets it go
            // otherwise.
            return;
        }
        target.finishedSerial = burst->serial;
        target.boundaryEvent = target.lastAnswerEvent;
    }
}

void KeptSpeech::advance(int64_t nowMs)
{
    _nowMs = std::max(_nowMs, nowMs);
    dropHandedOnExpired(nowMs);
    if (_targetsKnown) {
        for (TargetState& target : _targets) {
            judge(target, nowMs);
        }
    }
    // Oldest first: a back end answers in order, and a later burst is
    // finished only once an earlier one is.
    while (!_bursts.empty() && _bursts.front().endedEvent != 0) {
        const Kept& oldest = _bursts.front();
        const bool finished =
            _targetsKnown && std::all_of(_targets.begin(), _targets.end(), [&oldest](const TargetState& target) {
                return target.finishedSerial >= oldest.serial;
            });
        if (finished) {
            letGoOldest(LetGo::answered);
        } else if (nowMs - oldest.firstEndedAtMs >= _settings.keepAfterEndMs) {
            letGoOldest(LetGo::givenUp);
        } else {
            break;
        }
    }
}

void KeptSpeech::removeBytes(size_t bytes, size_t heldBytes)
{
    _keptBytes -= bytes;
    _heldKept -= heldBytes;
}

void KeptSpeech::letGoOldest(LetGo why)
{
    const Kept& oldest = _bursts.front();
    if (why != LetGo::answered) {
        for (TargetState& target : _targets) {
            if (target.finishedSerial < oldest.serial) {
                // Still answering, or pausing within its pace: what comes
                // next may be this burst's answer.  Quiet beyond its pace:
                // it left the burst unanswered, or answered it in a run
                // taken for an earlier burst's, and owes nothing.
                target.owes = target.owes || !quietAfter(target, oldest, _nowMs);
                target.finishedSerial = oldest.serial;
            }
        }
    }
    switch (why) {
    case LetGo::answered:
        _counters.burstsAnswered += 1;
        break;
    case LetGo::givenUp:
        _counters.burstsGivenUp += 1;
        _counters.bytesGivenUp += oldest.bytes;
        break;
    case LetGo::overBound:
        _counters.bytesOverBound += oldest.bytes;
        if (!oldest.overBound) {
            _counters.burstsOverBound += 1;
        }
        break;
    }
    removeBytes(oldest.bytes, oldest.heldBytes);
    _bursts.pop_front();
}

void KeptSpeech::enforceBound()
{
    const auto over = [this] { return _keptBytes > _settings.keptBytes + std::min(_heldKept, _heldAllowance); };
    // Whole ended bursts first, oldest first: half a burst would be
    // translated as if it were all that was said.
    while (over() && _bursts.size() > 1) {
        letGoOldest(LetGo::overBound);
    }
    if (!over() || _bursts.empty()) {
        return;
    }
    // Then the oldest speech of the one burst left.
    Kept& last = _bursts.back();
    while (over() && !last.frames.empty()) {
        const Frame& frame = last.frames.front();
        const size_t bytes = frame.bytes.size();
        const size_t held = frame.held ? bytes : 0;
        last.bytes -= bytes;
        last.heldBytes -= held;
        removeBytes(bytes, held);
        _counters.bytesOverBound += bytes;
        if (!last.overBound) {
            last.overBound = true;
            _counters.burstsOverBound += 1;
        }
        last.frames.pop_front();
    }
}

KeptSpeech::Burst KeptSpeech::handOn(Kept& kept, bool ended)
{
    Burst burst;
    burst.frames.assign(std::make_move_iterator(kept.frames.begin()), std::make_move_iterator(kept.frames.end()));
    burst.ended = ended;
    burst.firstEndedAtMs = ended ? kept.firstEndedAtMs : 0;
    _counters.burstsHandedOn += 1;
    _counters.bytesHandedOn += kept.bytes;
    return burst;
}

std::optional<KeptSpeech::Burst> KeptSpeech::connectionLost()
{
    std::optional<Burst> open;
    for (Kept& kept : _bursts) {
        if (kept.endedEvent != 0) {
            _handedOn.push_back(handOn(kept, true));
        } else if (!kept.frames.empty()) {
            // The open burst leaves the store: the owner writes it again, and
            // it comes back as it is written.
            removeBytes(kept.bytes, kept.heldBytes);
            _openAwayBytes = kept.bytes;
            open = handOn(kept, false);
        }
    }
    _bursts.clear();
    _open = false;
    forgetConnection();
    return open;
}

void KeptSpeech::clear()
{
    _bursts.clear();
    _handedOn.clear();
    _open = false;
    _keptBytes = 0;
    _heldKept = 0;
    _openAwayBytes = 0;
    forgetConnection();
}

void KeptSpeech::dropHandedOnExpired(int64_t nowMs)
{
    std::erase_if(_handedOn, [this, nowMs](const Burst& burst) {
        if (nowMs - burst.firstEndedAtMs < _settings.keepAfterEndMs) {
            return false;
        }
        _counters.burstsGivenUp += 1;
        _counters.bytesGivenUp += burst.bytes();
        removeBytes(burst.bytes(), burst.heldBytes());
        return true;
    });
}
