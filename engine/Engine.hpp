#pragma once

// The one voice-engine object of the process.  The engine interface
// constructs it, initialises it, hands it the certificate store, the event
// subscribers, the identity and the policy, then starts, stops, cleans up and
// deletes it.  Every engine component works on the members held here: the
// two task executors, the packet and buffer pools, the timer manager, the
// registries and the corrected policy.
//
// Executors: "engineMainQ" owns every engine registry and runs every engine
// task, the housekeeper included; "slowIo" runs database compaction, timeline
// work and the status report writer.  Both exist from the constructor to
// performCleanup.
//
// Threads: the life-cycle operations (start, stop, performCleanup,
// performInitialization) block their caller until their task has run on
// engineMainQ, so they must never be called on engineMainQ itself.  setPolicy
// and setUserIdentity run on the caller's thread before start.  The pools,
// allocatePacket and the RTP processor counters may be used from any thread.

#include "engine/Notifications.hpp"
#include "engine/devices/AudioDeviceControl.h"
#include "engine/devices/IAudioDeviceEngine.hpp"
#include "engine/devices/IRecordingEngine.hpp"
#include "engine/discovery/IDiscoveryListener.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/media/PacketShare.hpp"
#include "engine/net/AppTransport.hpp"
#include "engine/relay/ILeafNotifications.hpp"
#include "engine/timeline/IGroupTimelineEventNotifier.hpp"  // Timeline

#include "runtime/BufferPool.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/HighResolutionTimer.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/PooledPacket.hpp"

#include "config/EnginePolicy.hpp"
#include "config/Presence.hpp"
#include "config/Vantor.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class AudioEntity;
class AudioResourceCache;
class CachedAudioResource;
class AudioInput;
class AudioOutput;
class BlobPacket;
class CertStore;
class DiscoveryManager;
class Group;
class Bridge;
class LoadableModule;
class RtpPacket;
class RtpPayloadManager;
class TaskExecutor;
class TimelineManager;
class TimerManager;
struct sqlite3;
namespace ConfigurationObjects
{
class Group;
}
namespace Sys
{
class ProcessMonitor;
}

class NetworkDeviceRegistry;

