#include "engine/Engine.hpp"
#include "engine/net/NetworkDeviceRegistry.hpp"

#include "engine/Notifications.hpp"
#include "engine/audio/CachedAudioResource.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/groups/Group.hpp"
#include "engine/media/LoadableModule.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "engine/relay/Leaf.hpp"
#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/TimelineManager.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/ProcessMonitor.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/TimerManager.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Time.hpp"

#include "secure/BlobPacket.hpp"
#include "secure/SecureUtils.hpp"

#include "config/ConfigurationJson.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <system_error>

namespace
{

constexpr const char* kTag = Engine::kTag;

// Process-wide: shared by every engine and read by the status report.
std::atomic<uint32_t> gRtpProcessorLimit{0};
std::atomic<uint64_t> gRtpAllocationsAllowed{0};
std::atomic<uint64_t> gRtpAllocationsDenied{0};
std::atomic<bool> gEngineLogAllTraffic{false};

} // namespace

struct Engine::ModuleEntry
{
    std::unique_ptr<LoadableModule> module;
};

// ---- Construction ------------------------------------------------------------

Engine::Engine()
    : _rtpPacketPool(std::make_unique<ThreadsafeObjectPool<RtpPacket>>()),
      _blobPacketPool(std::make_unique<ThreadsafeObjectPool<BlobPacket>>()),
      _timerManager(std::make_unique<TimerManager>()),
      _processMonitor(std::make_unique<Sys::ProcessMonitor>()),
      _networkDevices(std::make_unique<NetworkDeviceRegistry>())
{
    // An engine whose queue the system gives no thread could run none of
    // its operations: the construction fails whole, as any step that throws
    // fails it, and the interface reports the initialisation refused.
    auto mainQ = std::make_unique<TaskExecutor>("engineMainQ");
    if (!mainQ->start(3)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread for engineMainQ");
    }
    auto slowIo = std::make_unique<TaskExecutor>("slowIo");
    if (!slowIo->start(0)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread for slowIo");
    }
    _mainQ = mainQ.release();
    _slowIo = slowIo.release();
}

Engine::~Engine()
{
    // Links raise their events into engineMainQ from their own queues: they
    // go (and their queues stop) while the executors still exist.
    deleteAllRelayLinks();
    // The timer threads post into the executors: they stop before the
    // executors go (already stopped after a clean-up).
    _timerManager->stop();
    stopAllCoreTimers();
    // performCleanup stops and deletes the executors; an engine destroyed
    // without it must still not leave threads running into freed members.
    if (_slowIo != nullptr) {
        _slowIo->stop();
        delete _slowIo;
        _slowIo = nullptr;
    }
    if (_mainQ != nullptr) {
        _mainQ->stop();
        delete _mainQ;
        _mainQ = nullptr;
    }
    closeDatabase();
    if (_discoveryManager != nullptr) {
        // Its release stops it, and a stop reports its assets to the
        // listener: this engine, whose queues are gone by now.
        detachFromDiscovery();
        _discoveryManager->release();
        _discoveryManager = nullptr;
    }
    clearAudioDeviceRegistry();
}

// ---- Initialisation ----------------------------------------------------------

void Engine::performInitialization()
{
    _mainQ->submitAndWait("performInitialization", [this] { performInitializationTask(); });
}

