#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "config/Networking.hpp"
#include "engine/audio/IAudioSource.hpp"
#include "engine/media/Attacher.hpp"
#include "engine/media/JitterBuffer.hpp"
#include "engine/media/RtpHeader.hpp"
#include "runtime/HighResolutionTimer.hpp"
#include "runtime/PooledPacket.hpp"

class IDecoder;
class WatermarkExtractor;
class InboundRtpProcessor;
class RtpPayloadManager;

// What a talker's header extension says.  Reset (zeros, blank alias) when a
// transmission restarts and when the processor is resurrected.
struct TalkerIdentity
{
    // Where the alias came from.
    static constexpr int32_t kAliasFromTalker = 0;
    static constexpr int32_t kAliasPreset = 1;
    static constexpr int32_t kAliasFromSsrc = 2;
    static constexpr size_t kAliasLength = 16;

    int32_t extensionPresent = 0;  // 1 once an extension was read
    uint16_t flags = 0;
    uint8_t priority = 0;
    uint8_t extensionFlags = 0;
    std::array<char, kAliasLength> alias;  // blank padded, no terminator
    std::array<uint8_t, 16> nodeId{};
    uint16_t subChannelTag = 0;
    uint32_t txId = 0;
    bool specializerPresent = false;
    uint16_t aliasSpecializer = 0;
    int32_t aliasOrigin = kAliasFromTalker;

    TalkerIdentity() { alias.fill(' '); }
    // The alias as text, white space trimmed from both ends.
    std::string aliasText() const;
};

// The receive event a talker's audio is recorded into, on its group's
// timeline.  The group makes it (with the group's id and name, the engine's
// audio format and the timeline's audio limit already applied) and the
// processor fills it.  Called under the processor's mutex, on the engine's
// main queue.
class IRxTimelineEvent
{
public:
    virtual ~IRxTimelineEvent() = default;

    virtual void setFlags(uint16_t flags) = 0;
    virtual void setPriority(uint8_t priority) = 0;
    // Alias with white space trimmed from both ends.
    virtual void setAlias(const std::string& alias) = 0;
    // Braced GUID text.
    virtual void setNodeId(const std::string& nodeId) = 0;
    virtual void setTxId(uint32_t txId) = 0;
    // Tells the timeline's listener the event started (1) or was updated (2).
    virtual void notifyStarted() = 0;
    virtual void notifyUpdated() = 0;
    // Appends PCM in the engine's internal format.
    virtual void addAudio(const int16_t* samples, size_t count) = 0;
    // Stamps the end, saves the event and tells the listener.
    virtual void end() = 0;
    // Drops the processor's reference; the processor never touches it again.
    virtual void release() = 0;
};

// What a talker's processor needs from the group that owns it.  Every call
// is made on the engine's main queue; those marked "under the mutex" are
// made with the processor's mutex held and must not call back into it.
class IInboundRtpProcessorOwner
{
public:
    virtual ~IInboundRtpProcessorOwner() = default;

    // True when the talker matches the group's ignore list.  Under the mutex.
    virtual bool isSourceIgnored(const TalkerIdentity& talker) = 0;
    // The group's translation of an inbound payload type.  Under the mutex.
    virtual uint16_t translateRxPayloadType(uint16_t payloadType) = 0;
    // A bridging group's copy of the talker's header extension body (length
    // bytes, lent for the call).  Under the mutex.
    virtual void onRtpHeaderExtensionReceived(InboundRtpProcessor& processor, const uint8_t* body,
                                              size_t length) = 0;
    // A bridging group's copy of the audio polled (lent for the call).  Under
    // the mutex, on the polling thread.
    virtual void onAudioPolled(InboundRtpProcessor& processor, const int16_t* samples, size_t count) = 0;
    // The talker's receive mix settings (the group's rule for it, or its
    // receive settings); any pointer may be null.  Not under the mutex.
    virtual bool getTalkerAudioSettings(InboundRtpProcessor& processor, bool* muted, int32_t* leftPercent,
                                        int32_t* rightPercent, int32_t* gainPercent) = 0;
    // A new receive event on the group's timeline, owned by the processor
    // until it calls release; null when the group keeps no timeline.  Under
    // the mutex.
    virtual IRxTimelineEvent* createRxTimelineEvent() = 0;
    // The talker's transmission ended and its queue has played out (the
    // engine then tells the group, which retires the processor).  Not under
    // the mutex.
    virtual void onInboundRtpProcessorDrained(uint32_t ssrc) = 0;
};

