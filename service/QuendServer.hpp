#pragma once

// The daemon's one server.  It hosts the engine through the engine interface
// (EngineCalls), turns the translation configuration into sessions once the
// engine has started (two application audio devices and one back-end client
// per session group), pumps audio between the groups and the back end on
// the engine's 10 ms tick, sends translated speech and text into the groups,
// and writes the status report.
//
// Threads and ownership:
//  - the owner's thread (main): construct, start, stop, printStats, destroy.
//  - "quendSrvMainQ" (_mainQ): every change to sessions, group states and
//    the session lists happens in tasks here.  Engine callbacks, the tick,
//    the proxy clients' consumers and the health check only post to it.
//  - the audio device fields and the device maps are guarded by
//    _devicesLock, not by _mainQ alone: the engine asks for a device instance
//    from its main queue while _mainQ may be waiting in a speaker read for
//    that very queue, so instance creation is answered on the calling thread
//    under the lock and never waits for _mainQ.  The lock is never held
//    across a call into the engine.
//
// One QuendServer per process: the static engine callbacks reach it through a
// process-wide pointer set by the constructor and cleared by the destructor.
//
// Log tag "QuendServer".

#include "config/DeviceDescriptors.hpp"
#include "config/GroupReports.hpp"
#include "config/ServiceConfiguration.hpp"
#include "config/TranslationConfiguration.hpp"
#include "runtime/CorvelSemaphore.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/PeriodicTimer.hpp"
#include "runtime/ProcessMonitor.hpp"
#include "runtime/SmartBuffer.hpp"
#include "runtime/TaskExecutor.hpp"
#include "service/EngineCalls.hpp"
#include "service/HealthCheckResponder.hpp"
#include "service/LinguisticsProxyClient.hpp"
#include "service/PcmBytesWrapper.hpp"
#include "runtime/RateLimitedLog.hpp"
#include "service/TransmitSession.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class QuendServer final : public IExternalHealthCheckNotifications
{
public:
    using PcmBytesWrapper = ::PcmBytesWrapper;

    // Samples per tick: 10 ms of 8 kHz mono.
    static constexpr uint32_t kSamplesPerTick = 80;
    // Every 50th tick (500 ms) gathered speech goes to the back end.
    static constexpr uint64_t kHandOverTicks = 50;
    // Silence put in front of translated speech on an idle microphone side:
    // 26 blocks of 80 samples, 260 ms, so the far end's jitter buffer and
    // squelch open before the first word.
    static constexpr uint32_t kLeadingSilenceSamples = 26 * kSamplesPerTick;
    // A received burst stays open this long after the engine says it ended,
    // so the tail still in the jitter buffer is read.
    static constexpr int64_t kRxEndHoldMs = 1000;
    // A pump that fell behind reads the burst's speech late, after the
    // engine's end: the hold then runs from the last speech read instead,
    // for at most this much longer, so speech is never read after its
    // burst's end (and discarded) while the burst stays bounded.
    static constexpr int64_t kRxEndLagLimitMs = 10000;
    // Pump tick tasks allowed to wait on _mainQ: two ticks of three phases.
    // A pump that fell further behind skips ticks (and counts them) rather
    // than queueing them, so it catches up with the engine's clock at once.
    static constexpr uint32_t kMaxQueuedTickTasks = 6;
    // Translated speech and text taken from the back end and not yet handled
    // on _mainQ, over every pipeline: 5 minutes of speech, a microphone's own
    // backlog.  A back end that answers faster than a held _mainQ takes its
    // replies meets this bound, not the heap.
    static constexpr uint64_t kMaxRepliesInFlightBytes = 5 * 60 * 8000 * 2;
    // Text blobs from the groups (other nodes, so anyone on the network)
    // taken from the engine and not yet handed to the back end on _mainQ.
    // A budget of their own: a flood from the groups must not refuse the
    // back end's translations, nor these wait behind them.  Sixteen texts of
    // the largest a datagram carries; each is charged its task's own cost
    // besides its bytes, so a flood of tiny blobs meets the bound too.
    static constexpr uint64_t kMaxReceivedTextsInFlightBytes = 1024 * 1024;
    static constexpr uint64_t kReceivedTextTaskBytes = 256;
    // What the wrapper pool keeps for reuse once such a flood is over.
    static constexpr uint64_t kMaxPooledWrapperBytes = 256 * 1024;
    // The most ticks one speaker read makes up for after skipped ticks:
    // 500 ms, what one hand-over carries.  Beyond it the jitter buffer's
    // own bounds decide, as for a host that stopped reading.
    static constexpr uint64_t kMaxCatchUpTicks = kHandOverTicks;
    // Translated text for a group not joined (yet) waits for the join, as
    // its speech does: the engine drops a blob for a group it has not
    // joined.  At most this many texts and bytes wait per group, the newest
    // kept: a reply or two a sentence for the span of a slow join, and two
    // texts of the largest a datagram can carry.
    static constexpr size_t kMaxWaitingTexts = 64;
    static constexpr uint64_t kMaxWaitingTextBytes = 128 * 1024;
    // The command run after a status report gets this long.
    static constexpr uint64_t kCommandTimeoutMs = 15000;
    // At stop a status command still running gets this long before it is
    // killed: well inside the hung-shutdown bound (about 10 s) with the
    // engine's own stop.
    static constexpr int64_t kCommandStopGraceMs = 2000;
    // Counter slots of _mainQ: the timer task and the housekeeping task.
    static constexpr int kTimerCounterSlot = 2;
    static constexpr int kHousekeepingCounterSlot = 4;
    static constexpr const char* kVersion = "1.263.9114";

    struct GroupState;
    struct SessionGroup;
    struct Session;

    // The half sample a source pipeline's chunk ended with, completed by its
    // next chunk: each pipeline feeding a microphone keeps its own.
    struct OddByteCarry
    {
        const LinguisticsProxyClient* source = nullptr;  // identifies the pipeline; never called through
        bool hasOddByte = false;
        uint8_t oddByte = 0;
    };

    // One application-defined audio device registered with the engine.
    // Fields below _descriptor are guarded by _devicesLock.
    struct AppAudioDevice
    {
        int16_t _index = 0;
        int16_t _deviceId = 0;
        ConfigurationObjects::AudioDeviceDescriptor _descriptor;
        GroupState* _groupState = nullptr;
        SessionGroup* _sessionGroup = nullptr;

        int16_t _instanceId = 0;
        int _state = 0;
        // Speaker side: samples gathered for the back end.
        SmartBuffer<int16_t> _pending;
        SmartBuffer<int16_t> _readBuffer;
        // Microphone side: the transmit session holding the translated
        // speech, and each source pipeline's odd-byte carry.
        TransmitSession _session;
        std::vector<OddByteCarry> _carries;
        uint64_t _droppedSeen = 0;  // the session's dropped samples already in _discarded
        RateLimitedLog _dropLog;
        bool _active = false;
        uint64_t _burstSamples = 0;
        int64_t _rxEndDeadlineMs = 0;
        int64_t _rxEndLimitMs = 0;  // the latest the speech read can hold _rxEndDeadlineMs to
        // Speaker side: the back end was told a burst started and not yet
        // that it ended.
        bool _rxBurstOpen = false;
        uint64_t _transferred = 0;
        uint64_t _discarded = 0;
        size_t _tickSlot = 0;  // its place in its side's TickRoster
        // A microphone's transmission holds the pump's queue at real time
        // from its begin to its end (on the queue only).
        bool _holdsRealTime = false;

        bool isSpeaker() const { return _descriptor.direction == ConfigurationObjects::AudioDeviceDescriptor::dirOutput; }
        // Samples waiting: the speaker's gathered samples or the session's.
        uint64_t pendingSamples() const { return _pending.length() + _session.queuedSamples(); }
    };

    // The devices of one side (speakers or microphones) in session order,
    // and which of them the pump's tick must look at.  A side with nothing
    // to do costs the tick one byte of a short array, not a walk through its
    // device; whatever could give it work wakes it first.  Guarded by
    // _devicesLock.
    struct TickRoster
    {
        std::vector<AppAudioDevice*> devices;
        std::vector<uint8_t> awake;  // by slot: 1 while the tick must look
        // The slots set in awake.  Changed under _devicesLock; the timer
        // thread reads it without the lock to decide whether a phase has
        // anything to do (a wake it misses is seen on the next tick).
        std::atomic<size_t> awakeCount{0};

        // Every device starts awake: its first tick finds out whether it rests.
        void add(AppAudioDevice& device)
        {
            device._tickSlot = devices.size();
            devices.push_back(&device);
            awake.push_back(1);
            ++awakeCount;
        }
        void wake(const AppAudioDevice& device)
        {
            if (device._tickSlot < devices.size() && devices[device._tickSlot] == &device &&
                awake[device._tickSlot] == 0) {
                awake[device._tickSlot] = 1;
                ++awakeCount;
            }
        }
        void rest(size_t slot)
        {
            if (awake[slot] != 0) {
                awake[slot] = 0;
                --awakeCount;
            }
        }
        void clear()
        {
            devices.clear();
            awake.clear();
            awakeCount = 0;
        }
    };

    // A translated text built for a group and not yet sent: the blob's
    // payload and its description.
    struct WaitingText
    {
        std::string payload;
        std::string info;
    };

    // _mainQ only.
    struct GroupState
    {
        ConfigurationObjects::Group _group;
        ConfigurationObjects::XlatSessionGroup _sessionGroup;
        int _state = 0;
        ConfigurationObjects::GroupStats _stats;
        // Between the engine's join and its leave (or deletion) of the
        // group.  Not _state == 5: a disconnected group reports 5 too, and a
        // connection reported after the join overwrites it.
        bool _joined = false;
        // Translated text waiting for the join, oldest first, and its bytes
        // (payload and description).
        std::deque<WaitingText> _waitingTexts;
        uint64_t _waitingTextBytes = 0;
        // Texts the bound or a deletion of the group dropped.
        uint64_t _droppedTexts = 0;
        RateLimitedLog _textDropLog;
    };

    struct SessionGroup
    {
        std::string _groupId;
        AppAudioDevice _speaker;
        AppAudioDevice _microphone;
        std::unique_ptr<LinguisticsProxyClient> _proxy;
        // Microphone indices this group's pipeline may answer for: the
        // "idx" of its pipeline description's targets.  Replies naming any
        // other index are dropped and counted.
        std::vector<uint16_t> _targetIndices;
        uint64_t _rejectedReplies = 0;  // _mainQ only
    };

    struct Session
    {
        std::string _id;
        std::vector<std::unique_ptr<SessionGroup>> _entries;
        int _type = 0;
        int _brevity = 0;
        int _creativity = 0;
        int _depth = 0;
        std::string _cmd;
    };

    // Makes the back-end client of one session group (not started).
    using ProxyClientFactory = std::function<std::unique_ptr<LinguisticsProxyClient>(
        const std::string& host, int port, const std::string& pipelineDescription)>;

    // What the server takes from its surroundings; the defaults are the
    // process's own.  Tests replace the clock, the output and the clients.
    struct Environment
    {
        EngineSeam::EngineCalls engine = EngineSeam::unavailableEngineCalls();
        // Steady clock, milliseconds.
        std::function<int64_t()> steadyNowMs;
        // The process's start time by the system clock, milliseconds (the
        // report's "uptime" counts from it).
        int64_t processStartMs = 0;
        // Standard output: received text blobs and the console statistics.
        std::FILE* out = stdout;
        ProxyClientFactory proxyClientFactory;
        // The host name and device id the report names; empty: the
        // process's own.
        std::function<std::string()> hostName;
        // A process that is not being debugged runs _mainQ's watchdog as
        // configured; tests that hold _mainQ on purpose switch it off here.
        bool allowWatchdog = true;
        // The one-second housekeeping timer.  Its posts wake a resting pump
        // as any post to _mainQ does; tests that count what the pump posts
        // while it rests switch it off here.
        bool runHousekeepingTimer = true;
    };

    QuendServer(const ConfigurationObjects::QuendServerConfiguration& configuration, Environment environment);
    ~QuendServer() override;

    QuendServer(const QuendServer&) = delete;
    QuendServer& operator=(const QuendServer&) = delete;

    // Starts the executors, timer, health check, certificate store, engine
    // and asks the engine to start.  False with the reason logged when any
    // step fails (what was started is left for stop).  Owner's thread.
    bool start();
    // Nothing unless running; otherwise stops the engine (waiting for its
    // stopped event), then the server's own threads.  Owner's thread.
    void stop();
    bool isRunning() const { return _running.load(); }
    // Pump ticks skipped because _mainQ was behind.
    uint64_t skippedTicks() const { return _skippedTicks.load(); }
    // Back-end replies on their way to _mainQ, and those refused beyond
    // kMaxRepliesInFlightBytes (bytes of speech or text).
    uint64_t repliesInFlightBytes() const { return _repliesInFlightBytes.load(); }
    uint64_t repliesDroppedBytes() const { return _repliesDroppedBytes.load(); }
    // Received text blobs on their way to _mainQ (bytes as charged), and
    // the blobs refused beyond kMaxReceivedTextsInFlightBytes.
    uint64_t receivedTextsInFlightBytes() const { return _receivedTextsInFlightBytes.load(); }
    uint64_t receivedTextsDropped() const { return _receivedTextsDropped.load(); }
    PoolStats wrapperPoolStats()
    {
        PoolStats stats;
        _pcmBytesWrapperPool.getStats(stats);
        return stats;
    }

    // Console commands.  printStats writes the per-group sample counters to
    // the environment's output; it reads them on _mainQ.
    void printStats();
    void showConfiguration() {}
    void showSessions() {}

    // Posts the housekeeping task (the status report when due).  The
    // 1000 ms timer calls it; any thread.
    void performHousekeeping();

    // Runs a no-op on _mainQ and waits for it: everything posted before has
    // run.  False when _mainQ does not run.
    bool waitForMainQueue();

    // Waits until the status report written last is on disk (and its command
    // ran).  False when the writer does not run.
    bool waitForReportWriter();

    // IExternalHealthCheckNotifications (acceptor thread).
    void onExternalHealthCheck() override { _healthCheckCount.fetch_add(1); }

    // The process's server, or null.
    static QuendServer* instance();

    // Engine callbacks (the engine's notification thread).  They copy what
    // they need and post to _mainQ.
    static void onEngineStarted(const char* json);
    static void onEngineStopped(const char* json);
    static void onGroupCreated(const char* id, const char* json);
    static void onGroupCreateFailed(const char* id, const char* json);
    static void onGroupDeleted(const char* id, const char* json);
    static void onGroupConnected(const char* id, const char* json);
    static void onGroupConnectFailed(const char* id, const char* json);
    static void onGroupDisconnected(const char* id, const char* json);
    static void onGroupJoined(const char* id, const char* json);
    static void onGroupJoinFailed(const char* id, const char* json);
    static void onGroupLeft(const char* id, const char* json);
    static void onGroupRxStarted(const char* id, const char* json);
    static void onGroupRxEnded(const char* id, const char* json);
    static void onGroupTxStarted(const char* id, const char* json);
    static void onGroupTxEnded(const char* id, const char* json);
    static void onGroupTxFailed(const char* id, const char* json);
    static void onGroupTxUsurpedByPriority(const char* id, const char* json);
    static void onGroupMaxTxTimeExceeded(const char* id, const char* json);
    static void onGroupTxMuted(const char* id, const char* json);
    static void onGroupTxUnmuted(const char* id, const char* json);
    static void onGroupBlobReceived(const char* id, const char* infoJson, const uint8_t* payload,
                                    uint64_t payloadSize, const char* json);
    static void onGroupStatsReport(const char* id, const char* statsJson, const char* json);
    static void onGroupStatsReportFailed(const char* id, const char* json);

    // The tick (engine's tick thread) and the device control callback (any
    // engine thread).
    static void onHighResolutionTimerTick(uint32_t phase, uint64_t tick);
    static int32_t MyAudioDeviceCallback(int16_t deviceId, int16_t instanceId, int operation, uintptr_t param);

    // The proxy clients' consumers ("liPrxClQ" of each client).
    static void myPcmConsumer(LinguisticsProxyClient* client, const char* targetLanguageId, uint16_t targetIndex,
                              const uint8_t* pcm, size_t byteCount, uint64_t context);
    static void myJsonConsumer(LinguisticsProxyClient* client, const char* targetLanguageId, uint16_t targetIndex,
                               const char* json, uint64_t context);

    // Pure helpers, any thread.
    // "p-%s" into 256 bytes: the pipeline id of a group, at most 255 characters.
    static std::string pipelineId(const std::string& groupId);
    // The status report's rounding: up to three decimals toward +infinity.
    static double roundUp3(double value);
    // The JSON payload of a translated-text blob: text's object with
    // "originator" set; false when text is not a JSON object (or null), or
    // nests deeper than a free configuration value may.
    static bool buildTextBlobPayload(const std::string& text, std::string& payload);

    // Read-only views for the status report's tests and the console.  _mainQ
    // only (or after waitForMainQueue with nothing else posting).
    const std::vector<std::unique_ptr<Session>>& sessions() const { return _sessions; }
    const std::map<std::string, std::unique_ptr<GroupState>>& groupStates() const { return _groupStates; }
    // Transmissions holding the pump's queue at real time (any thread).
    int pumpRealTimeHolds() const { return _mainQ.realTimeHolds(); }
    // Tick tasks the pump has posted to _mainQ, told apart from every other
    // task there (any thread).
    uint64_t pumpTickTasksPosted() const { return _tickTasksPosted.load(std::memory_order_relaxed); }
    // The status report the server would write now, as text.  _mainQ only.
    std::string buildStatusReport(const TaskExecutor::Statistics& queue);
    // Guarded device fields, read under the lock (tests).
    template <typename F>
    void withDevices(F&& read)
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        read();
    }