void Engine::performInitializationTask()
{
    closeDatabase();
    _databaseNeedsMaintenance = false;  // Timeline
    if (_discoveryManager != nullptr) {
        detachFromDiscovery();
        _discoveryManager->release();
        _discoveryManager = nullptr;
    }
    _housekeepingTimerId = 0;
    _lastHousekeepingMs.store(0, std::memory_order_release);
    _certStore = nullptr;
    _systemFlags = 0;

    char flags[1024] = {};
    if (Utils::getEnv("CORVEL_SYS_FLAGS_0", flags, sizeof(flags)) && flags[0] != 0) {
        errno = 0;
        char* end = nullptr;
        long long value = std::strtoll(flags, &end, 10);
        if (errno == 0 && end != flags) {
            _systemFlags = static_cast<uint64_t>(value);
        }
        LOGI(kTag, "CORVEL_SYS_FLAGS_0 set to %lu", static_cast<unsigned long>(_systemFlags));
    }

    _timelineManager.reset();
    _rtpPayloadManager = std::make_unique<RtpPayloadManager>(this);

    _identity = ConfigurationObjects::Identity();
    _identity.nodeId = Utils::newGuidString();
    Utils::stringToGuid(_identity.nodeId.c_str(), _nodeIdGuid);

    _discoveryManager = new DiscoveryManager();
    _discoveryManager->addRef();
    _discoveryManager->setTaskExecutor(_mainQ);
    _discoveryManager->setPacketAllocator(this);
    _discoveryManager->setListener(this);
    _discoveryManager->setMulticastRejoinSecs(_policy.networking.multicastRejoinSecs);
    _discoveryManager->setNodeId(_identity.nodeId);
    _discoveryManager->setToolDescription(std::string("Corvel Engine ") + kVersion);

    _housekeepingEnabled = false;
    _engineSubscriber = nullptr;
    _groupSubscriber = nullptr;
    _bridgeSubscriber = nullptr;
    _vantorSubscriber = nullptr;
    _audioRecordingSubscriber = nullptr;  // Recordings and audio resources
    _lastTaskQueueStatsMs = 0;
    _lastDatabaseCleanMs = 0;
    _lastTimelineHousekeepingMs = 0;
    _lastDiscoveryHousekeepingMs = 0;
    _lastRoundTripMs = 0;
    _groupCreationCounter = 0;
    _assetGroups.clear();
    _databaseNeedsCleaning.store(true, std::memory_order_release);  // Timeline
    _started.store(false, std::memory_order_release);
}

void Engine::setCertStore(CertStore* certStore)
{
    _certStore = certStore;
}

void Engine::setInitializationText(const char* text)
{
    _initializationText = text != nullptr ? text : "";
}

void Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber)
{
    _mainQ->submit("setEngineNotificationSubscriber", [this, subscriber] { _engineSubscriber = subscriber; });
}

void Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber)
{
    _mainQ->submit("setGroupNotificationSubscriber", [this, subscriber] { _groupSubscriber = subscriber; });
}

void Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber)
{
    _mainQ->submit("setBridgeNotificationSubscriber", [this, subscriber] { _bridgeSubscriber = subscriber; });
}

void Engine::setVantorNotificationSubscriber(IVantorNotifications* subscriber)
{
    _mainQ->submit("setVantorNotificationSubscriber", [this, subscriber] { _vantorSubscriber = subscriber; });
}

void Engine::setStoppedHandler(StoppedHandler handler)
{
    _stoppedHandler.store(handler, std::memory_order_release);
}

// ---- Start -------------------------------------------------------------------

bool Engine::start()
{
    if (_started.load(std::memory_order_acquire)) {
        return true;
    }
    _started.store(true, std::memory_order_release);
    _nextStatusReportMs = 0;
    _processMonitor->start();
    if (!_processMonitor->isRunning()) {
        // Refused a thread (logged, with the system's reason): the engine
        // stays stopped and a later start tries again.
        _started.store(false, std::memory_order_release);
        return false;
    }
    _engineStartTimeMs = Utils::systemNowMs();
    _mainQ->setAccepting(true);
    _slowIo->setAccepting(true);
    bool coreThreadsRunning = true;
    _mainQ->submitAndWait("start", [this, &coreThreadsRunning] {
        startTask();
        // A core thread the system refused (the housekeeping clock, a queue's
        // watchdog the policy asks for) is a failed start, not an engine
        // that runs on without it: what did start is stopped again, and the
        // engine is left as a stop leaves it, ready for another start.
        const bool watchdogsWanted = !Utils::isBeingDebugged() && _policy.internals.watchdog.enabled;
        coreThreadsRunning = _timerManager->isRunning() &&
                             (!watchdogsWanted || (_mainQ->isWatchdogRunning() && _slowIo->isWatchdogRunning()));
        if (!coreThreadsRunning) {
            internalStop();
        }
    });
    if (!coreThreadsRunning) {
        _processMonitor->stop();
        return false;
    }
    LOGD(kTag, "engine started");
    return true;
}