// One talker (RTP SSRC) heard by a group: reads the talker's header
// extension, follows its codec, decodes each payload in sequence order,
// conceals short sequence gaps, detects new talk spurts, sorts the audio into
// the talker's jitter buffer, records it to the group's timeline, and hands it
// to the group's speaker through IAudioSource.
//
// Decoding order: AMR-NB, Speex, GSM, G.729, Opus and MELPe decoders carry
// state from one frame to the next, so a frame decoded ahead of the one before
// it garbles both and the speech after them (AMR-NB for some 400 ms after one
// swapped pair).  A packet that arrives after a gap in its talk spurt is
// therefore held undecoded (at most kMaxHeldPackets, each for a time bounded
// by the frame time and the audio still queued ahead of it) until the missing
// packet comes; then the held packets are decoded in sequence order.  One
// that never comes is a loss, concealed as before, when the time runs out, a
// poll needs the audio, or the spurt or transmission ends.  A packet with no
// gap before it is decoded at arrival.  Every codec goes this way, whether the
// audio is queued for playout or only recorded: for PCM and G.711 the order
// changes nothing, and the hold costs nothing either, since the held audio
// could not play before the missing packet anyway.  A missing packet that
// comes after all, once later ones were decoded, is too late for a decoder
// that carries state (IDecoder::carriesState) and is discarded as late; PCM
// and G.711 still take it into its place.
//
// Thread safety: process, pollSourceAudio, hasExpired (after its lock-free
// first test) and the destructor take the processor's mutex for their whole
// work; so do the group's setters.  getSettings takes no lock.  The group
// calls everything from the engine's main queue; the speaker polls on the
// thread that mixes it.
class InboundRtpProcessor : public IAudioSource, public Attacher
{
public:
    // process results; the group's reaction to each is its own.
    static constexpr int kResultOk = 0;
    static constexpr int kResultOtherSubChannel = 4;
    static constexpr int kResultNoPayload = 5;
    static constexpr int kResultNoDecoder = 6;
    static constexpr int kResultNothingDecoded = 7;
    static constexpr int kResultNoPacket = 8;
    static constexpr int kResultNotRtp = 9;
    static constexpr int kResultDecoderStartFailed = 10;
    static constexpr int kResultLate = 11;
    static constexpr int kResultDiscarded = 12;
    static constexpr int kResultIgnoredSource = 16;

    // Packets held at most while a packet before them is missing; a gap
    // wider than this is a loss burst, not a reordering.
    static constexpr size_t kMaxHeldPackets = 8;
    // Longest a packet is held, ms: reordering on relay and radio paths
    // settles well within it, and a missing packet that takes longer is
    // concealed as a loss.
    static constexpr uint64_t kMaxHoldMs = 100;
    // Room for what a decoder's resampler holds at the end of a stream: a
    // best-quality sinc filter's reach is some 300 samples at 16 kHz, 600 in
    // stereo.
    static constexpr size_t kMaxTailSamples = 4096;

    // Out-flags of process: all false on entry except txEnded, which comes
    // in as the previous value and goes out as the new one.
    struct ProcessFlags
    {
        bool accepted = false;
        bool flagsChanged = false;
        bool priorityChanged = false;
        bool aliasChanged = false;
        bool nodeIdChanged = false;
        bool txEnded = false;
        bool rxRestarted = false;
        bool txIdChanged = false;
    };

    // Services a group lends to each of its processors.  All must outlive
    // the processor.
    struct Context
    {
        IInboundRtpProcessorOwner* owner = nullptr;
        // The engine's packet pools; RTP packets come with its decode scratch.
        IPooledPacket::IAllocator* allocator = nullptr;
        const RtpPayloadManager* codecs = nullptr;
        // Steady time; null: the monotonic clock.
        HighResolutionTimer::Clock* clock = nullptr;
        // The engine's system flags (CORVEL_SYS_FLAGS_0); bit 0 turns on the
        // "#JBSI#" status lines.
        uint64_t systemFlags = 0;
        // Optional, not owned: when set, every packet whose decoding gave
        // samples is scanned for a watermark (logged only).  Groups give none.
        WatermarkExtractor* watermarkExtractor = nullptr;
    };

