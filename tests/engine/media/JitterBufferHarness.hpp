#pragma once

// Drives a JitterBuffer the way a talker and a speaker do, in simulated time,
// from a compact event script, and measures what came out.
//
// Every packet carries 20 ms (160 samples) of audio, each sample equal to a
// tag that names the packet: its ordinal in the talker's stream (+1), negated
// for concealment audio made for that ordinal.  The speaker polls 80 samples
// every 10 ms.  From the tags the harness knows, for every poll, which packet
// each sample came from, so it can tell the delay each packet spent in the
// buffer, whether any audio was played twice or out of order, and how much of
// the stream was heard, without asking the buffer.
//
// Script: commands separated by ';' or new lines.
//   profile key=value ...  jitterMinMs, jitterMaxMs, jitterMaxTrimMs, mode,
//                          latePacketSequenceRange, jitterTrimPercentage,
//                          jitterMaxExceededClipPerc
//   start SEQ TS           next packet's sequence and timestamp; it carries
//                          the marker bit
//   stream N               N rounds of 20 ms: send the next packet, poll twice
//   lose N                 N rounds whose packet is lost on the way
//   dup                    send the last packet again, now
//   late K                 send the packet sent K packets ago again, now
//   swap N                 N pairs of rounds, each pair's packets sent in
//                          reverse order
//   hold N                 N rounds whose packets are held back and arrive
//                          together at the end (a delay spike)
//   pause N                N rounds with nothing sent; the talker's clock
//                          runs on (timestamps advance, sequence does not)
//   restart SEQ TS         a new talk spurt from new values, with the marker
//   jump DSEQ DTS          the next packet's sequence and timestamp move on
//                          by these beyond the usual step, without a marker
//   drain N                N rounds of polls only
//   burst N                N packets sent at once, no polls
//   poll N                 N polls of 10 ms, nothing sent

#include "engine/media/JitterBuffer.hpp"
#include "engine/media/RtpPacket.hpp"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

class JitterBufferHarness
{
public:
    static constexpr uint32_t kSamplesPerPacket = 160;
    static constexpr uint32_t kTimestampStep = 160;
    static constexpr uint64_t kPollMs = 10;
    static constexpr size_t kPollSamples = 80;

    struct Outcome
    {
        std::vector<uint64_t> addedDelayMs;  // per real packet heard: play time - arrival time
        uint64_t sent = 0;                   // distinct packets that reached the buffer
        uint64_t heard = 0;                  // distinct real packets whose audio was played
        uint64_t concealedHeard = 0;         // concealment packets whose audio was played
        uint64_t disorder = 0;               // played runs that did not move forward in the stream
        uint64_t samplesOut = 0;
        uint64_t polls = 0;
        uint64_t shortPolls = 0;             // polls given less than asked for

        uint64_t maxAddedDelayMs() const
        {
            uint64_t most = 0;
            for (uint64_t d : addedDelayMs) {
                most = d > most ? d : most;
            }
            return most;
        }
        uint64_t percentileAddedDelayMs(double p) const;
    };

    JitterBufferHarness() { _profile.jitterMinMs = 20; }
    ~JitterBufferHarness();

    // Runs a script from the start (time 0); false with a message in error()
    // when the script does not parse.
    bool run(const std::string& script);

    const Outcome& outcome() const { return _outcome; }
    const JitterBuffer& buffer() const { return *_buffer; }
    const std::string& error() const { return _error; }
    // What happened, one line per packet put and per poll.
    const std::string& trace() const { return _trace; }
    uint64_t nowMs() const { return _nowMs; }

private:
    struct Slot
    {
        uint64_t ordinal = 0;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        bool marker = false;
    };

    bool setProfile(std::istringstream& words);
    Slot nextSlot();
    void deliver(const Slot& slot);
    void pollOnce();
    RtpPacket* makePacket(uint16_t sequence, uint32_t timestamp, bool marker, int16_t tag);
    static int16_t tagFor(uint64_t ordinal) { return static_cast<int16_t>(ordinal % 30000 + 1); }

    ConfigurationObjects::RtpProfile _profile;
    JitterBuffer* _buffer = nullptr;
    uint64_t _nowMs = 0;

    // The talker.
    uint64_t _nextOrdinal = 0;
    uint16_t _nextSequence = 0;
    uint32_t _nextTimestamp = 0;
    bool _nextMarker = true;
    std::vector<Slot> _sentLog;                   // every slot sent, in sending order
    std::map<uint16_t, uint64_t> _ordinalBySeq;   // current spurt only

    // What came out.
    std::map<uint64_t, uint64_t> _arrivalMs;      // by ordinal, first arrival
    std::map<uint64_t, bool> _heard;
    std::map<uint64_t, bool> _concealHeard;
    bool _haveLastRun = false;
    uint64_t _lastRunOrdinal = 0;
    int16_t _lastTag = 0;
    Outcome _outcome;
    std::string _error;
    std::string _trace;
};