class Engine : public IPooledPacket::IAllocator,
               public IGroupNotifications,
               public IGroupServices,
               public IAudioDeviceEngine,
               public IHighResTimerNotification,
               public IGroupTimelineEventNotifier,  // Timeline: raised by the timelines, forwarded as group events
               public IAudioRecordingNotifications,
               public IRecordingEngine,
               public ILeafNotifications,
               public IDiscoveryListener
{
public:
    // The engine version, also printed in the interface's banner.
    static constexpr const char* kVersion = "1.263.9114";
    static constexpr const char* kTag = "Engine";
    // The name (and hardware id) of the virtual output: a speaker that
    // drains its talkers into nothing.
    static constexpr const char* kNullSpeakerName = "76964560-4910-4523-9F06-0CA9ADCB7490";
    // The certificate store tag of the engine's own identity entry.
    static constexpr const char* kEngineDefaultTag = "-enginedefault";
    // Samples of the decode scratch every RTP packet handed out decodes into.
    static constexpr size_t kDecodeScratchSamples = 40000;
    // The application folder handed to the data-directory check.
    static constexpr const char* kAppSubPath = "/com.corvel.engine/engine";
    // A housekeeping interval below this spins the timer thread and floods
    // engineMainQ with passes; the policy intake raises it to this.
    static constexpr int32_t kMinHousekeeperIntervalMs = 100;
    // A status-report command may run this long before it is killed.
    static constexpr uint64_t kStatusReportCommandTimeoutMs = 15000;
    // How long the stop waits for slowIo's queued work before it closes the
    // database: past the report command's time-out.
    static constexpr int64_t kSlowIoDrainLimitMs = 20000;

    // Called on engineMainQ once the stop task has stopped a started engine;
    // the engine interface sets it to raise onEngineStopped to the host.
    using StoppedHandler = void (*)();

    // Builds every member and starts both executors (engineMainQ in mode 3,
    // slowIo in mode 0).
    Engine();
    // Members in reverse order.  performCleanup must have run: it stops and
    // deletes the executors.
    virtual ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Life cycle (caller's thread; each waits for its engineMainQ task) --

    // Resets the engine and creates the RTP payload manager and the discovery
    // manager.
    void performInitialization();
    // Always true; a second start while started does nothing.
    bool start();
    // Leaves and deletes every group, then runs the stop task.  A stop
    // without a start only closes the executors and raises nothing.
    void stop();
    // Stops what still runs, then stops and deletes both executors.
    void performCleanup();

    // ---- Set-up (caller's thread, before start) --------------------------

    // Lent; may be null.  setPolicy looks identity and CA certificates up in it.
    void setCertStore(CertStore* certStore);
    void setInitializationText(const char* text);
    // Never fails: bad input keeps the generated node id.
    void setUserIdentity(const char* json);
    // Fills and corrects the policy; false for a null, empty or non-JSON text
    // and when no identity certificate and key can be found.
    bool setPolicy(const char* json);
    // Each posts a task that stores the (lent, nullable) pointer.
    void setEngineNotificationSubscriber(IEngineNotifications* subscriber);
    void setGroupNotificationSubscriber(IGroupNotifications* subscriber);
    void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);
    void setVantorNotificationSubscriber(IVantorNotifications* subscriber);
    void setStoppedHandler(StoppedHandler handler);

    // ---- Groups (any thread) -------------------------------------------------
    // Every operation copies its arguments, posts one task named after itself
    // to engineMainQ and returns; a task refused by a closed queue is dropped
    // without a report.  Outcomes reach the group notification subscriber on
    // engineMainQ.  Group ids are opaque texts compared exactly; a null id is
    // a caller error.

    // Makes the engine's group objects; engineMainQ only, called once per
    // creation.  Tests stand in groups of their own.
    using GroupFactory = std::function<Group*()>;
    // Before the first creation; an empty factory restores the default.
    void setGroupFactory(GroupFactory factory);

    void createGroup(const char* json);
    void deleteGroup(const char* id);
    void reconfigureGroup(const char* id, const char* json);
    void joinGroup(const char* id);
    void leaveGroup(const char* id);
    // The group answers with onGroupStatsReport; an unknown id gives
    // onGroupStatsReportFailed.
    void requestGroupStatsReport(const char* id);
    void requestGroupHealthReport(const char* id);
    // Blocks until engineMainQ has stored the text; null names the null mission.
    void setMissionId(const char* id);
    const std::string& missionId() const { return _missionId; }
    // Timeline: the host's timeline requests (EngineTimeline.cpp).  The query
    // answers with onGroupTimelineReport, or onGroupTimelineReportFailed for
    // an unknown group or one that keeps no timeline.  buffer: allocated with
    // new uint8_t[] (null with length 0: none); the engine frees it.
    void requestGroupTimelineReport(const char* id, const char* queryJson);
    void addGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* buffer, uint64_t length);
    void updateGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* buffer, uint64_t length);
    void deleteGroupTimelineEvent(const char* id, const char* eventId);
    void beginGroupTx(const char* id, int32_t priority, uint32_t flags);
    void beginGroupTxAdvanced(const char* id, const char* json, bool reBegin);
    void endGroupTx(const char* id);
    void setGroupRxTag(const char* id, uint16_t tag);
    void muteGroupRx(const char* id);
    void unmuteGroupRx(const char* id);
    void muteGroupTx(const char* id);
    void unmuteGroupTx(const char* id);
    // Percentages.
    void setGroupRxVolume(const char* id, int32_t left, int32_t right);
    void setGroupRules(const char* id, const char* json);
    // buffer: allocated with new uint8_t[]; the engine owns it from the call
    // on and frees it (through the group) whatever happens.
    void sendGroupBlob(const char* id, uint8_t* buffer, size_t size, const char* json);
    void sendGroupRtp(const char* id, uint8_t* buffer, size_t size, const char* json);
    void sendGroupRaw(const char* id, uint8_t* buffer, size_t size, const char* json);
    void registerGroupRtpHandler(const char* id, uint16_t payloadId);
    void unregisterGroupRtpHandler(const char* id, uint16_t payloadId);
    void onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) override;
    void leaveAllGroups();
    void deleteAllGroups();
    // Refreshes the group's item in every presence group it belongs to.
    void updatePresenceForGroup(const char* id);
    // Replaces the own descriptor of the presence group with this id, or of
    // every presence group when the id is empty; unreadable text changes
    // nothing.
    void updatePresenceDescriptor(const char* id, const char* json, bool forceBeacon);

    // ---- Bridges (any thread; the work on engineMainQ) ------------------------
    // Outcomes reach the bridge subscriber: onBridgeCreated/onBridgeCreateFailed
    // with the creation detail, onBridgeDeleted.
    void createBridge(const char* json);
    void deleteBridge(const char* id);
    void deleteAllBridges();
    // engineMainQ only: the registered bridge ids in ascending order.
    std::vector<std::string> registeredBridgeIds() const;

    // engineMainQ only: the registered group, or null.
    Group* getGroup(const std::string& id) const;
    // engineMainQ only: the registered ids, in no particular order.
    std::vector<std::string> registeredGroupIds() const;
    size_t groupCountByCreation() const { return _groupsByCreation.size(); }
    // ---- Shared relay links ----------------------------------------------------
    // Groups whose relay clusters are equal share one link.  The engine owns
    // the links and keeps three counters per link, all on engineMainQ: group
    // uses (groups created with it and not deleted), joined uses (groups
    // joined through it) and the idle deadline (steady-clock ms after which
    // housekeeping stops a link no group joins through; 0 for none).  A link
    // is started by its first joined use, stopped by housekeeping once idle
    // for kRelayLinkIdleMs, and stopped and deleted with its last group or at
    // the engine's stop.

    // A link released by its last joined group keeps its connection this
    // long, so a group that leaves and rejoins does not reconnect.
    static constexpr uint64_t kRelayLinkIdleMs = 5000;
    // Makes a link (not started) for the engine as listener, the device id
    // and the node id; engineMainQ.  Tests stand in links of their own.
    using LeafFactory =
        std::function<std::unique_ptr<Leaf>(ILeafNotifications* listener, const char* deviceId, const char* nodeId)>;
    // Before the first relay group is created; empty restores the default.
    void setLeafFactory(LeafFactory factory);
    // The steady clock (ms) of the idle deadlines; tests drive their own so
    // that idle links stop without waiting.  Before start; empty restores
    // the steady clock.
    void setRelayLinkClock(std::function<int64_t()> clock);
    // engineMainQ only: a snapshot of every link with its counters, in list
    // order.
    struct RelayLinkState
    {
        Leaf* leaf = nullptr;
        ConfigurationObjects::VantorCluster cluster;
        int32_t groupUses = 0;
        int32_t joinedUses = 0;
        uint64_t idleDeadlineMs = 0;
        bool running = false;
    };
    std::vector<RelayLinkState> relayLinkStates() const;
    // engineMainQ: one housekeeping pass over the links.  A link in use gets
    // its own housekeeping (and a round trip when roundTripsDue); an idle
    // link whose deadline has come is stopped and stays in the list.
    void performRelayLinkHousekeeping(bool roundTripsDue);

    // ---- Relay link events (ILeafNotifications; the link's threads) -----------
    // Each logs, copies the link's host and the event JSON and posts the
    // delivery to the Vantor subscriber on engineMainQ; never waits.
    void onLeafConnecting(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafConnected(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafDisconnected(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafRoundtripReport(Leaf* leaf, void* context, const nlohmann::json* detail) override;

    // ---- Group events (IGroupNotifications, any thread) ----------------------
    // Each copies its arguments and posts the delivery to engineMainQ, where
    // it reaches the subscriber if it still applies (group registered,
    // opening event reported).  Never waits.
#define CORVEL_DECLARE_EVENT_OVERRIDE(name, shape, slot, logKind) void name(CORVEL_EVENT_PARAMS_##shape) override;
    CORVEL_GROUP_EVENTS(CORVEL_DECLARE_EVENT_OVERRIDE)
#undef CORVEL_DECLARE_EVENT_OVERRIDE

    // ---- Discovery events (IDiscoveryListener; any thread, never waits) -------
    // The three asset reports go on as the group events of the same names
    // with no event JSON; a new asset becomes a group unless its id is
    // already registered.  The group reports only log (debug) and post
    // nothing: groups other engines announce are never created here.  The
    // two document forwards post a task of their own name that hands the
    // texts to the discovery manager present when it runs.
    void onGroupAssetDiscovered(const char* id, const char* assetJson) override;
    void onGroupAssetRediscovered(const char* id, const char* assetJson) override;
    void onGroupAssetUndiscovered(const char* id, const char* assetJson) override;
    void onGroupDiscovered(const char* id, const char* groupJson) override;
    void onGroupRediscovered(const char* id, const char* groupJson) override;
    void onGroupUndiscovered(const char* id, const char* groupJson) override;
    void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* first, const char* second) override;
    // engineMainQ: whether the registered group with this id was made by the
    // engine from a discovered asset (false for the host's own groups).
    bool isAssetGroup(const std::string& id) const;

    // ---- Application audio device registry (any thread) -----------------------

    // Registers an application-defined device; the new id (1 or more), or -2
    // for a missing, unreadable or invalid descriptor.
    int audioDeviceRegister(const char* json, CorvelAudioDeviceCtlFunc controlCallback);
    // Removes an application-defined device; always 0.
    int audioDeviceUnregister(int16_t deviceId);
    // Copies the samples and hands them to the addressed microphone instance
    // on engineMainQ; 0, or -1 when no buffer could be had.  Samples for an
    // instance that does not exist are dropped there.
    int audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count);
    // Fills the buffer from the addressed speaker instance: the samples
    // delivered (0 when the speaker does not play or its mix was not served
    // within its read wait).  From a host-fed microphone instance: up to
    // count samples of what its transmission did not take, oldest first
    // (takeBackMicrophoneSamples).  -5 for no such instance.
    int audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count);
    int takeBackMicrophoneSamples(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count);
    // Shared devices currently in the tables (for reports and tests).
    size_t sharedMicrophoneCount();
    size_t sharedSpeakerCount();

    // ---- Shared devices over time (engineMainQ) -------------------------------
    // A microphone whose last transmitter left keeps running for the policy's
    // delayedMicrophoneClosureSecs (0 or less: it stops at once), so a quick
    // leave and rejoin neither closes nor reopens the capture.  The list of
    // delayed microphones holds one reference on each, in insertion order.

    // The speaker of the first output entry (in id order) named exactly name,
    // as createAudioOutput makes it; null (logged) when none is named so.
    AudioOutput* createAudioOutputByName(const std::string& name);
    // Puts the microphone on the list with a deadline of now + the delay, or
    // moves its deadline when it is already there; caller names the
    // operation in the debug line.  running false: its start failed.
    void delayMicrophoneClosure(const char* caller, AudioInput* input, bool running = true);
    // Stops and drops every listed microphone whose deadline (steady ms) is
    // at or before nowMs.
    void checkOnDelayedAudioInputs(int64_t nowMs);
    // Stops and drops every listed microphone.
    void stopAllDelayedAudioInputs();
    size_t delayedMicrophoneCount() const { return _delayedMicrophones.size(); }
    // Stops every shared speaker, then every shared microphone; they stay in
    // their tables.
    void audioSystemShutdown();
    // The steady clock (ms) of the closure deadlines and of the housekeeping
    // pass's closure check; tests drive their own so that delays run out
    // without waiting.  Before start; empty restores the steady clock.
    void setAudioDeviceClock(std::function<int64_t()> clock) { _audioDeviceClock = std::move(clock); }

    // ---- Audio device enumeration --------------------------------------------
    // The registry's hardware, named and virtual entries.  Enumerated ids are
    // stable between refreshes while an entry's seven descriptive texts stay
    // the same; a refresh never removes an entry, it marks it absent.

    // Any thread: posts "refreshAudioDevices", which rebuilds without clearing
    // and raises onEngineAudioDevicesRefreshed with the device list.
    void refreshAudioDevices();
    // Any thread but engineMainQ (it waits there without a bound): the device
    // list JSON, {"list":[...]} compact with sorted keys, in ascending id
    // order; "{}" when it cannot be written.  A stopped engine, whose queue
    // takes no task, builds it on the caller's thread under the registry
    // lock; left empty when called on engineMainQ itself.
    void getAudioDevicesJson(std::string* text);
    // Builds the input and output records from the policy (or the machine)
    // and merges them.  clear drops every enumerated entry first; entries the
    // host registered stay, under their ids.  Nothing while audio is disabled.
    void rebuildAudioDeviceRegistry(bool clear);
    // Registry lock held.  Marks every entry absent, then marks present or
    // adds each record: inputs, the policy's named inputs, outputs, the
    // policy's named outputs.
    void mergeAudioDeviceLists(const std::vector<ConfigurationObjects::AudioRegistryDevice>& inputs,
                               const std::vector<ConfigurationObjects::AudioRegistryDevice>& outputs);
    // Registry lock held.
    void buildAudioDevicesJson(std::string& text);
    // Any thread: posts the event to the engine subscriber (null: "").
    void onEngineAudioDevicesRefreshed(const char* json);
    // Registry lock held: the next free device id of the engine-wide counter,
    // or 0 when every id is held.
    int16_t allocateAudioDeviceId();

    // ---- The engine as its audio devices see it (IAudioDeviceEngine) ----------

    TaskExecutor& mainQueue() override;
    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() override;
    IEncoder* createEncoder(uint32_t codecKey, bool encoderOption) override;

    // ---- Services to groups (IGroupServices) ----------------------------------

    const ConfigurationObjects::EnginePolicy& groupPolicy() override { return _policy; }
    const ConfigurationObjects::Identity& groupIdentity() override { return _identity; }
    const uint8_t* nodeIdBytes() override { return _nodeIdGuid; }
    RtpPayloadManager* getRtpPayloadManager() override { return _rtpPayloadManager.get(); }
    TimerManager* groupTimerManager() override { return _timerManager.get(); }
    IPooledPacket* allocateGroupPacket(int type) override { return allocatePacket(type); }
    IDatagramSocketConnection* createDatagramSocketConnection(const char* appDeviceName, const char* name,
                                                              int32_t sendKind, IPacketReceiver* receiver,
                                                              intptr_t receiverContext) override;
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override;

    // Application network devices: datagram transports the host provides.
    // Ids count from 1 for each engine; a group whose connection names a
    // registered device sends and receives through it.
    int32_t networkDeviceRegister(const char* descriptorJson, NetworkDeviceControl control);
    int32_t networkDeviceUnregister(int16_t deviceId);
    bool hasNetworkDevice(const char* name);
    void acquireUnicastLeaf(Leaf* leaf) override;
    void releaseUnicastLeaf(Leaf* leaf) override;
    void advertiseGroup(const char* groupId, int32_t groupType, const char* rxAddress, int32_t rxPort,
                        const char* txAddress, int32_t txPort) override;
    void unadvertiseGroup(const char* groupId) override;
    // A group's own end of one transmission (its transmit time limit).
    void endGroupTx(const char* groupId, uint64_t txSequence) override;
    Timeline* obtainGroupTimeline(const std::string& groupId, const std::string& groupName) override;
    AudioInput* createAudioInput(int16_t deviceId) override;
    AudioOutput* createAudioOutput(int16_t deviceId) override;
    AudioInput* createAudioInputFromUri(const std::string& uri, int32_t repeatCount) override;
    void releaseAudioInput(AudioInput* input) override;
    void releaseAudioOutput(AudioOutput* output) override;
    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override;
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override;
    // Admission through the process-wide limit, counted either way.
    bool admitInboundRtpProcessor() override;
    // The policy carries no per-group talker limit: groups keep their own
    // default.
    size_t groupTalkerLimit() override { return 0; }
    // A quarter of the receive share (kept in step with the RTP pool's
    // active limit), so at least four groups can fill their jitter buffers
    // before any is refused for the others' sake; 0 without a limit.
    size_t groupRxPacketShare() override;
    PacketShare* receivePacketShare() override { return _rtpReceiveShare.get(); }
    bool logAllTraffic() override { return logAllTrafficEnabled(); }
    void updatePresenceForGroup(const std::string& groupId) override { updatePresenceForGroup(groupId.c_str()); }
    uint64_t groupNextHousekeepingMs() override { return static_cast<uint64_t>(nextHousekeepingDueMs()); }

    // The interface's log-all-traffic switch, which groups follow.
    static void setLogAllTraffic(bool enabled);
    static bool logAllTrafficEnabled();

    // ---- High-resolution timer registrants (any thread) ---------------------
    // One core timer thread per period; each tick is posted to engineMainQ,
    // where every registrant of the period gets its pre-tick, tick and
    // post-tick phases, all pre-ticks before any tick, all ticks before any
    // post-tick.  When engineMainQ sleeps with nothing to do, the timer
    // thread runs the tick itself on the queue's behalf (the queue's
    // wake-up would cost more than an idle tick), so phases still run as
    // engineMainQ's tasks, one at a time.  A registrant may (un)register
    // from inside a phase.
    // Registration before start is ignored; the stop drops every record.
    void startCoreTimer(uint64_t periodNs);
    void stopCoreTimer(uint64_t periodNs);
    void stopAllCoreTimers();
    void notifyHighResTimerRegistrants(uint64_t periodNs);
    // Periods with a record, and the targets of one (for reports and tests).
    size_t coreTimerCount();
    size_t timerTargetCount(uint64_t periodNs);

    // PCM power tracking of groups (posted); while any group is tracked the
    // engine reports the levels every 100 ms.
    static constexpr uint64_t kPcmPowerReportPeriodNs = 100000000;
    void beginGroupPcmPowerTracking(const char* id);
    void endGroupPcmPowerTracking(const char* id);
    // engineMainQ: raises onEngineGroupByGroupPcmPowerLevels with the levels.
    void reportGroupPcmPowerLevels();
    // engineMainQ: the report's text, "[]" with no tracked group.
    std::string groupPcmPowerLevelsJson() const;

    // The engine's own registrant phases: the tick reports PCM power levels.
    void onHighResTimerPreTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerPostTick(uint64_t periodNs, uint64_t value) override;
    void addRefTarget() override {}
    void releaseTarget() override {}

    // ---- Recordings and audio resources ---------------------------------------
    // The host records the default microphone into WAVE files under ids of
    // its own; every outcome reaches the recording subscriber on engineMainQ
    // as onAudioRecordingStarted, onAudioRecordingFailed ({"reason": text})
    // or onAudioRecordingEnded, each with the request's id.

    // Posts a task that stores the (lent, nullable) pointer.
    void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);
    // Any thread: copies the request (FileRecordingRequest JSON) and posts
    // "beginFileRecording".  A recording still live under the same id is
    // ended first (its file written, its end raised).  No default
    // microphone gives onAudioRecordingFailed.
    void beginFileRecording(const char* json);
    // Any thread: posts "endFileRecording": writes the file and raises
    // onAudioRecordingEnded (after onAudioRecordingFailed when the file could
    // not be written); an id that is not recording raises nothing.
    void endFileRecording(const char* id);
    // engineMainQ only: the RIFF/WAVE file's audio with one reference for the
    // caller, read once and kept in the bounded cache; null (logged) when it
    // cannot be loaded.  The resource is shared: read it, never change it.
    CachedAudioResource* getAudioResource(const std::string& fileName);
    // engineMainQ only: the cache itself (its bounds can be changed there).
    AudioResourceCache& audioResourceCache();
    // engineMainQ only: ids with a live recording.
    size_t liveRecordingCount();

    // The engine's own recording events (any thread): each posts its
    // delivery to the subscriber.
    void onAudioRecordingStarted(const char* id, const char* eventJson) override;
    void onAudioRecordingFailed(const char* id, const char* eventJson) override;
    void onAudioRecordingEnded(const char* id, const char* eventJson) override;
    // The engine as its recordings see it (engineMainQ).
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
    // Any thread: posts the event to the engine subscriber.
    void onEngineAudioDeviceEvent(const char* json) override;

    // ---- Controls -------------------------------------------------------

    // Pauses or resumes the watchdog checks of both executors.
    void enableWatchdog(bool enable);
    // Posts "platformNotifyChanges": each text of the JSON array goes to the
    // platform layer; the network codes also switch the network-online flag
    // and reach every relay link.  While stopped (the queue refuses) the
    // codes are applied on the caller's thread instead, so none is lost.
    void platformNotifyChanges(const char* json);
    // Platform services the host found (any thread): each copies its texts
    // and posts a task of its own name that hands them to the discovery
    // manager running then; without one the task does nothing.
    void platformServiceDiscovered(const char* id, const char* serviceJson);
    void platformServiceRediscovered(const char* id, const char* serviceJson);
    void platformServiceUndiscovered(const char* id);
    // Any thread: asks the next database clean to compact.
    void flagDatabaseForMaintenance();
    // Caller's thread (the interface runs it on its call queue): a sample
    // mission from the key phrase, seeded by the certificate and key of a
    // store file's entry (the given id, else the one tagged "-enginedefault")
    // or, when no store file is named, of the policy's identity.  Empty
    // text, logged, when no certificate and key can be had.
    std::string generateMission(const char* keyPhrase, int32_t groupCount, const char* relayHost,
                                const char* missionName, const char* certStoreFileName,
                                const char* certStorePasswordHex, const char* certificateId);

    // ---- Allocation (any thread) -----------------------------------------

    // Type 0: an RtpPacket carrying the decode scratch; type 1: a
    // BlobPacket; null for other types and when the pool refuses.
    IPooledPacket* allocatePacket(int type) override;
    // A buffer with a copy of the bytes (or samples x 2 bytes); null when the
    // pool refuses.
    ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length) override;
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override;

    // Process-wide admission of inbound RTP processors.
    static bool isRtpProcessorAllowed();
    static void countRtpProcessorAllowed();
    static void countRtpProcessorDenied();
    // Incremented and decremented by each inbound RTP processor.
    static std::atomic<uint32_t>& activeRtpProcessors();
    // The policy's limit (0: none) and the admission counters.
    static uint32_t rtpProcessorLimit();
    static uint64_t rtpAllocationsAllowed();
    static uint64_t rtpAllocationsDenied();

    // ---- Housekeeping ------------------------------------------------------

    // Posts the "performHousekeeping" task.
    void performHousekeeping();
    // Any thread: steady-clock ms when the next pass is due.
    int64_t nextHousekeepingDueMs() const;

    // ---- Read access for the interface, reports and tests ------------------

    const ConfigurationObjects::EnginePolicy& policy() const { return _policy; }
    const ConfigurationObjects::Identity& identity() const { return _identity; }
    const std::string& databasePath() const { return _databasePath; }
    bool isStarted() const { return _started.load(std::memory_order_acquire); }
    TaskExecutor& mainExecutor() { return *_mainQ; }
    TaskExecutor& slowIoExecutor() { return *_slowIo; }
    // The engine's status report document as the housekeeper would build it
    // now; engineMainQ only.
    nlohmann::json buildStatusReport();