private:
    struct TickAction;

    // _mainQ tasks.
    void handleEngineStarted();
    void setupSessions();
    bool setupSession(const ConfigurationObjects::XlatSession& source, Session& session);
    std::string buildPipelineDescription(const Session& session, const SessionGroup& entry,
                                         std::vector<uint16_t>& targets);
    bool registerDevice(AppAudioDevice& device, SessionGroup& entry, GroupState* state, bool speaker,
                        const std::string& sessionId);
    GroupState* findGroupState(const std::string& groupId);
    SessionGroup* findSessionGroup(const std::string& groupId);
    SessionGroup* findSessionGroupByClient(const LinguisticsProxyClient* client);
    void handleGroupEvent(const char* event, const std::string& groupId, int state, bool join);
    void handleRxTxEvent(const char* event, const std::string& groupId);
    void handleTxEvent(const char* event, TransmitSession::Event what, const std::string& groupId, int32_t status,
                       int64_t hangRemainingMs);
    // Feeds the group's microphone session an event and carries out what it
    // asks.  _mainQ.
    void driveSession(SessionGroup& entry, TransmitSession::Event what, const TransmitSession::Context& context);
    // Takes back from the engine what an ended transmission did not send and
    // hands the count to the side's session.  Outside _devicesLock.
    void reclaimUnsent(const TickAction& action);
    // Turns a session's output into tick actions (and its counters into the
    // device's).  Under _devicesLock.
    void takeSessionOutput(AppAudioDevice& mic, const TransmitSession::Output& out);
    // Does the gathered engine calls of the microphones.  Outside the lock.
    void runMicrophoneActions();
    // Takes or gives back the microphone's hold on the pump's real time.
    void holdPumpRealTime(AppAudioDevice& mic, bool hold);
    void processTickPhase1(uint64_t tick);
    // number: the phase's post number (postNumbered).
    void processTickPhase3(uint64_t tick, uint64_t number);
    void handleDeviceControl(int16_t deviceId, int16_t instanceId, int operation);
    // Arms a speaker side's hold before its burst's end; under _devicesLock.
    void holdRxEnd(AppAudioDevice& speaker);
    void handleTranslatedPcm(PcmBytesWrapper* wrapper, const LinguisticsProxyClient* client);
    void handleTranslatedText(uint16_t index, const std::string& text, const LinguisticsProxyClient* client);
    void sendTextBlob(const GroupState& group, const std::string& payload, const std::string& info);
    // Keeps a text for a group not joined, within the group's bound (the
    // oldest go, counted and logged).
    void waitForJoin(GroupState& group, std::string payload, std::string info);
    // The group is joined: its waiting texts go, oldest first.
    void sendWaitingTexts(GroupState& group);
    // The group is deleted: its waiting texts go unsent, counted.
    void dropWaitingTexts(GroupState& group);
    void handleReceivedText(const std::string& groupId, const std::string& text);
    void handleStatsReport(const std::string& groupId, const std::string& statsJson);
    void performHousekeepingTask();
    void produceStatusReportIfNeeded();
    // _cmdLauncher: writes the latest report and runs its command.
    void writeStatusReport();
    // Kills the status commands still running, except those already ended
    // and waiting to be reaped and those in killed (one being killed may
    // still look alive a moment); adds each it kills to killed and returns
    // how many.  Any thread.
    static int killStatusCommands(std::set<long>& killed);

    // Any thread.
    static bool timerCallback(void* userData);
    bool post(const char* name, TaskExecutor::Function fn, int counter = -1);
    // Posts the task make(number) gives, number being the post's place in
    // the order of every post to _mainQ (counted from 1).  Any thread.  The
    // task is submitted, or dropped by a closed queue, under _postLock:
    // nothing a task captures may post as it is destroyed.
    template <typename Make>
    bool postNumbered(const char* name, Make&& make, int counter = -1)
    {
        std::lock_guard<std::mutex> hold(_postLock);
        const uint64_t number = _posts.load(std::memory_order_relaxed) + 1;
        const bool posted = _mainQ.submit(name, make(number), 0, nullptr, counter);
        // Counted once submitted: a post that has returned is always seen.
        _posts.store(number, std::memory_order_release);
        return posted;
    }
    // The pump rests: the phase 3 posted as number found every side asleep
    // and nothing owed, and nothing has been posted since, so a tick's
    // phases would find nothing to do.  Any thread.
    bool pumpRests() const
    {
        return _pumpRestsAfter.load(std::memory_order_acquire) == _posts.load(std::memory_order_acquire);
    }
    // Phase 3 of tick would only look at sleeping microphones: a speaker is
    // awake (so phase 1 runs and the pump will find its own rest), every
    // microphone sleeps, no skipped tick waits to be logged and the tick is
    // no hand-over's.  Timer thread.
    bool phase3HasNothingToDo(uint64_t tick) const;
    // Is tick a hand-over's, the last phase 3 having run for lastPhase3Tick?
    static bool isHandOverTick(uint64_t tick, uint64_t lastPhase3Tick)
    {
        return lastPhase3Tick != 0 && tick > lastPhase3Tick ? tick / kHandOverTicks > lastPhase3Tick / kHandOverTicks
                                                            : tick % kHandOverTicks == 0;
    }
    int32_t createDeviceInstance(int16_t deviceId);
    // Is index one of the client's pipeline targets?  _mainQ.
    // Takes byteCount bytes of a reply into the in-flight budget, or refuses
    // and counts them.  Any thread.
    bool admitReply(const LinguisticsProxyClient* client, uint16_t index, size_t byteCount, bool pcm);
    // Takes a received text's charge into its in-flight budget, or refuses
    // and counts the blob.  Any thread.
    bool admitReceivedText(uint64_t charge);
    // The next chunk for client and index owes a byte for an odd one refused.
    bool takeOwedByte(const LinguisticsProxyClient* client, uint16_t index);
    bool acceptsTarget(const LinguisticsProxyClient* client, uint16_t index, SessionGroup*& entry);
    int64_t now() const;

    // Lent to us / given.
    Environment _env;

    // Owned.
    ThreadsafeObjectPool<PcmBytesWrapper> _pcmBytesWrapperPool;
    std::atomic<bool> _running{false};
    TaskExecutor _mainQ;
    PeriodicTimer _mainTimer;
    TaskExecutor _cmdLauncher;
    std::unique_ptr<ExternalHealthCheckResponder> _externalHealthCheckResponder;
    ConfigurationObjects::QuendServerConfiguration _configuration;
    int64_t _nextStatusReportDueMs = 0;
    Sys::ProcessMonitor _processMonitor;
    bool _xlatConfigurationLoaded = false;
    ConfigurationObjects::XlatQuendConfiguration _xlatConfiguration;

    // _mainQ state: built once when the engine starts.
    std::vector<std::unique_ptr<Session>> _sessions;
    std::map<std::string, std::unique_ptr<GroupState>> _groupStates;
    int16_t _nextDeviceIndex = 0;
    // Tick work gathered under the lock and done outside it.
    std::vector<TickAction> _tickActions;
    // A speaker's gathered samples on their way to its client.
    SmartBuffer<int16_t> _handOver;

    // Guarded by _devicesLock.
    std::mutex _devicesLock;
    std::map<int16_t, AppAudioDevice*> _devicesByIndex;
    std::map<int16_t, AppAudioDevice*> _devicesById;
    std::map<int16_t, AppAudioDevice*> _devicesByInstance;
    // Speakers awake: a burst open, its hold running, or speech gathered
    // and not yet handed over.  Microphones awake:
    // a transmit session that is not idle, still reclaiming, or with drops
    // not yet counted.
    TickRoster _speakerRoster;
    TickRoster _microphoneRoster;

    std::atomic<int16_t> _nextDeviceInstanceId{0};
    // Tick tasks posted and not yet run, and the ticks skipped for it.
    std::atomic<uint32_t> _queuedTickTasks{0};
    std::atomic<uint64_t> _skippedTicks{0};
    // Tick tasks posted, ever.
    std::atomic<uint64_t> _tickTasksPosted{0};
    // Replies in flight to _mainQ and refused (any thread).
    std::atomic<uint64_t> _repliesInFlightBytes{0};
    std::atomic<uint64_t> _repliesDroppedBytes{0};
    // Pipelines and targets whose refused speech had an odd byte count: the
    // next chunk gives up its first byte so that later samples keep their
    // byte pairs (guarded by _replyDropLock, with the log).
    std::mutex _replyDropLock;
    std::vector<std::pair<const LinguisticsProxyClient*, uint16_t>> _oddRefusedReplies;
    RateLimitedLog _replyDropLog;
    // Received text blobs in flight to _mainQ and refused (any thread).
    std::atomic<uint64_t> _receivedTextsInFlightBytes{0};
    std::atomic<uint64_t> _receivedTextsDropped{0};
    std::mutex _receivedTextDropLock;
    RateLimitedLog _receivedTextDropLog;  // _receivedTextDropLock
    RateLimitedLog _skippedTickLog;  // _mainQ
    // The count the last "pump behind" line gave: a pump that caught up
    // once must not repeat the same total every interval for ever (_mainQ).
    // Written on _mainQ; the timer thread reads it (phase3HasNothingToDo).
    std::atomic<uint64_t> _skippedTicksLogged{0};
    // The last tick whose phase 1 and phase 3 ran (0: none yet), so that the
    // speech and the hand-over of skipped ticks are not lost with them.
    // _mainQ's, and the tick thread's while the pump rests: a phase it
    // passes over counts as run, so a side that wakes reads and hands over
    // as after a phase that found nothing to do.
    std::atomic<uint64_t> _lastReadTick{0};
    std::atomic<uint64_t> _lastPhase3Tick{0};
    // Posts to _mainQ, numbered in their order on the queue by _postLock,
    // and the number of the phase 3 after which the pump rests (never a
    // post's before the first such phase 3).
    std::mutex _postLock;
    std::atomic<uint64_t> _posts{0};
    std::atomic<uint64_t> _pumpRestsAfter{UINT64_MAX};
    // One speaker read of up to kMaxCatchUpTicks ticks, taken outside the
    // lock and appended under it (_mainQ).
    std::array<int16_t, kMaxCatchUpTicks * kSamplesPerTick> _speakerRead{};
    // Samples of one translated chunk on their way into a session (_mainQ).
    std::vector<int16_t> _chunkSamples;
    std::atomic<bool> _engineStarted{false};
    CorvelSemaphore _engineStoppedSemaphore;

    // Status report bookkeeping (_mainQ, except the atomic count).
    std::atomic<uint64_t> _healthCheckCount{0};
    int64_t _lastStatusReportMs = 0;
    uint64_t _rateSamples = 0;
    uint64_t _prevOpsCount = 0;
    double _opsRate = 0;
    double _opsRateEma = 0;
    uint64_t _prevHealthCheckCount = 0;
    double _healthCheckRate = 0;
    double _healthCheckRateEma = 0;

    // The report on its way to _cmdLauncher.
    std::mutex _reportLock;
    std::string _reportText;
    std::string _reportCommand;
    bool _reportWritePending = false;
    // Set when a stop begins: a report written from then on runs no command,
    // so the stop never waits for one launched after it has killed those
    // that were running.  Cleared by start.
    bool _reportCommandsClosed = false;
    RateLimitedLog _reportFailureLog;  // _cmdLauncher
};
