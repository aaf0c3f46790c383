/*
 * Turns a text script into simulated RTP traffic and checks what the buffer plays. The script loop
 * numbers each packet through nextSlot, hands it to deliver, which puts it in the buffer, and
 * calls pollOnce, which reads audio back and identifies it by its sample values. Only pollOnce
 * moves the clock, so packets delivered between two polls arrive at the same instant. Deliveries
 * record arrival times that the polls later subtract, and both append to one trace. Profile
 * commands must come first, because the buffer is built from the profile at the first other
 * command.
 */
#include "JitterBufferHarness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Nearest-rank percentile: with 10 delays and p = 95, ceil(9.5) - 1 gives index 9, the largest.
// With no delays it returns 0.
uint64_t JitterBufferHarness::Outcome::percentileAddedDelayMs(double p) const
{
    if (addedDelayMs.empty()) {
        return 0;
    }
    // Sorts a copy, so addedDelayMs stays in playing order.
    std::vector<uint64_t> sorted = addedDelayMs;
    std::sort(sorted.begin(), sorted.end());
    const size_t index = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

JitterBufferHarness::~JitterBufferHarness()
{
    delete _buffer;
}

// Fills every sample with the tag, so even a fragment of the packet left by a trim can be
// identified. The SSRC is the one the buffer is constructed with. The caller owns the result until
// the buffer queues it.
RtpPacket* JitterBufferHarness::makePacket(uint16_t sequence, uint32_t timestamp, bool marker, int16_t tag)
{
    auto* packet = new RtpPacket();
    const uint8_t payload[4] = {0xD5, 0xD5, 0xD5, 0xD5};
    packet->setPayload(0, payload, sizeof(payload));
    packet->buildHeader(0, marker, 0x5EED, sequence, timestamp, nullptr, 0, 0);
    int16_t samples[kSamplesPerPacket];
    std::fill(samples, samples + kSamplesPerPacket, tag);
    packet->setPcm(samples, kSamplesPerPacket);
    return packet;
}

// Uses up an ordinal, a sequence number and a timestamp whether or not the packet is ever
// delivered, so a lost packet leaves a real hole. The marker applies to one slot only.
JitterBufferHarness::Slot JitterBufferHarness::nextSlot()
{
    Slot slot;
    slot.ordinal = _nextOrdinal++;
    slot.sequence = _nextSequence;
    slot.timestamp = _nextTimestamp;
    slot.marker = _nextMarker;
    _nextMarker = false;
    // Wraps from 65535 to 0. The 32-bit timestamp wraps by itself: 4294967200 + 160 becomes 64.
    _nextSequence = static_cast<uint16_t>(_nextSequence + 1);
    _nextTimestamp += kTimestampStep;
    _ordinalBySeq[slot.sequence] = slot.ordinal;
    return slot;
}

void JitterBufferHarness::deliver(const Slot& slot)
{
    // Only the first arrival counts; a repeated copy changes neither the delay's starting point
    // nor the sent total.
    if (_arrivalMs.find(slot.ordinal) == _arrivalMs.end()) {
        _arrivalMs[slot.ordinal] = _nowMs;
        ++_outcome.sent;
    }
    // Copies are logged too, so "late K" counts back over deliveries, not over distinct packets.
    _sentLog.push_back(slot);

    // Concealment is made by the caller (the processor asks its decoder);
    // here it is audio tagged with the ordinal it stands in for.
    std::vector<RtpPacket*> concealment;
    JitterBuffer::Gap gap;
    // Asked before the put, since the gap lies between what the buffer has already received and
    // this packet.
    if (_buffer->concealmentGap(slot.sequence, slot.timestamp, gap)) {
        for (uint32_t i = 0; i < gap.count; ++i) {
            const auto sequence = static_cast<uint16_t>(gap.firstSequence + i);
            const auto found = _ordinalBySeq.find(sequence);
            // Sequence numbers skipped by a jump never had a slot; their concealment gets ordinal
            // 29999, hence tag -30000.
            const uint64_t ordinal = found != _ordinalBySeq.end() ? found->second : 29999;
            concealment.push_back(makePacket(sequence,
                                             gap.firstTimestamp + static_cast<uint32_t>(gap.timestampStep) * i, false,
                                             static_cast<int16_t>(-tagFor(ordinal))));
        }
    }
    RtpPacket* packet = makePacket(slot.sequence, slot.timestamp, slot.marker, tagFor(slot.ordinal));
    const JitterBuffer::PutResult result =
        _buffer->put(packet, slot.sequence, slot.timestamp, slot.marker, _nowMs, concealment, true);
    char line[160];
    // siq is read before settle, so the line shows the queue as the put left it.
    std::snprintf(line, sizeof(line), "t=%lu put seq=%u ts=%u ord=%lu plc=%zu -> %s%s siq=%lu\n",
                  static_cast<unsigned long>(_nowMs), slot.sequence, slot.timestamp,
                  static_cast<unsigned long>(slot.ordinal), concealment.size(),
                  JitterBuffer::placementText(result.placement), result.newTalkSpurt ? " (new spurt)" : "",
                  static_cast<unsigned long>(_buffer->samplesInQueue()));
    _trace += line;
    // A packet the buffer did not queue still belongs to the harness and goes back to the pool
    // here.
    if (!result.queued) {
        packet->releaseToPool();
    }
    if (result.accepted()) {
        _buffer->settle(_nowMs);
    }
}

// Reads 10 ms of audio and walks it as runs of equal tags. The last run is remembered between
// calls, so a 160-sample packet split over two polls is counted once.
void JitterBufferHarness::pollOnce()
{
    int16_t out[kPollSamples] = {};
    const size_t produced = _buffer->poll(out, kPollSamples, false, _nowMs, JitterBuffer::PlayoutControl{});
    ++_outcome.polls;
    _outcome.samplesOut += produced;
    if (produced < kPollSamples) {
        ++_outcome.shortPolls;
    }
    char line[160];
    std::snprintf(line, sizeof(line), "t=%lu poll %zu [%d..%d] released=%d siq=%lu\n",
                  static_cast<unsigned long>(_nowMs), produced, produced > 0 ? out[0] : 0,
                  produced > 0 ? out[produced - 1] : 0, _buffer->isReleased() ? 1 : 0,
                  static_cast<unsigned long>(_buffer->samplesInQueue()));
    _trace += line;
    for (size_t i = 0; i < produced; ++i) {
        const int16_t tag = out[i];
        if (_haveLastRun && tag == _lastTag) {
            continue;
        }
        // Inverse of tagFor: tags 6 and -6 both give ordinal 5. Tags repeat after 30000 ordinals,
        // so a script has to stay below that.
        const uint64_t ordinal = static_cast<uint64_t>(tag > 0 ? tag - 1 : -tag - 1);
        // Equality counts as well: a packet's real audio straight after its own concealment has a
        // new tag but the same ordinal, so that slot played twice.
        if (_haveLastRun && ordinal <= _lastRunOrdinal) {
            ++_outcome.disorder;
        }
        _haveLastRun = true;
        _lastRunOrdinal = ordinal;
        _lastTag = tag;
        if (tag > 0) {
            if (!_heard[ordinal]) {
                _heard[ordinal] = true;
                ++_outcome.heard;
                // The delay ends at the poll that yields the packet's first sample: arrival at 40
                // and a poll at 60 give 20 ms.
                _outcome.addedDelayMs.push_back(_nowMs - _arrivalMs[ordinal]);
            }
        } else if (!_concealHeard[ordinal]) {
            _concealHeard[ordinal] = true;
            ++_outcome.concealedHeard;
        }
    }
    // Advanced last, so the trace and delays above use the time the poll began.
    _nowMs += kPollMs;
}

bool JitterBufferHarness::setProfile(std::istringstream& words)
{
    std::string pair;
    while (words >> pair) {
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            _error = "profile setting without '=': " + pair;
            return false;
        }
        const std::string key = pair.substr(0, eq);
        const int value = std::stoi(pair.substr(eq + 1));
        if (key == "jitterMinMs") {
            _profile.jitterMinMs = value;
        } else if (key == "jitterMaxMs") {
            _profile.jitterMaxMs = value;
        } else if (key == "jitterMaxTrimMs") {
            _profile.jitterMaxTrimMs = value;
        } else if (key == "mode") {
            _profile.mode = static_cast<ConfigurationObjects::RtpProfile::JitterMode_t>(value);
        } else if (key == "latePacketSequenceRange") {
            _profile.latePacketSequenceRange = value;
        } else if (key == "jitterTrimPercentage") {
            _profile.jitterTrimPercentage = value;
        } else if (key == "jitterMaxExceededClipPerc") {
            _profile.jitterMaxExceededClipPerc = value;
        } else {
            _error = "unknown profile setting " + key;
            return false;
        }
    }
    return true;
}