    // Processors alive in the process, for the engine's admission test.
    static uint32_t liveCount();
    // The same count, for the engine's processor limit (and for tests that
    // stand in for processors).
    static std::atomic<uint32_t>& liveCounter();

    // Reads CORVEL_PLC (default on), CORVEL_JB_LOG_DETAILED (default off) and
    // CORVEL_RTP_CSV_LOG_BASE_NAME (a CSV trace of every packet).
    InboundRtpProcessor(const Context& context, uint32_t ssrc, const ConfigurationObjects::RtpProfile& profile);
    ~InboundRtpProcessor() override;

    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

    // One RTP datagram of this SSRC (lent for the call).  Returns a kResult
    // code and fills flags.  Engine's main queue.
    int process(const uint8_t* datagram, size_t length, ProcessFlags& flags);

    // IAudioSource.
    bool getSettings(bool* muted, int32_t* leftPercent, int32_t* rightPercent, int32_t* gainPercent) override;
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mixInto) override;

    // The first 16 bytes of text, blank padded, become the talker's alias.
    void setAlias(const char* text);
    // A retired talker heard again.
    void resurrect();
    // The group retired the talker: its timeline event ends; the queue and
    // statistics stay.
    void onTransitionedToZombieState();

    // True when the talker has sent nothing for k times its inactivity limit.
    bool isInactive(uint64_t nowMs, uint64_t k) const;
    // True when the group may retire the talker now.
    bool hasExpired(uint64_t nowMs);
    void logStats();

    // Group settings (engine's main queue).
    void setQueueingEnabled(bool enabled);
    void setForwardToGroup(bool forward);
    void setSubChannel(uint16_t tag);
    void setPriorityOverride(int32_t priority);
    void setAliasPolicy(int32_t policy);
    // The group's anonymous alias (first 16 bytes, blank padded).
    void setPresetAlias(const char* alias);
    void setAddedToSpeaker(bool added);
    void setSilenced(bool silenced);
    void setLocalRxMute(bool mute);
    // Lent, or null: sees every block the talker plays out of its jitter
    // buffer, before silencing and muting, whether it goes to the mix or to
    // the group's bridges (the group's power meter).
    void setPolledAudioTap(IPolledAudioSink* tap);

    uint32_t ssrc() const { return _ssrc; }
    const std::string& id() const { return _id; }
    const char* tag() const { return _tag; }
    TalkerIdentity talker();
    bool txEnded();
    bool isAddedToSpeaker();
    bool isSilenced();
    bool isLocalRxMuted();
    // A copy of the jitter buffer's counters.
    JitterBuffer::Stats stats();
    uint64_t samplesInQueue();
    bool isReleased();