protected:
    // Housekeeping steps, numbered as the pass runs them (1 to 12).  Called on
    // engineMainQ just before each step runs; does nothing here.  Lets a test
    // engine observe the pass without a clock of its own.
    virtual void onHousekeepingStep(int step);

private:
    struct ModuleEntry;
    struct RegistryAudioDevice;
    // One period's registrants and its core timer.
    struct TimerRecord
    {
        bool running = false;
        std::unique_ptr<HighResolutionTimer> timer = std::make_unique<HighResolutionTimer>();
        // In registration order; each target once, with its tick ordinal.
        std::vector<std::pair<IHighResTimerNotification*, uint64_t>> targets;

        bool holds(const IHighResTimerNotification* target) const;
    };

    static bool coreTimerCallback(void* userData, uint64_t periodNs);
    void dispatchTick(uint64_t periodNs);
    // Under _timerLock: a period's record goes, its timer joined, or
    // retired when the calling thread is that timer's own.
    void dropTimerRecord(std::unique_ptr<TimerRecord>& record);
    // Under _timerLock: joins the retired timers whose threads are not the
    // calling thread.
    void reapRetiredTimers();

    // Group tasks (engineMainQ).
    void createGroupTask(const std::string& json);
    void deleteGroupTask(const std::string& id);
    void leaveGroupTask(const std::string& id);
    void reconfigureGroupTask(const std::string& id, const std::string& json);
    void endGroupTxTask(const std::string& id);
    void updatePresenceForGroupTask(const std::string& id);
    void updatePresenceDescriptorTask(const std::string& id, const std::string& json, bool forceBeacon);
    void rebuildBridgeMemberships();
    void createBridgeTask(const std::string& json);
    // The body of every bridge deletion; false when the id is not registered.
    bool deleteBridgeTask(const std::string& id, bool notify);
    void deleteRemainingBridges();
    // True when adding candidate to the registered bridges closes a loop.
    bool bridgeWouldCloseLoop(const std::vector<std::string>& candidate) const;
    void deleteRemainingGroups();
    // Posts a task that runs body with the registered group, or logs
    // notFound at warning level (when given) with the id.
    void postGroupOperation(const char* name, const char* id, const char* notFound,
                            std::function<void(Group&)> body);
    // Posts a send task that owns buffer and hands it to send with the
    // registered group, or frees it after logging notFound with the id.
    using SendCall = void (*)(Group&, uint8_t*, size_t, const std::string&);
    void postSend(const char* name, const char* notFound, const char* id, uint8_t* buffer, size_t size,
                  const char* json, SendCall send);
    // Relay links of group creation (engineMainQ).
    // The group's cluster with every default filled in from the policy.
    ConfigurationObjects::VantorCluster completedCluster(const std::string& id,
                                                         const ConfigurationObjects::Group& configuration) const;
    // The shared link for the cluster with one more group use.
    Leaf* obtainRelayLink(const ConfigurationObjects::VantorCluster& cluster);
    void releaseRelayLinkGroupUse(Leaf* leaf);
    struct RelayLink;
    RelayLink* findRelayLink(Leaf* leaf) const;
    int64_t relayLinkNowMs() const;
    // Stops and deletes every link.
    void deleteAllRelayLinks();
    // The synchronous half of every link event.
    using VantorEvent = void (IVantorNotifications::*)(const char*, const char*);
    void postLeafEvent(const char* name, Leaf* leaf, const nlohmann::json* detail, VantorEvent event);
    // The first registered device of this direction and hardware id, under
    // the registry lock; false when none.
    bool findAudioDeviceByHardwareId(int direction, const std::string& hardwareId, int16_t& deviceId);
    void clearAudioDeviceRegistry();
    // Under the registry lock: the requested entry of this direction, else
    // the default one, with a reference for the caller; null when neither.
    RegistryAudioDevice* chooseAudioDevice(const char* caller, const char* kind, int direction, int16_t deviceId);
    void configureSharedDevice(AudioEntity& device, int16_t deviceId, const RegistryAudioDevice& entry, bool denoise);
    // Opens the device's PCM capture file under the data directory and logs
    // the outcome; deviceIdText is the id as the log lines show it.
    void saveDevicePcm(AudioEntity& device, bool input, const std::string& deviceIdText);
    template <typename Device>
    Device* shareExisting(std::map<uint64_t, Device*>& table, int16_t deviceId, const char* kind);
    // The host's new instance id, or 0 (entry released, failure logged).
    int16_t createHostInstance(RegistryAudioDevice* entry, int16_t deviceId, const char* caller);
    template <typename Device>
    void storeSharedDevice(std::map<uint64_t, Device*>& table, Device* device, uint64_t key);
    template <typename Device>
    void removeSharedDevice(std::map<uint64_t, Device*>& table, Device* device);
    void releaseAllSharedDevices();
    int64_t audioDeviceNowMs() const;
    // Every device of the table with a reference of its own, in key order.
    template <typename Device>
    std::vector<HeldReference<Device>> sharedDevicesSnapshot(const std::map<uint64_t, Device*>& table);
    // Housekeeping: each shared speaker's inactivity check.
    void checkSharedSpeakersForInactivity();
    // Takes the microphone off the delayed-closure list with the list's
    // reference; true when it was listed and still running.
    bool takeOffDelayedList(AudioInput* input);
    // Microphones whose start was refused while its target stayed
    // registered: the next target starts them though it is not the first.
    bool hasRefusedStart(const AudioInput* input) const;
    void rememberRefusedStart(AudioInput* input);
    void forgetRefusedStart(AudioInput* input);
    void forgetAllRefusedStarts();

    // Group event forwarding.
    template <typename Deliver>
    void postGroupEvent(const char* name, const char* id, unsigned rules, Deliver deliver);
    void postAssetEvent(const char* name, bool undiscovered, const char* id, const char* detailJson,
                        const char* eventJson);
    // Discovery's side of the engine (EngineDiscovery.cpp), engineMainQ.
    void assetDiscoveredTask(const std::string& id, const std::string& assetJson, const std::string& eventJson);
    void postNodeEvent(const char* name, const char* id, const char* nodeJson, const char* eventJson,
                       void (IGroupNotifications::*deliver)(const char*, const char*, const char*));
    // Takes the engine out of discovery's reach: no report of the manager
    // and no fetch still running can call it afterwards.  Before the manager
    // is stopped or released.
    void detachFromDiscovery();
    void postReceivedPayload(const char* name, const char* id, const char* info, const uint8_t* payload,
                             uint64_t size, const char* json, bool withInfo);
    // The registered group with this id that raised the event (stamp: its
    // creation number, 0 when unknown); null when gone or replaced.
    Group* eventGroup(const std::string& id, uint64_t stamp) const;
    uint64_t raiseStamp(const char* id) const;
    bool isBlobForAnotherNode(const std::string& info) const;

    // Tasks on engineMainQ.
    void performInitializationTask();
    void startTask();
    void stopTask();
    void internalStop();
    void cleanupTask();
    void drainSlowIo();
    void housekeepingPass();
    // reachLinks false: off the main queue while stopped, relay links untouched.
    void platformNotifyChangesTask(const std::string& text, bool reachLinks);

    // Start and stop pieces.
    void applyPoolLimits();
    // Part of the RTP pool's active limit receive traffic never takes: an
    // eighth (512 of the default 4096 packets, five seconds of 10 ms frames
    // for ten transmitting groups), so a group's encoder always finds a
    // packet however full the jitter buffers are.
    static constexpr uint64_t kRtpTransmitReserveDivisor = 8;
    // The receive share's limit for an active limit (0: none).
    static uint64_t rtpReceiveCeiling(uint64_t maxActiveRtpObjects);
    void startDiscovery();
    bool loadExternalCodecModules();
    void unloadExternalCodecModules();
    void startHousekeeping();
    void stopHousekeeping();
    void startWatchdogs();
    void stopWatchdogs();

    // Timeline: the engine database (EngineTimeline.cpp).  Open, schema,
    // shutdown check and close on engineMainQ; the clean (VACUUM) on slowIo.
    void openDatabase();
    bool createDatabaseSchema();
    void checkDatabaseShutdownState();
    void closeDatabase();
    void cleanDatabase();
    // Timeline: the timeline manager's part of the start (after the open).
    void startTimelines();
    // Timeline: group deletion gives the group's timeline back (its open
    // events are saved).
    void releaseGroupTimeline(const std::string& groupId);

    // Policy intake pieces.
    void applyPolicyCorrections();
    bool resolveIdentityCertificate();
    void deriveDirectories();
    void correctUdpStreaming();

    // Status report.
    void produceStatusReportIfNeeded();
    static void writeStatusReport(const std::string& fileName, const std::string& runCmd,
                                  const std::string& text);

    static void housekeepingTimerCallback(uint64_t timerId, void* userData);

    // Recordings and audio resources (engineMainQ).
    struct RecordingsState;
    struct RecordingsStateDeleter
    {
        void operator()(RecordingsState* state) const;
    };
    RecordingsState& recordingsState();
    void postBehindCaptures(const char* name, std::function<void()> work);
    void beginFileRecordingTask(const std::string& json);
    // False when the id has no live recording.
    bool endFileRecordingTask(const std::string& id);
    // Ends every live recording, files written, telling the subscriber
    // directly (the queue may already refuse posts).
    void endAllRecordings();
    void postRecordingEvent(const char* name, const char* id, const char* eventJson,
                            void (IAudioRecordingNotifications::*deliver)(const char*, const char*));

    // Lent to us.
    CertStore* _certStore = nullptr;
    IEngineNotifications* _engineSubscriber = nullptr;
    IGroupNotifications* _groupSubscriber = nullptr;
    IBridgeNotifications* _bridgeSubscriber = nullptr;
    IVantorNotifications* _vantorSubscriber = nullptr;
    std::atomic<StoppedHandler> _stoppedHandler{nullptr};

    // Owned.
    std::string _initializationText;
    ConfigurationObjects::EnginePolicy _policy;
    ConfigurationObjects::Identity _identity;
    uint8_t _nodeIdGuid[16] = {};
    std::unique_ptr<ThreadsafeObjectPool<RtpPacket>> _rtpPacketPool;
    std::unique_ptr<ThreadsafeObjectPool<BlobPacket>> _blobPacketPool;
    // What all groups' talkers may hold of the RTP pool together: its active
    // limit less the transmit reserve (applyPoolLimits); packets and groups
    // hold references of their own.
    HeldReference<PacketShare> _rtpReceiveShare =
        HeldReference<PacketShare>::adopt(new PacketShare(std::numeric_limits<uint64_t>::max()));
    BufferPool _inboundPacketBufferPool;
    BufferPool _inputAudioBufferPool;
    std::unique_ptr<TimerManager> _timerManager;
    std::unique_ptr<Sys::ProcessMonitor> _processMonitor;
    std::unique_ptr<RtpPayloadManager> _rtpPayloadManager;
    DiscoveryManager* _discoveryManager = nullptr;  // one reference held
    std::unique_ptr<TimelineManager> _timelineManager;
    std::vector<std::unique_ptr<ModuleEntry>> _externalCodecModules;
    TaskExecutor* _mainQ = nullptr;
    TaskExecutor* _slowIo = nullptr;

    // Timeline: the database.  SQLite runs serialised, so the one handle is
    // shared by engineMainQ, slowIo and the timelines; the lock only keeps
    // the close from running under a VACUUM on slowIo.
    std::mutex _databaseLock;  // guards _database against the slowIo compaction
    sqlite3* _database = nullptr;
    std::string _databasePath;
    // Set by the shutdown check; handed to the timeline manager at start.
    bool _databaseNeedsMaintenance = false;

    // State (engineMainQ unless noted).
    std::string _dataDirectory;
    std::atomic<bool> _started{false};
    uint64_t _systemFlags = 0;
    bool _housekeepingEnabled = false;
    uint64_t _housekeepingTimerId = 0;
    std::atomic<int64_t> _lastHousekeepingMs{0};  // read by any thread
    int64_t _lastTaskQueueStatsMs = 0;
    int64_t _lastTimelineHousekeepingMs = 0;
    int64_t _lastDiscoveryHousekeepingMs = 0;
    int64_t _lastRoundTripMs = 0;
    int64_t _lastDatabaseCleanMs = 0;
    std::atomic<bool> _databaseNeedsCleaning{false};  // Timeline: any thread
    int64_t _nextStatusReportMs = 0;
    int64_t _engineStartTimeMs = 0;
    uint64_t _groupCreationCounter = 0;
    // Groups the engine made from discovered assets: id -> the creation
    // number of that group.  An asset report touches a registered group only
    // when its number matches, so a group the host configured (or created
    // again under a lost asset's id) is never deleted by discovery.
    // Entries go with the asset's undiscovered report.
    std::unordered_map<std::string, uint64_t> _assetGroups;
    std::string _missionId;

    // Groups (engineMainQ): the registry owns one reference of each group.
    GroupFactory _groupFactory;
    std::unordered_map<std::string, Group*> _groups;
    std::unordered_map<uint64_t, Group*> _groupsByCreation;
    // Bridges (engineMainQ) by exact id, walked in ascending id order; the
    // registry owns one reference of each.
    std::map<std::string, Bridge*> _bridges;
    // Shared relay links (engineMainQ), in creation order, with the engine's
    // counters of each.
    struct RelayLink
    {
        std::unique_ptr<Leaf> leaf;
        int32_t groupUses = 0;
        int32_t joinedUses = 0;
        uint64_t idleDeadlineMs = 0;  // steady-clock ms; 0: in use or stopped
    };
    std::vector<std::unique_ptr<RelayLink>> _relayLinks;
    LeafFactory _leafFactory;
    std::function<int64_t()> _relayLinkClock;

    // High-resolution timer registrants, shared with host threads and the
    // file microphones' threads; recursive: phases may (un)register.
    std::recursive_mutex _timerLock;
    std::unordered_map<uint64_t, std::unique_ptr<TimerRecord>> _timerRecords;  // guarded by _timerLock
    // The registrants a tick walks, kept between ticks so that a tick
    // allocates nothing once it has grown; guarded by _timerLock (ticks run
    // on engineMainQ or, in its stead, on a timer thread, and never nest).
    std::vector<std::pair<IHighResTimerNotification*, uint64_t>> _tickSnapshot;
    // Timers stopped on their own thread, inside a tick run there: that
    // thread ends as the tick returns and is joined later, from another
    // thread, under _timerLock.
    std::vector<std::unique_ptr<HighResolutionTimer>> _retiredTimers;
    // Advanced by every registration and removal, so that a tick in which
    // nobody came or went skips the per-call membership lookups.
    uint64_t _timerMembershipChanges = 0;  // guarded by _timerLock

    // Audio device registry, shared with host threads.
    std::recursive_mutex _audioDeviceLock;
    std::unique_ptr<NetworkDeviceRegistry> _networkDevices;  // its own lock
    std::map<int16_t, RegistryAudioDevice*> _audioDevices;    // guarded by _audioDeviceLock
    int32_t _audioDeviceIdCounter = 0;                                       // guarded by _audioDeviceLock
    // Key extension of the last file microphone made (the first gets 1); engineMainQ.
    uint64_t _fileMicrophoneSequence = 0;
    // Shared microphones and speakers by instance key, each holding one
    // reference.  Changed on engineMainQ; host reads look speakers up under
    // the lock and keep a reference for the read.
    std::mutex _sharedDeviceLock;
    std::map<uint64_t, AudioInput*> _sharedMicrophones;  // guarded by _sharedDeviceLock
    std::map<uint64_t, AudioOutput*> _sharedSpeakers;    // guarded by _sharedDeviceLock
    // Microphones waiting out their closure delay, each holding one
    // reference; engineMainQ.
    struct DelayedMicrophone
    {
        AudioInput* input = nullptr;
        int64_t deadlineMs = 0;  // steady ms
        // False for one whose start failed: a new target starts it again.
        bool running = true;
    };
    std::vector<DelayedMicrophone> _delayedMicrophones;
    // Microphones whose start was refused and that have not run since, each
    // holding one reference; left at a start or at the last target's leave.
    std::vector<AudioInput*> _refusedStarts;
    std::function<int64_t()> _audioDeviceClock;  // empty: the steady clock
    int16_t _decodeScratch[kDecodeScratchSamples] = {};

    // Recordings and audio resources (engineMainQ): the subscriber, the
    // recordings table and the resource cache.  Last, so it goes first: its
    // recordings still reach the members above as they end.
    IAudioRecordingNotifications* _audioRecordingSubscriber = nullptr;
    std::unique_ptr<RecordingsState, RecordingsStateDeleter> _recordings;
};