void Engine::startTask()
{
    gRtpAllocationsAllowed.store(0, std::memory_order_release);
    gRtpAllocationsDenied.store(0, std::memory_order_release);
    gRtpProcessorLimit.store(_policy.internals.tuning.maxActiveRtpProcessors, std::memory_order_release);
    applyPoolLimits();
    if (!_timerManager->start()) {
        // No housekeeping clock: nothing else is started for a start that
        // fails (Engine::start stops the engine again).
        return;
    }

    // Timeline: database, timeline manager and the flags they leave.
    startTimelines();

    startDiscovery();
    loadExternalCodecModules();
    startHousekeeping();
    startWatchdogs();
}

void Engine::applyPoolLimits()
{
    const ConfigurationObjects::TuningSettings& tuning = _policy.internals.tuning;
    // Megabytes to bytes in 64 bits: a 32-bit product wraps from 4096 MB on
    // and would turn a large limit into a small (or no) limit.
    auto bytes = [](uint32_t mb) { return static_cast<uint64_t>(mb) * 1048576u; };
    _rtpPacketPool->setMaxPooledBytes(bytes(tuning.maxPooledRtpMb));
    _rtpPacketPool->setMaxPooledObjects(tuning.maxPooledRtpObjects);
    _rtpPacketPool->setMaxActiveObjects(tuning.maxActiveRtpObjects);
    _blobPacketPool->setMaxPooledBytes(bytes(tuning.maxPooledBlobMb));
    _blobPacketPool->setMaxPooledObjects(tuning.maxPooledBlobObjects);
    _blobPacketPool->setMaxActiveObjects(tuning.maxActiveBlobObjects);
    for (BufferPool* pool : {&_inputAudioBufferPool, &_inboundPacketBufferPool}) {
        pool->setMaxPooledBytes(bytes(tuning.maxPooledBufferMb));
        pool->setMaxPooledObjects(tuning.maxPooledBufferObjects);
        pool->setMaxActiveObjects(tuning.maxActiveBufferObjects);
    }
    _rtpReceiveShare->setLimit(rtpReceiveCeiling(tuning.maxActiveRtpObjects));
}

