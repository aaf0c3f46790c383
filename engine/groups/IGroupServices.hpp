#pragma once

// What a group needs of the engine that owns it: its queue's neighbours, its
// pools, its shared devices, relay links and timelines, discovery
// advertisement and the high-resolution timer.  The engine implements it;
// tests give a small engine of their own.
//
// Threads: unless a method says otherwise it is called on the engine's main
// queue ("engineMainQ"), where every group operation runs.  The allocation
// methods and the posting methods (endGroupTx,
// onNotifyGroupInboundRtpProcessorDrained, advertiseGroup, unadvertiseGroup)
// may be called from any thread: they only copy their arguments and post.

#include <cstddef>
#include <cstdint>
#include <string>

class AudioInput;
class AudioOutput;
class IAudioCapturedNotification;
class IDatagramSocketConnection;
class IHighResTimerNotification;
class IPacketReceiver;
class IPooledPacket;
class PacketShare;
class Leaf;
class ReferencedBuffer;
class RtpPayloadManager;
class Timeline;
class TimerManager;

namespace ConfigurationObjects
{
class EnginePolicy;
class Identity;
}  // namespace ConfigurationObjects

class IGroupServices
{
public:
    virtual ~IGroupServices() = default;

    // ---- Policy and identity (the references live as long as the engine;
    // the values change only while no group exists or on the main queue) --
    virtual const ConfigurationObjects::EnginePolicy& groupPolicy() = 0;
    virtual const ConfigurationObjects::Identity& groupIdentity() = 0;
    // The node id as 16 raw bytes (a blob whose target differs is not ours).
    virtual const uint8_t* nodeIdBytes() = 0;
    virtual RtpPayloadManager* getRtpPayloadManager() = 0;
    // The engine's timer manager; null before start.
    virtual TimerManager* groupTimerManager() = 0;