private:
    class PolledAudioForwarder : public IPolledAudioSink
    {
    public:
        explicit PolledAudioForwarder(InboundRtpProcessor& processor) : _processor(processor) {}
        void onAudioPolled(const int16_t* samples, size_t count) override;

    private:
        InboundRtpProcessor& _processor;
    };

    uint64_t nowMs() const;
    // Steps of process, under the mutex.
    // Steps 3 to 5 of a packet's intake: the identity its extension (if
    // any) gives; false when the talker turned out to be ignored.
    bool takeExtension(const RtpHeader& header, const uint8_t* datagram, size_t length, uint64_t now,
                       uint16_t& packetTag, ProcessFlags& flags);
    void applyAliasPolicy(ProcessFlags& flags);
    bool prepareDecoder(uint16_t payloadType, int& result);
    size_t fillWithPlc(const JitterBuffer::Gap& gap, uint16_t payloadType, int16_t* scratch,
                       RtpPacket* (&made)[JitterBuffer::kMaxConcealmentPackets], size_t& producedSamples);
    void recordToTimeline(const ProcessFlags& flags, const RtpPacket& packet);
    // Hands a decoded packet's samples to the watermark reader, if any; what
    // it finds is only logged.
    void scanForWatermark(const RtpPacket& packet);
    // One line of the CSV trace, when it is kept.
    void writeCsvLine(uint64_t now, uint64_t deltaMs, bool marker, uint16_t sequence, uint32_t timestamp);
    void endTimelineEvent();
    void resetTalker();

    // A packet held back undecoded because one before it is missing.
    struct HeldPacket
    {
        RtpPacket* packet = nullptr;  // owned; bytes only
        uint64_t arrivalMs = 0;
        uint64_t deadlineMs = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        uint16_t payloadType = 0;
        bool marker = false;
    };
    // A pooled packet holding the datagram's bytes; null, with the result
    // to return in refused, when the pool is empty or the bytes are no RTP.
    RtpPacket* packetFor(const uint8_t* datagram, size_t length, int& refused);
    // Decodes a packet and puts it into the jitter buffer (after concealment
    // for the gap before it): the part of process from decoding on.  held:
    // the packet was held back and its arrival already noted.
    int decodeAndPlace(RtpPacket* packet, uint16_t payloadType, uint16_t sequence, uint32_t timestamp, bool marker,
                       uint64_t arrivalMs, bool held, uint64_t now, ProcessFlags& flags);
    // Holds the arriving packet when one before it in its spurt is missing,
    // or discards it as a copy of one held; first decodes the held packets
    // that it, or the time, no longer lets wait.  Returns a result code when
    // the packet was dealt with here, -1 when it goes on to be decoded.
    int holdIfOutOfOrder(const RtpHeader& header, uint16_t payloadType, const uint8_t* datagram, size_t length,
                         uint64_t now, ProcessFlags& flags);
    // Decodes and places, in sequence order, the held packets that follow
    // the newest one received without a gap.
    void placeHeldInSequence(uint64_t now);
    // Decodes and places every held packet, in sequence order; the gaps
    // between them are losses.
    void placeAllHeld(uint64_t now);
    // The decoder's stream ends (end of a transmission or of a talk spurt,
    // a talker fallen silent or heard again): what its resampler still
    // holds is played right after the newest audio still to be heard, and
    // recorded; with none left it is dropped, unless playedOut: a poll
    // has just heard that audio to its end, and the tail plays next on its
    // own.  Out of an orderly stream's way: it runs only where a stream
    // ends.
    [[gnu::cold, gnu::noinline]] void placeDecoderTail(bool playedOut = false);
    // Drops every held packet undecoded (the queue is being emptied too).
    void dropHeld();
    uint64_t heldDeadlineMs() const;

    // lent to us
    IInboundRtpProcessorOwner& _owner;
    IPooledPacket::IAllocator& _allocator;
    const RtpPayloadManager& _codecs;
    HighResolutionTimer::Clock& _clock;

    // owned, fixed at construction
    const std::string _id;
    const uint32_t _ssrc;
    char _tag[64];
    const ConfigurationObjects::RtpProfile _profile;
    const bool _plcEnabled;
    const bool _detailedLog;
    const bool _statusLines;
    WatermarkExtractor* const _watermarkExtractor;  // lent; may be null
    PolledAudioForwarder _forwarder{*this};

    // guarded by _mutex
    std::mutex _mutex;
    IDecoder* _decoder = nullptr;  // owned
    // The decoder's carriesState, asked once per decoder, not per packet.
    bool _decoderCarriesState = true;
    JitterBuffer _buffer;
    TalkerIdentity _talker;
    bool _aliasSetExternally = false;
    bool _txEnded = false;
    bool _drainPending = false;
    IRxTimelineEvent* _timelineEvent = nullptr;  // one reference held
    std::FILE* _csvFile = nullptr;
    bool _queueingEnabled = true;
    bool _forwardToGroup = false;
    uint16_t _subChannel = 0;
    int32_t _priorityOverride = 0;
    int32_t _aliasPolicy = 0;
    std::array<char, TalkerIdentity::kAliasLength> _presetAlias;  // blank padded; all blanks: none
    bool _addedToSpeaker = false;
    bool _silenced = false;
    bool _localRxMute = false;
    IPolledAudioSink* _polledAudioTap = nullptr;  // lent
    // In sequence order; the first _heldCount are in use.
    std::array<HeldPacket, kMaxHeldPackets> _held{};
    size_t _heldCount = 0;

    // Read by the lock-free first test of hasExpired and by isInactive.
    std::atomic<bool> _signalledTalker{false};
    std::atomic<uint64_t> _txStartMs{0};
    std::atomic<uint64_t> _lastActivityMs{0};
    // Once kResultIgnoredSource, every later process returns it at once.
    std::atomic<int> _stickyResult{0};

    // Guarded by _mutex too, but used only where a stream ends: kept apart
    // from the members every packet touches.
    //
    // The packet that ended the transmission: audio within kMaxHeldPackets
    // before it that comes after the end is the ended transmission's.
    uint16_t _endSequence = 0;
};