uint64_t Engine::rtpReceiveCeiling(uint64_t maxActiveRtpObjects)
{
    if (maxActiveRtpObjects == 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return maxActiveRtpObjects - maxActiveRtpObjects / kRtpTransmitReserveDivisor;
}

size_t Engine::groupRxPacketShare()
{
    const uint32_t maxActive = _policy.internals.tuning.maxActiveRtpObjects;
    return maxActive == 0 ? 0 : std::max<size_t>(1, rtpReceiveCeiling(maxActive) / 4);
}

void Engine::startDiscovery()
{
    if (_discoveryManager == nullptr) {
        return;
    }
    ConfigurationObjects::DiscoveryConfiguration& discovery = _policy.discovery;
    if (!discovery.kestrin.enabled && !discovery.ssdp.enabled && !discovery.sap.enabled &&
        !discovery.cistech.enabled && !discovery.trellisware.enabled) {
        LOGI(kTag, "discovery has been disabled");
        return;
    }
    for (std::string* name : {&discovery.kestrin.interfaceName, &discovery.ssdp.interfaceName,
                              &discovery.sap.interfaceName, &discovery.cistech.interfaceName}) {
        if (name->empty()) {
            *name = _policy.networking.defaultNic;
        }
    }
    if (discovery.kestrin.enabled &&
        (discovery.kestrin.security.certificate.empty() || discovery.kestrin.security.key.empty())) {
        discovery.kestrin.security = _policy.security.certificate;
        LOGI(kTag, "assigned engine default certificate and key for kestrin discovery");
    }
    if (_discoveryManager->configure(&discovery)) {
        _discoveryManager->start();
    }
}

// ---- External codec modules ----------------------------------------------------

bool Engine::loadExternalCodecModules()
{
    for (const ConfigurationObjects::ExternalModule& entry : _policy.externalCodecs) {
        auto module = std::make_unique<LoadableModule>(entry);
        if (!module->load()) {
            LOGF(kTag, "cannot load module '%s'", entry.file.c_str());
            return false;
        }
        const LoadableModule::Functions& table = module->functions();
        std::string configuration = ConfigurationObjects::serializeJson(entry.configuration.get(), -1);
        if (table.initializeModule(configuration.c_str()) != 0) {
            LOGF(kTag, "initializeModule() failed for module '%s'", entry.file.c_str());
            return false;
        }
        // Initialised, the module may run threads of its own: a module refused
        // from here on is shut down before its library is closed under them.
        auto descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
        const char* text = table.getModuleDescriptor();
        nlohmann::json parsed = (text != nullptr && text[0] != 0) ? nlohmann::json::parse(text, nullptr, false)
                                                                   : nlohmann::json(nlohmann::json::value_t::discarded);
        if (!parsed.is_discarded()) {
            ConfigurationObjects::from_json(parsed, *descriptor);
        }
        // Without its timestamp multiplier the codec's encoders would stamp
        // every packet with 65535 units per ms: refused like a descriptor
        // that does not parse.
        if (parsed.is_discarded() || descriptor->rtpTsMultiplier < 1 || descriptor->rtpTsMultiplier > 65535) {
            LOGF(kTag, "getModuleDescriptor() failed for module '%s'", entry.file.c_str());
            table.deinitializeModule();
            return false;
        }
        ConfigurationObjects::ExternalCodecDescriptor registered = *descriptor;
        module->attachDescriptor(std::move(descriptor));
        if (_rtpPayloadManager == nullptr || !_rtpPayloadManager->registerExternalCodec(module.get(), entry.name, registered.rtpPayloadType)) {
            LOGF(kTag, "failed to register external codec module '%s'", entry.file.c_str());
            table.deinitializeModule();
            return false;
        }
        LOGI(kTag, "loaded module '%s'", entry.file.c_str());
        auto holder = std::make_unique<ModuleEntry>();
        holder->module = std::move(module);
        _externalCodecModules.push_back(std::move(holder));
    }
    return true;
}

void Engine::unloadExternalCodecModules()
{
    for (auto& entry : _externalCodecModules) {
        if (entry->module->isLoaded()) {
            entry->module->functions().deinitializeModule();
        }
        entry->module->unload();
        if (_rtpPayloadManager != nullptr) {
            _rtpPayloadManager->forgetExternalModule(entry->module.get());
        }
    }
    _externalCodecModules.clear();
}

// ---- Stop and clean-up -------------------------------------------------------------

void Engine::stop()
{
    _processMonitor->stop();
    leaveAllGroups();
    deleteAllGroups();
    _mainQ->submitAndWait("stop", [this] { stopTask(); });
}

void Engine::stopTask()
{
    _slowIo->setAccepting(false);
    _mainQ->setAccepting(false);
    if (!_started.load(std::memory_order_acquire)) {
        return;
    }
    internalStop();
    if (StoppedHandler handler = _stoppedHandler.load(std::memory_order_acquire); handler != nullptr) {
        handler();
    }
}

void Engine::internalStop()
{
    LOGD(kTag, "_internal_stop");
    _mainQ->setAccepting(false);
    _slowIo->setAccepting(false);
    _started.store(false, std::memory_order_release);

    _timerManager->stop();
    stopAllCoreTimers();
    stopHousekeeping();
    deleteRemainingBridges();
    deleteRemainingGroups();
    // Recordings and audio resources: live recordings save their files and
    // give their microphones back before the devices go.
    endAllRecordings();
    if (_discoveryManager != nullptr) {
        _discoveryManager->stop();
    }
    if (!_relayLinks.empty()) {
        // Lets the links' last sends leave before they are stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        deleteAllRelayLinks();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (_timelineManager != nullptr) {
        _timelineManager->stop();
        _timelineManager.reset();
    }
    stopAllDelayedAudioInputs();
    if (_policy.audio.enabled) {
        audioSystemShutdown();
    }
    drainSlowIo();
    closeDatabase();
    // Last of the running parts: the queues were closed above, and a watchdog
    // never reports a closed queue as hung, so a stop that keeps engineMainQ
    // busy beyond the hang-detection time is not taken for a hang.
    stopWatchdogs();
    audioResourceCache().clear();
    unloadExternalCodecModules();
    LOGD(kTag, "engine stopped @ _internal_stop");
}

void Engine::drainSlowIo()
{
    // slowIo runs what was queued before the stop closed it (compaction,
    // report writers and their commands): the database closes after them,
    // not under them.  Bounded past the report command's own time-out, so a
    // slowIo that truly hangs (its watchdog's business) cannot hold the stop.
    const int64_t deadline = Utils::steadyNowMs() + kSlowIoDrainLimitMs;
    while (!_slowIo->isIdle()) {
        if (Utils::steadyNowMs() >= deadline) {
            LOGE(kTag, "slowIo still busy after %ld ms - closing the database regardless",
                 static_cast<long>(kSlowIoDrainLimitMs));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Engine::performCleanup()
{
    // The clean-up task must run even when a stop closed engineMainQ to
    // submissions, so the queue is opened for it alone.
    _mainQ->setAccepting(true);
    _mainQ->submitAndWait("performCleanup", [this] { cleanupTask(); });
    _mainQ->setAccepting(false);
    _slowIo->stop();
    delete _slowIo;
    _slowIo = nullptr;
    _mainQ->stop();
    delete _mainQ;
    _mainQ = nullptr;
}

void Engine::cleanupTask()
{
    if (_discoveryManager != nullptr) {
        // The stop below reports every asset lost, and a fetch may complete
        // after the engine is deleted: neither may reach it from here on.
        detachFromDiscovery();
        _discoveryManager->stop();
        _discoveryManager->release();
        _discoveryManager = nullptr;
    }
    if (_started.load(std::memory_order_acquire)) {
        internalStop();
    } else {
        LOGD(kTag, "_internal_stop already stopped");
        // Groups created on an engine that never started still hold their
        // registry reference, and so do bridges.
        deleteRemainingBridges();
        deleteRemainingGroups();
        deleteAllRelayLinks();
    }
    // Devices a group or a recording left behind would keep host instances
    // open past the engine's end.
    endAllRecordings();
    if (sharedSpeakerCount() != 0) {
        LOGW(kTag, "speakers are still active during deinitialize");
    }
    if (sharedMicrophoneCount() != 0) {
        LOGW(kTag, "microphones are still active during deinitialize");
    }
    stopAllDelayedAudioInputs();
    releaseAllSharedDevices();
    _rtpPayloadManager.reset();
    _rtpPacketPool->clear();
    _blobPacketPool->clear();
}

// ---- Controls -----------------------------------------------------------------------

void Engine::enableWatchdog(bool enable)
{
    if (_mainQ != nullptr) {
        _mainQ->setWatchdogEnabled(enable);
    }
    if (_slowIo != nullptr) {
        _slowIo->setWatchdogEnabled(enable);
    }
}

void Engine::platformNotifyChanges(const char* json)
{
    std::string text = json != nullptr ? json : "";
    if (!_mainQ->isAccepting()) {
        // A stopped engine's queue drops the task quietly, yet the host was
        // told the change was taken: an ONLINE lost there would leave the
        // process-wide flag down and no relay link would connect after the
        // next start.  No link exists while stopped, so the flag and the
        // platform layer are all there is to reach, and both may be reached
        // from this thread.
        platformNotifyChangesTask(text, false);
        return;
    }
    _mainQ->submit("platformNotifyChanges", [this, text = std::move(text)] { platformNotifyChangesTask(text, true); });
}

void Engine::platformNotifyChangesTask(const std::string& text, bool reachLinks)
{
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        LOGE(kTag, "exception in platformNotifyChanges!");
        return;
    }
    if (!parsed.is_array()) {
        LOGE(kTag, "platformNotifyChanges was not passed an array '%s'", text.c_str());
        return;
    }
    // Codes before a malformed one keep their effect; later ones are dropped.
    for (const auto& element : parsed) {
        if (!element.is_string()) {
            LOGE(kTag, "exception in platformNotifyChanges!");
            return;
        }
        const std::string& code = element.get_ref<const std::string&>();
        LOGD(kTag, "platformNotifyChanges '%s'", code.c_str());
        if (code == "CORVEL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE") {
            Leaf::setNetworkOnline(false);
            for (size_t i = 0; reachLinks && i < _relayLinks.size(); ++i) {
                _relayLinks[i]->leaf->networkConnected(false);
            }
        } else if (code == "CORVEL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE") {
            Leaf::setNetworkOnline(true);
            for (size_t i = 0; reachLinks && i < _relayLinks.size(); ++i) {
                _relayLinks[i]->leaf->networkConnected(true);
            }
        }
        PlatformNotifyChange(code.c_str());
    }
}

void Engine::flagDatabaseForMaintenance()
{
    _databaseNeedsCleaning.exchange(true, std::memory_order_acq_rel);  // Timeline
}

// ---- Allocation -----------------------------------------------------------------------

IPooledPacket* Engine::allocatePacket(int type)
{
    if (type == 0) {
        RtpPacket* packet = _rtpPacketPool->get();
        if (packet != nullptr) {
            packet->setDecodeScratch(_decodeScratch);
        }
        return packet;
    }
    if (type == 1) {
        return _blobPacketPool->get();
    }
    return nullptr;
}

ReferencedBuffer* Engine::allocateInboundPacketBuffer(const void* data, size_t length)
{
    return _inboundPacketBufferPool.allocate(data, length);
}

ReferencedBuffer* Engine::allocateInputAudioBuffer(const int16_t* samples, size_t count)
{
    return _inputAudioBufferPool.allocate(samples, count * sizeof(int16_t));
}

bool Engine::isRtpProcessorAllowed()
{
    uint32_t limit = gRtpProcessorLimit.load(std::memory_order_acquire);
    // The processors alive now, counted by the processors themselves: a count
    // of the engine's own that nothing raised would never refuse one.
    return limit == 0 || InboundRtpProcessor::liveCount() < limit;
}

bool Engine::admitInboundRtpProcessor()
{
    if (!isRtpProcessorAllowed()) {
        countRtpProcessorDenied();
        return false;
    }
    countRtpProcessorAllowed();
    return true;
}

void Engine::setLogAllTraffic(bool enabled)
{
    gEngineLogAllTraffic.store(enabled, std::memory_order_release);
}

bool Engine::logAllTrafficEnabled()
{
    return gEngineLogAllTraffic.load(std::memory_order_acquire);
}

void Engine::countRtpProcessorAllowed()
{
    gRtpAllocationsAllowed.fetch_add(1, std::memory_order_acq_rel);
}

void Engine::countRtpProcessorDenied()
{
    gRtpAllocationsDenied.fetch_add(1, std::memory_order_acq_rel);
}

std::atomic<uint32_t>& Engine::activeRtpProcessors()
{
    return InboundRtpProcessor::liveCounter();
}

uint32_t Engine::rtpProcessorLimit()
{
    return gRtpProcessorLimit.load(std::memory_order_acquire);
}

uint64_t Engine::rtpAllocationsAllowed()
{
    return gRtpAllocationsAllowed.load(std::memory_order_acquire);
}

uint64_t Engine::rtpAllocationsDenied()
{
    return gRtpAllocationsDenied.load(std::memory_order_acquire);
}

// Timeline: the database operations live in EngineTimeline.cpp.