    // ---- Pools (any thread; null when the pool refuses) ------------------
    // Type 0 an RTP packet, type 1 a blob packet.
    virtual IPooledPacket* allocateGroupPacket(int type) = 0;
    // The share of the RTP pool every group's talkers draw from together,
    // sized so that the rest of the pool stays a reserve for transmit
    // packets whatever the receive side holds; null: no such bound.  Lent
    // for the engine's life; a group keeps a reference while it draws.
    virtual PacketShare* receivePacketShare() { return nullptr; }
    // A pooled buffer holding a copy of the bytes, with the caller's reference.
    virtual ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length) = 0;
    // A pooled buffer of 2 x count bytes holding a copy of the samples.
    virtual ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) = 0;

    // ---- Transports -------------------------------------------------------
    // appDeviceName null or empty: a UDP connection; otherwise the transport
    // of the registered application network device of that name (compared
    // ignoring case), or null.  The caller owns the result and gives it back
    // through destroyDatagramSocketConnection (null does nothing).
    virtual IDatagramSocketConnection* createDatagramSocketConnection(const char* appDeviceName, const char* name,
                                                                      int32_t sendKind, IPacketReceiver* receiver,
                                                                      intptr_t receiverContext) = 0;
    virtual void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) = 0;

    // ---- Relay links --------------------------------------------------------
    // One more user of the link; the first user starts it.
    virtual void acquireUnicastLeaf(Leaf* leaf) = 0;
    // One user less; at the last the engine stops the link a while later.
    virtual void releaseUnicastLeaf(Leaf* leaf) = 0;

    // ---- Discovery (any thread: posts) ------------------------------------
    virtual void advertiseGroup(const char* groupId, int32_t groupType, const char* rxAddress, int32_t rxPort,
                                const char* txAddress, int32_t txPort) = 0;
    virtual void unadvertiseGroup(const char* groupId) = 0;

    // ---- Posting back into the engine (any thread) -------------------------
    // Ends the group's transmission numbered txSequence (Group::txSequence)
    // with status 2 through the engine, which reports onGroupTxEnded once.
    // Nothing happens when, by the time the posted end runs, the group has
    // begun another transmission (or is no longer the one that asked).
    virtual void endGroupTx(const char* groupId, uint64_t txSequence) = 0;
    virtual void onNotifyGroupInboundRtpProcessorDrained(const char* groupId, uint32_t ssrc) = 0;

    // ---- Timelines --------------------------------------------------------
    // The group's timeline with no reference added (the group takes its own),
    // or null when the engine has no timeline manager.
    virtual Timeline* obtainGroupTimeline(const std::string& groupId, const std::string& groupName) = 0;

    // ---- Shared audio devices (each result carries one use the caller gives
    // back through the matching release; null when none can be had) ---------
    virtual AudioInput* createAudioInput(int16_t deviceId) = 0;
    virtual AudioOutput* createAudioOutput(int16_t deviceId) = 0;
    // A file microphone playing the uri; repeatCount below 0 repeats forever.
    virtual AudioInput* createAudioInputFromUri(const std::string& uri, int32_t repeatCount) = 0;
    virtual void releaseAudioInput(AudioInput* input) = 0;
    virtual void releaseAudioOutput(AudioOutput* output) = 0;
    // Makes target a capture target of input (lent; the caller keeps its
    // use).  False when the target asks for no codec, the input cannot make
    // its encoder, or the input is the target's first and does not start
    // (the target then stays registered).  The default has no delayed
    // closure: an input is started by its first target and stopped when its
    // last one leaves.
    virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target);
    // Removes target; an input left without targets is stopped.  Null
    // arguments do nothing.
    virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target);

    // ---- High-resolution timer -------------------------------------------
    // The engine holds a reference on the target (addRefTarget) while it is
    // registered and calls its three tick phases on the main queue at every
    // tick of that period.  Any thread.
    virtual void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) = 0;
    virtual void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) = 0;

    // ---- Receive path (main queue unless noted); the defaults suit an
    // engine without the feature ---------------------------------------------
    // The process-wide admission of one more inbound RTP processor, counted
    // either way (allowed or denied).  Default: always allowed.
    virtual bool admitInboundRtpProcessor() { return true; }
    // Most talkers (active and retired processors) one group keeps; 0: the
    // group's own default (Group::kDefaultMaxTalkers).
    virtual size_t groupTalkerLimit() { return 0; }
    // Most pooled RTP packets one group's talkers hold at once; 0: the
    // group's own default (Group::kDefaultRxPacketShare).
    virtual size_t groupRxPacketShare() { return 0; }
    // Most other nodes one presence group keeps; 0: the group's own default
    // (Group::kDefaultMaxPresenceNodes).
    virtual size_t groupPresenceNodeLimit() { return 0; }
    // Steady-clock ms (the clock of groupNowMs) of the engine's next
    // housekeeping pass; 0 when unknown.  A presence announcement due before
    // it is sent at once rather than left to that pass.
    virtual uint64_t groupNextHousekeepingMs() { return 0; }
    // The interface's log-all-traffic switch: every packet is dumped.  Any
    // thread.
    virtual bool logAllTraffic() { return false; }
    // The engine's presence update for the group (its state changed).
    virtual void updatePresenceForGroup(const std::string& /*groupId*/) {}
    // The steady clock, ms, that a group's transmit and receive timing reads.
    // Tests give a clock of their own so hang times, transmit limits and RTP
    // continuation run without sleeping.  Any thread.
    virtual uint64_t groupNowMs();

protected:
    // What registering a capture target came to.
    enum class CaptureJoin
    {
        refused,  // no codec asked for, or registration failed (logged)
        joined,   // already registered, or the input has other targets
        first,    // the input's first and only target: the caller starts it
    };
    // The checks and the registration of subscribeToAudioInput, without the
    // start.  Null arguments are refused.
    static CaptureJoin joinCapture(AudioInput* input, IAudioCapturedNotification* target);
    // Removes target; true when that left the input without targets (the
    // caller decides when it stops).
    static bool leaveCapture(AudioInput* input, IAudioCapturedNotification* target);
};
