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

#include "runtime/BufferPool.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/PooledPacket.hpp"

#include "config/EnginePolicy.hpp"
#include "config/Presence.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class BlobPacket;
class CertStore;
class DiscoveryManager;
class IBridgeNotifications;
class IEngineNotifications;
class IGroupNotifications;
class IVantorNotifications;
class LoadableModule;
class RtpPacket;
class RtpPayloadManager;
class TaskExecutor;
class TimelineManager;
class TimerManager;
struct sqlite3;
namespace Sys
{
class ProcessMonitor;
}

class Engine : public IPooledPacket::IAllocator
{
public:
    // The engine version, also printed in the interface's banner.
    static constexpr const char* kVersion = "1.263.9114";
    static constexpr const char* kTag = "Engine";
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
    // Leaves and deletes every group (posted to engineMainQ).
    void deleteAllGroups();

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

    // ---- Controls -------------------------------------------------------

    // Pauses or resumes the watchdog checks of both executors.
    void enableWatchdog(bool enable);
    // Posts "platformNotifyChanges": each text of the JSON array goes to the
    // platform layer.
    void platformNotifyChanges(const char* json);
    // Any thread: asks the next database clean to compact.
    void flagDatabaseForMaintenance();

    // ---- Allocation (any thread) -----------------------------------------

    // Type 0: an RtpPacket carrying the decode scratch; type 1: a
    // BlobPacket; null for other types and when the pool refuses.
    IPooledPacket* allocatePacket(int type) override;
    // A buffer with a copy of the bytes (or samples x 2 bytes); null when the
    // pool refuses.
    ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length);
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count);
    RtpPayloadManager* getRtpPayloadManager() const { return _rtpPayloadManager.get(); }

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

    // Tasks on engineMainQ.
    void performInitializationTask();
    void startTask();
    void stopTask();
    void internalStop();
    void cleanupTask();
    void drainSlowIo();
    void housekeepingPass();

    // Start and stop pieces.
    void applyPoolLimits();
    void startDiscovery();
    bool loadExternalCodecModules();
    void unloadExternalCodecModules();
    void startHousekeeping();
    void stopHousekeeping();
    void startWatchdogs();
    void stopWatchdogs();

    // Database (the engine database lives beside the timeline code).
    void openDatabase();
    void closeDatabase();
    void cleanDatabase();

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

    // Database: the handle is used on engineMainQ (open, close) and by the
    // slowIo compaction task, which the stop drains before closing.
    std::mutex _databaseLock;  // guards _database against the slowIo compaction
    sqlite3* _database = nullptr;
    std::string _databasePath;
    bool _databaseRebuild = false;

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
    std::atomic<bool> _databaseMaintenance{false};  // any thread
    int64_t _nextStatusReportMs = 0;
    int64_t _engineStartTimeMs = 0;
    uint64_t _groupCreationCounter = 0;
    int16_t _decodeScratch[kDecodeScratchSamples] = {};
};