// Commands run as they are read, so those before a faulty one have already taken effect when this
// returns false.
bool JitterBufferHarness::run(const std::string& script)
{
    std::string text = script;
    std::replace(text.begin(), text.end(), ';', '\n');
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command)) {
            continue;
        }
        if (command == "profile") {
            if (_buffer != nullptr) {
                _error = "profile after the first packet";
                return false;
            }
            if (!setProfile(words)) {
                return false;
            }
            continue;
        }
        if (_buffer == nullptr) {
            _buffer = new JitterBuffer(_profile, "JB-test", 0x5EED, false, false);
        }
        // Missing numbers stay 0, so "stream" without a count does nothing.
        long a = 0;
        long b = 0;
        words >> a >> b;
        if (command == "start" || command == "restart") {
            _nextSequence = static_cast<uint16_t>(a);
            _nextTimestamp = static_cast<uint32_t>(b);
            _nextMarker = true;
            // A new spurt may reuse sequence numbers for other packets. Ordinals run on, which
            // lets order be checked across spurts.
            _ordinalBySeq.clear();
        } else if (command == "stream" || command == "lose" || command == "hold") {
            std::vector<Slot> held;
            for (long i = 0; i < a; ++i) {
                // Taken in all three cases; only the delivery differs.
                const Slot slot = nextSlot();
                if (command == "stream") {
                    deliver(slot);
                } else if (command == "hold") {
                    held.push_back(slot);
                }
                pollOnce();
                pollOnce();
            }
            // No poll runs in between, so after "hold 10" the first packet arrives 200 ms behind
            // its turn and all ten together.
            for (const Slot& slot : held) {
                deliver(slot);
            }
        } else if (command == "dup" || command == "late") {
            // With 30 deliveries logged, "late 3" picks index 27. A negative count converts to a
            // huge value and is refused below.
            const size_t back = command == "dup" ? 1 : static_cast<size_t>(a);
            if (back == 0 || back > _sentLog.size()) {
                _error = "nothing sent that far back";
                return false;
            }
            deliver(_sentLog[_sentLog.size() - back]);
        } else if (command == "swap") {
            for (long i = 0; i < a; ++i) {
                // Both slots are numbered before either is sent, so the second overtakes the first
                // by 20 ms.
                const Slot first = nextSlot();
                const Slot second = nextSlot();
                deliver(second);
                pollOnce();
                pollOnce();
                deliver(first);
                pollOnce();
                pollOnce();
            }
        } else if (command == "pause") {
            for (long i = 0; i < a; ++i) {
                _nextTimestamp += kTimestampStep;
                pollOnce();
                pollOnce();
            }
        } else if (command == "jump") {
            // Negative steps work through modular arithmetic: 5050 with a step of -1000 becomes
            // 4050.
            _nextSequence = static_cast<uint16_t>(_nextSequence + a);
            _nextTimestamp += static_cast<uint32_t>(b);
        } else if (command == "drain") {
            // A round is 20 ms, hence two polls.
            for (long i = 0; i < 2 * a; ++i) {
                pollOnce();
            }
        } else if (command == "poll") {
            for (long i = 0; i < a; ++i) {
                pollOnce();
            }
        } else if (command == "burst") {
            for (long i = 0; i < a; ++i) {
                deliver(nextSlot());
            }
        } else {
            _error = "unknown command " + command;
            return false;
        }
    }
    return true;
}
