#include "service/QuendServer.hpp"

#include "config/BlobInfo.hpp"
#include "config/ConfigurationJson.hpp"
#include "engine/api/CorvelEngine.h"
#include "config/DeviceDescriptors.hpp"
#include "config/DocumentText.hpp"
#include "config/GroupDefinition.hpp"
#include "config/GroupReports.hpp"
#include "crypto/CryptoSetup.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/Command.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/ShellCommand.hpp"
#include "runtime/utils/Time.hpp"
#include "secure/DeviceIdentity.hpp"
#include "service/TranslationConfiguration.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

namespace
{
constexpr const char* kTag = "QuendServer";

std::atomic<QuendServer*> gServer{nullptr};

std::string dumpCompact(const nlohmann::json& value)
{
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

// A record's JSON as compact text: "{}" when writing or rendering fails.
template <typename Record>
std::string compactText(const Record& record)
{
    try {
        nlohmann::json value;
        to_json(value, record);
        return dumpCompact(value);
    } catch (...) {
        return "{}";
    }
}

// Copies a callback's text: the engine's texts live only during the call.
std::string copyText(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// Holds a pooled wrapper and gives it back to its pool when it goes.
class WrapperLease
{
public:
    explicit WrapperLease(PcmBytesWrapper* wrapper) : _wrapper(wrapper) {}
    WrapperLease(WrapperLease&& other) noexcept : _wrapper(other._wrapper) { other._wrapper = nullptr; }
    WrapperLease& operator=(WrapperLease&&) = delete;
    ~WrapperLease()
    {
        if (_wrapper != nullptr) {
            _wrapper->releaseToPool();
        }
    }
    PcmBytesWrapper* get() const { return _wrapper; }

private:
    PcmBytesWrapper* _wrapper;
};

// Bytes of a back-end reply or a received text taken into an in-flight
// count; given back once, when the task is done with them or when it goes
// unrun.
class InFlightBudget
{
public:
    InFlightBudget(std::atomic<uint64_t>& inFlight, uint64_t bytes) : _inFlight(&inFlight), _bytes(bytes) {}
    InFlightBudget(InFlightBudget&& other) noexcept : _inFlight(other._inFlight), _bytes(other._bytes)
    {
        other._inFlight = nullptr;
    }
    InFlightBudget& operator=(InFlightBudget&&) = delete;
    ~InFlightBudget() { giveBack(); }
    void giveBack()
    {
        if (_inFlight != nullptr) {
            _inFlight->fetch_sub(_bytes);
            _inFlight = nullptr;
        }
    }

private:
    std::atomic<uint64_t>* _inFlight;
    uint64_t _bytes;
};

} // namespace

// What one tick does with the engine, gathered under _devicesLock and done
// after it is released.
struct QuendServer::TickAction
{
    enum Kind
    {
        read,
        write,
        endOfBurst,
        endTx,
        beginTx,
        reclaim,
    };
    Kind kind = read;
    AppAudioDevice* device = nullptr;
    int16_t deviceId = 0;
    int16_t instanceId = 0;
    int16_t samples[kSamplesPerTick] = {};
};

QuendServer::QuendServer(const ConfigurationObjects::QuendServerConfiguration& configuration, Environment environment)
    : _env(std::move(environment)), _configuration(configuration)
{
    if (!_env.steadyNowMs) {
        _env.steadyNowMs = [] { return Utils::steadyNowMs(); };
    }
    if (!_env.proxyClientFactory) {
        _env.proxyClientFactory = [](const std::string& host, int port, const std::string& description) {
            return std::make_unique<LinguisticsProxyClient>(host, port, description, &QuendServer::myPcmConsumer, 0,
                                                            &QuendServer::myJsonConsumer, 0);
        };
    }
    if (!_env.hostName) {
        _env.hostName = [] { return Utils::getHostName(); };
    }
    _mainQ.allocateCounters(8);
    _pcmBytesWrapperPool.setMaxPooledBytes(kMaxPooledWrapperBytes);
    gServer.store(this);

    CorvelEventCallbacks callbacks{};
    callbacks.onEngineStarted = &QuendServer::onEngineStarted;
    callbacks.onEngineStopped = &QuendServer::onEngineStopped;
    callbacks.onGroupCreated = &QuendServer::onGroupCreated;
    callbacks.onGroupCreateFailed = &QuendServer::onGroupCreateFailed;
    callbacks.onGroupDeleted = &QuendServer::onGroupDeleted;
    callbacks.onGroupConnected = &QuendServer::onGroupConnected;
    callbacks.onGroupConnectFailed = &QuendServer::onGroupConnectFailed;
    callbacks.onGroupDisconnected = &QuendServer::onGroupDisconnected;
    callbacks.onGroupJoined = &QuendServer::onGroupJoined;
    callbacks.onGroupJoinFailed = &QuendServer::onGroupJoinFailed;
    callbacks.onGroupLeft = &QuendServer::onGroupLeft;
    callbacks.onGroupRxStarted = &QuendServer::onGroupRxStarted;
    callbacks.onGroupRxEnded = &QuendServer::onGroupRxEnded;
    callbacks.onGroupTxStarted = &QuendServer::onGroupTxStarted;
    callbacks.onGroupTxEnded = &QuendServer::onGroupTxEnded;
    callbacks.onGroupTxFailed = &QuendServer::onGroupTxFailed;
    callbacks.onGroupTxUsurpedByPriority = &QuendServer::onGroupTxUsurpedByPriority;
    callbacks.onGroupMaxTxTimeExceeded = &QuendServer::onGroupMaxTxTimeExceeded;
    callbacks.onGroupTxMuted = &QuendServer::onGroupTxMuted;
    callbacks.onGroupTxUnmuted = &QuendServer::onGroupTxUnmuted;
    callbacks.onGroupBlobReceived = &QuendServer::onGroupBlobReceived;
    callbacks.onGroupStatsReport = &QuendServer::onGroupStatsReport;
    callbacks.onGroupStatsReportFailed = &QuendServer::onGroupStatsReportFailed;
    _env.engine.corvelRegisterEventCallbacks(&callbacks);
}

QuendServer::~QuendServer()
{
    stop();
    // The clients' threads call the static consumers, which reach the server
    // through gServer: they go before the pointer does.
    for (auto& session : _sessions) {
        for (auto& entry : session->_entries) {
            if (entry->_proxy) {
                entry->_proxy->stop();
            }
        }
    }
    CorvelEventCallbacks none{};
    _env.engine.corvelRegisterEventCallbacks(&none);
    _mainQ.stop();
    _cmdLauncher.stop();
    QuendServer* self = this;
    gServer.compare_exchange_strong(self, nullptr);
}

QuendServer* QuendServer::instance()
{
    return gServer.load();
}

int64_t QuendServer::now() const
{
    return _env.steadyNowMs();
}

bool QuendServer::post(const char* name, TaskExecutor::Function fn, int counter)
{
    return postNumbered(name, [&fn](uint64_t) { return std::move(fn); }, counter);
}

// ---- Start and stop ---------------------------------------------------------------

bool QuendServer::start()
{
    if (_running.load()) {
        return true;
    }
    const auto& fips = _configuration.fipsCrypo;
    if (fips.enabled && !Crypto::enableFipsMode(fips.path.c_str(), fips.debug, fips.curves.c_str(),
                                                fips.ciphers.c_str())) {
        LOGF(kTag, "failed to set FIPS crypto");
        return false;
    }
    _nextStatusReportDueMs = 0;
    _nextDeviceInstanceId.store(0);
    {
        std::lock_guard<std::mutex> hold(_reportLock);
        _reportCommandsClosed = false;
    }

    auto& report = _configuration.statusReport;
    if (report.enabled) {
        if (report.fileName.empty()) {
            LOGW(kTag, "status reporting disable due to no file name provided");
            report.enabled = false;
        } else if (report.intervalSecs < 1) {
            report.intervalSecs = 1;
            LOGW(kTag, "status reporting intervalSecs forced to %d seconds", 1);
        }
    }

    _mainQ.setName("quendSrvMainQ");
    // The engine's tick hands over its phases in one batch: one wake-up
    // per tick.  Safe because the engine never waits for this queue.
    _mainQ.setWakesHeldInBatches(true);
    // A thread the system refuses fails the start (the refusal is logged
    // with the thread's name and the reason); what started is taken down by
    // the destructor, or by stop once the server runs.
    if (!_mainQ.start()) {
        return false;
    }
    _cmdLauncher.setName("cmdLauncher");
    if (!_cmdLauncher.start()) {
        return false;
    }
    _processMonitor.start();
    if (!_processMonitor.isRunning()) {
        return false;
    }

    const auto& watchdog = _configuration.internals.watchdog;
    if (Utils::isBeingDebugged() || !_env.allowWatchdog) {
        LOGW(kTag, "watchdog has been disabled due to this process being debugged");
    } else if (watchdog.enabled) {
        if (!_mainQ.startWatchdog(TaskExecutor::WatchdogSettings(watchdog))) {
            return false;
        }
    } else {
        LOGW(kTag, "watchdog has been disabled in configuration");
    }
    _mainQ.setSlowThresholdMs(static_cast<uint64_t>(std::max(0, watchdog.slowExecutionThresholdMs)));

    _running.store(true);

    const auto& health = _configuration.externalHealthCheckResponder;
    if (health.listenPort != 0) {
        _externalHealthCheckResponder =
            std::make_unique<ExternalHealthCheckResponder>(health.listenPort, health.immediateClose, this);
        if (!_externalHealthCheckResponder->start()) {
            LOGE(kTag, "failed to start the external health check responder on port %d", health.listenPort);
            _externalHealthCheckResponder->stop();
            _externalHealthCheckResponder.reset();
        }
    }

    if (_env.runHousekeepingTimer && !_mainTimer.start("mainTimer", &QuendServer::timerCallback, this, 1000)) {
        return false;
    }

    if (!_configuration.certStoreFileName.empty()) {
        const int code = _env.engine.corvelOpenCertStore(_configuration.certStoreFileName.c_str(),
                                                         _configuration.certStorePasswordHex.c_str());
        if (code != 0) {
            LOGF(kTag, "corvelOpenCertStore() failed with error code %d", code);
            return false;
        }
    }

    auto& policy = _configuration.enginePolicy;
    policy.audio.hardwareEnabled = false;
    policy.audio.internalRate = 8000;
    policy.audio.internalChannels = 1;
    policy.timelines.enabled = false;
    const std::string policyText = ConfigurationObjects::serializeEnginePolicy(policy);

    const int initCode = _env.engine.corvelInitialize(policyText.c_str(), "{}", nullptr);
    if (initCode != 0) {
        LOGF(kTag, "corvelInitialize() failed with error code %d", initCode);
        return false;
    }

    if (!loadQuendConfigurationFile(_configuration.quendConfigurationFileName, _xlatConfiguration)) {
        return false;
    }
    _xlatConfigurationLoaded = true;

    // A start the engine refuses leaves nothing that would ever report
    // onEngineStarted: the daemon would run idle while looking healthy.
    const int startCode = _env.engine.corvelStart();
    if (startCode != 0) {
        LOGF(kTag, "corvelStart() failed with error code %d", startCode);
        return false;
    }
    return true;
}

void QuendServer::stop()
{
    if (!_running.load()) {
        return;
    }
    LOGD(kTag, "stopping...");
    _running.store(false);
    {
        std::lock_guard<std::mutex> hold(_reportLock);
        _reportCommandsClosed = true;
    }
    _env.engine.corvelUnregisterFromHighResolutionTimerNative();
    if (_engineStarted.load()) {
        _engineStoppedSemaphore.reset();
        if (_env.engine.corvelStop() == 0) {
            _engineStoppedSemaphore.wait();
        }
        _engineStoppedSemaphore.reset();
    }
    _env.engine.corvelShutdown();
    _mainTimer.stop();
    if (_externalHealthCheckResponder) {
        _externalHealthCheckResponder->stop();
        _externalHealthCheckResponder.reset();
    }
    _processMonitor.stop();
    _mainQ.stopWatchdog();

    _cmdLauncher.setAccepting(false);
    // A status command gets a short grace to finish; one that runs on is
    // killed, so a stop stays well inside the hung-shutdown bound however
    // slow the operator's command is.
    // Past the grace every look kills what runs: a command whose launch was
    // already under way when the stop began may start after the first kill.
    const int64_t graceEndMs = Utils::steadyNowMs() + kCommandStopGraceMs;
    std::set<long> killed;
    while (_cmdLauncher.isRunning() && !_cmdLauncher.isIdle()) {
        if (Utils::steadyNowMs() >= graceEndMs) {
            if (const int commands = killStatusCommands(killed); commands > 0) {
                LOGW(kTag, "status command still running at stop: %d killed", commands);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _cmdLauncher.stop();
    _mainQ.stop();
    // Transmissions cut off by the stop give their holds back, so a queue
    // started again starts at normal priority.
    for (const auto& session : _sessions) {
        for (const auto& entry : session->_entries) {
            holdPumpRealTime(entry->_microphone, false);
        }
    }
    LOGD(kTag, "stopped");
}

bool QuendServer::waitForMainQueue()
{
    if (!_mainQ.isRunning()) {
        return false;
    }
    return _mainQ.submitAndWait("waitForMainQueue", [] {});
}

void QuendServer::printStats()
{
    std::string text;
    auto print = [this, &text] {
        std::lock_guard<std::mutex> hold(_devicesLock);
        char line[160];
        for (const auto& session : _sessions) {
            text += session->_id + "\n";
            for (const auto& entry : session->_entries) {
                std::snprintf(line, sizeof(line), "   %18s %10llu/%10llu %10llu/%10llu\n", entry->_groupId.c_str(),
                              static_cast<unsigned long long>(entry->_speaker._transferred),
                              static_cast<unsigned long long>(entry->_speaker._discarded),
                              static_cast<unsigned long long>(entry->_microphone._transferred),
                              static_cast<unsigned long long>(entry->_microphone._discarded));
                text += line;
            }
        }
    };
    // The lists are built on _mainQ: read them there.
    if (!_mainQ.isRunning() || !_mainQ.submitAndWait("printStats", print)) {
        return;
    }
    std::fputs(text.c_str(), _env.out);
    std::fflush(_env.out);
}

// ---- Housekeeping ------------------------------------------------------------------

bool QuendServer::timerCallback(void* userData)
{
    auto* self = static_cast<QuendServer*>(userData);
    if (!self->_running.load()) {
        return true;
    }
    if (!self->post("timerCallback", [self] { self->performHousekeeping(); }, kTimerCounterSlot)) {
        LOGF(kTag, "TaskExecutor enqueue failure for timerCallback()");
    }
    return true;
}

void QuendServer::performHousekeeping()
{
    if (!post("performHousekeeping", [this] { performHousekeepingTask(); }, kHousekeepingCounterSlot)) {
        LOGF(kTag, "TaskExecutor enqueue failure for performHousekeeping()");
    }
}

void QuendServer::performHousekeepingTask()
{
    if (_engineStarted.load()) {
        produceStatusReportIfNeeded();
    }
}

double QuendServer::roundUp3(double value)
{
    return std::ceil(value * 1000.0) / 1000.0;
}

std::string QuendServer::buildStatusReport(const TaskExecutor::Statistics& queue)
{
    const auto& settings = _configuration.statusReport;
    nlohmann::json doc = nlohmann::json::object();
    doc["id"] = _configuration.id;
    const char* deviceId = ::getDeviceId();
    doc["deviceId"] = deviceId != nullptr ? deviceId : "";
    doc["hostName"] = _env.hostName();
    doc["version"] = kVersion;
    const int64_t systemNow = Utils::systemNowMs();
    doc["ts"] = static_cast<uint64_t>(systemNow / 1000);
    const int64_t up = systemNow - _env.processStartMs;
    doc["uptime"] = static_cast<uint64_t>(up > 0 ? up / 1000 : 0);
    doc["systemCpuLoad"] = std::round(_processMonitor.cpuLoad().load() * 100.0) / 100.0;
    doc["healthChecks"] = {{"count", _prevHealthCheckCount},
                           {"rate", roundUp3(_healthCheckRate)},
                           {"rateEma", roundUp3(_healthCheckRateEma)}};
    nlohmann::json q = nlohmann::json::object();
    for (const auto& field : TaskExecutor::kStatisticFields) {
        if (field.value != &TaskExecutor::Statistics::opsExecuted) {
            q[field.key] = queue.*(field.value);
        }
    }
    q["ops"] = {{"count", queue.opsExecuted}, {"rate", roundUp3(_opsRate)}, {"rateEma", roundUp3(_opsRateEma)}};
    doc["queue"] = std::move(q);

    nlohmann::json groups = {{"count", static_cast<uint64_t>(_groupStates.size())}};
    if (settings.includeGroupDetail) {
        nlohmann::json detail = nlohmann::json::array();
        for (const auto& [id, state] : _groupStates) {
            nlohmann::json rx;
            nlohmann::json tx;
            to_json(rx, state->_stats.rxTraffic);
            to_json(tx, state->_stats.txTraffic);
            detail.push_back({{"id", state->_group.id},
                              {"name", state->_group.name},
                              {"state", state->_state},
                              {"rxTraffic", rx},
                              {"txTraffic", tx}});
        }
        groups["detail"] = std::move(detail);
    }
    doc["groups"] = std::move(groups);

    if (settings.includeSessionGroupDetail) {
        nlohmann::json sessions = nlohmann::json::array();
        std::lock_guard<std::mutex> hold(_devicesLock);
        for (const auto& session : _sessions) {
            nlohmann::json entries = nlohmann::json::array();
            for (const auto& entry : session->_entries) {
                entries.push_back({{"id", entry->_groupId},
                                   {"rxSamples",
                                    {{"transferred", entry->_speaker._transferred},
                                     {"discarded", entry->_speaker._discarded}}},
                                   {"txSamples",
                                    {{"transferred", entry->_microphone._transferred},
                                     {"discarded", entry->_microphone._discarded}}}});
            }
            sessions.push_back({{"id", session->_id}, {"groups", std::move(entries)}});
        }
        doc["sessions"] = std::move(sessions);
    }
    return dumpCompact(doc);
}

void QuendServer::produceStatusReportIfNeeded()
{
    const auto& settings = _configuration.statusReport;
    const int64_t nowMs = now();
    if (!settings.enabled || nowMs < _nextStatusReportDueMs) {
        return;
    }
    if (settings.includeGroupDetail) {
        for (const auto& [id, state] : _groupStates) {
            if (state->_state != 0 && state->_state != 2) {
                _env.engine.corvelQueryGroupStats(state->_group.id.c_str());
            }
        }
    }
    const TaskExecutor::Statistics queue = _mainQ.getStatistics();
    if (_lastStatusReportMs != 0) {
        const int64_t elapsed = (nowMs - _lastStatusReportMs) / 1000;
        // Housekeeping runs once a second and the interval is at least one
        // second, so elapsed is normally 1 or more; a clock that says
        // otherwise must not divide by zero.
        const double seconds = elapsed > 0 ? static_cast<double>(elapsed) : 1.0;
        const double a = 2.0 / (static_cast<double>(_rateSamples) + 1.0);
        const uint64_t checks = _healthCheckCount.load();
        _healthCheckRate = static_cast<double>(checks - _prevHealthCheckCount) / seconds;
        _healthCheckRateEma = (_healthCheckRate - _healthCheckRateEma) * a + _healthCheckRateEma;
        _prevHealthCheckCount = checks;
        _opsRate = static_cast<double>(queue.opsExecuted - _prevOpsCount) / seconds;
        _opsRateEma = (_opsRate - _opsRateEma) * a + _opsRateEma;
        _prevOpsCount = queue.opsExecuted;
        _rateSamples += static_cast<uint64_t>(elapsed > 0 ? elapsed : 1);
        if (_rateSamples > 30000) {
            _rateSamples = 10000;
        }
    }
    _lastStatusReportMs = nowMs;
    _nextStatusReportDueMs = nowMs + static_cast<int64_t>(settings.intervalSecs) * 1000;

    std::string text = buildStatusReport(queue);
    std::string command;
    if (!settings.runCmd.empty()) {
        // The file name and environment values go in as quoted shell words:
        // neither can end the command or start another one.
        command = Utils::expandShellCommand(settings.runCmd, settings.fileName);
    }
    // The file is written, and the command run, on _cmdLauncher: a slow disk
    // or command never delays a tick.  Reports that find a write still
    // waiting replace its text instead of queueing another.
    std::lock_guard<std::mutex> hold(_reportLock);
    _reportText = std::move(text);
    _reportCommand = std::move(command);
    if (_reportWritePending) {
        return;
    }
    _reportWritePending = true;
    if (!_cmdLauncher.submit("produceStatusReportIfNeeded", [this] { writeStatusReport(); })) {
        _reportWritePending = false;
    }
}

void QuendServer::writeStatusReport()
{
    std::string text;
    std::string command;
    {
        std::lock_guard<std::mutex> hold(_reportLock);
        text.swap(_reportText);
        command.swap(_reportCommand);
        _reportWritePending = false;
        if (_reportCommandsClosed) {
            command.clear();
        }
    }
    const std::string& fileName = _configuration.statusReport.fileName;
    // A new file renamed over the old one: a reader never sees half a report.
    if (!Utils::replaceFileAtomically(fileName, text, 0644)) {
        uint64_t suppressed = 0;
        if (_reportFailureLog.failure(Utils::steadyNowMs(), suppressed)) {
            if (suppressed == 0) {
                LOGE(kTag, "failed to write status report to '%s'", fileName.c_str());
            } else {
                LOGE(kTag, "failed to write status report to '%s' (%llu more times)", fileName.c_str(),
                     static_cast<unsigned long long>(suppressed));
            }
        }
        return;
    }
    _reportFailureLog.success();
    if (!command.empty()) {
        LOGD(kTag, "launching '%s'", command.c_str());
        Utils::runCommand(processLogger(), kTag, command.c_str(), kCommandTimeoutMs);
    }
}

int QuendServer::killStatusCommands(std::set<long>& killed)
{
    // The status commands are this process's only children that lead a
    // process group of their own (the command runner starts each so); the
    // whole group goes, with whatever the command started.
    const pid_t self = ::getpid();
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || pid <= 0) {
            continue;
        }
        // One line, far shorter than the bound: fields after the name are
        // numbers only, so the bound never cuts through the name.
        const std::string stat = Utils::readFileWithin("/proc/" + std::string(entry->d_name) + "/stat", 4096);
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and
        // parentheses, so the fields are read after the last ')'.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || state == 'Z') {
            continue;
        }
        if (ppid == self && pgrp == pid && killed.count(pid) == 0 &&
            ::kill(static_cast<pid_t>(-pid), SIGKILL) == 0) {
            killed.insert(pid);
            count += 1;
        }
    }
    ::closedir(proc);
    return count;
}

bool QuendServer::waitForReportWriter()
{
    return _cmdLauncher.isRunning() && _cmdLauncher.submitAndWait("waitForReportWriter", [] {});
}

void QuendServer::handleStatsReport(const std::string& groupId, const std::string& statsJson)
{
    GroupState* state = findGroupState(groupId);
    if (state == nullptr) {
        return;
    }
    nlohmann::json doc;
    if (ConfigurationObjects::parseStrictJson(statsJson, doc) && doc.is_object()) {
        auto stats = doc.find("groupStats");
        if (stats != doc.end() && stats->is_object()) {
            bool ok = true;
            for (const char* key : {"rxTraffic", "txTraffic"}) {
                auto traffic = stats->find(key);
                if (!ok || traffic == stats->end() || !traffic->is_object()) {
                    ok = false;
                    continue;
                }
                ConfigurationObjects::TrafficCounter counter;
                from_json(*traffic, counter);
                (std::strcmp(key, "rxTraffic") == 0 ? state->_stats.rxTraffic : state->_stats.txTraffic) = counter;
            }
        }
    }
    LOGD(kTag, "onGroupStatsReport : '%s', '%s'", groupId.c_str(), statsJson.c_str());
}

// ---- Engine events ----------------------------------------------------------------

void QuendServer::onEngineStarted(const char*)
{
    if (QuendServer* self = instance()) {
        self->post("onEngineStarted", [self] { self->handleEngineStarted(); });
    }
}

void QuendServer::onEngineStopped(const char*)
{
    if (QuendServer* self = instance()) {
        self->post("onEngineStopped", [self] {
            LOGD(kTag, "onEngineStopped");
            self->_engineStarted.store(false);
            self->_engineStoppedSemaphore.notify();
        });
    }
}

// The group-id events: copy the id, post the handler under the event's name.
#define QUEND_GROUP_ID_EVENT(name, handler)                                                                     \
    void QuendServer::name(const char* id, const char*)                                                         \
    {                                                                                                           \
        QuendServer* self = instance();                                                                         \
        if (self == nullptr || id == nullptr) {                                                                 \
            return;                                                                                             \
        }                                                                                                       \
        self->post(#name, [self, groupId = std::string(id)] { self->handler; });                               \
    }
QUEND_GROUP_ID_EVENT(onGroupCreated, handleGroupEvent("onGroupCreated", groupId, 3, true))
QUEND_GROUP_ID_EVENT(onGroupCreateFailed, handleGroupEvent("onGroupCreateFailed", groupId, -1, false))
QUEND_GROUP_ID_EVENT(onGroupDeleted, handleGroupEvent("onGroupDeleted", groupId, 6, false))
QUEND_GROUP_ID_EVENT(onGroupConnected, handleGroupEvent("onGroupConnected", groupId, 1, false))
QUEND_GROUP_ID_EVENT(onGroupConnectFailed, handleGroupEvent("onGroupConnectFailed", groupId, -1, false))
QUEND_GROUP_ID_EVENT(onGroupDisconnected, handleGroupEvent("onGroupDisconnected", groupId, 5, false))
QUEND_GROUP_ID_EVENT(onGroupJoined, handleGroupEvent("onGroupJoined", groupId, 5, false))
QUEND_GROUP_ID_EVENT(onGroupJoinFailed, handleGroupEvent("onGroupJoinFailed", groupId, -1, false))
QUEND_GROUP_ID_EVENT(onGroupLeft, handleGroupEvent("onGroupLeft", groupId, 4, false))
QUEND_GROUP_ID_EVENT(onGroupRxStarted, handleRxTxEvent("onGroupRxStarted", groupId))
QUEND_GROUP_ID_EVENT(onGroupRxEnded, handleRxTxEvent("onGroupRxEnded", groupId))
QUEND_GROUP_ID_EVENT(onGroupTxMuted, handleRxTxEvent("onGroupTxMuted", groupId))
QUEND_GROUP_ID_EVENT(onGroupTxUnmuted, handleRxTxEvent("onGroupTxUnmuted", groupId))
#undef QUEND_GROUP_ID_EVENT

namespace
{
// The code and the hang time still to run of a transmit event's detail,
// {"groupTxDetail":{...}}; zeros when the text says nothing usable.
void readTxDetail(const char* json, int32_t& status, int64_t& hangRemainingMs)
{
    status = 0;
    hangRemainingMs = 0;
    if (json == nullptr || *json == 0) {
        return;
    }
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (!doc.is_object()) {
        return;
    }
    const auto detail = doc.find("groupTxDetail");
    if (detail == doc.end() || !detail->is_object()) {
        return;
    }
    const auto code = detail->find("status");
    if (code != detail->end() && code->is_number_integer()) {
        status = code->get<int32_t>();
    }
    const auto hang = detail->find("nonFdxMsHangRemaining");
    if (hang != detail->end() && hang->is_number_integer()) {
        hangRemainingMs = hang->get<int64_t>();
    }
}
} // namespace

// The transmit events: the group's answer to a begin and the end of a
// transmission drive the microphone side's session.
#define QUEND_TX_EVENT(name, what)                                                                              \
    void QuendServer::name(const char* id, const char* json)                                                    \
    {                                                                                                           \
        QuendServer* self = instance();                                                                         \
        if (self == nullptr || id == nullptr) {                                                                 \
            return;                                                                                             \
        }                                                                                                       \
        int32_t status = 0;                                                                                     \
        int64_t hang = 0;                                                                                       \
        readTxDetail(json, status, hang);                                                                       \
        self->post(#name, [self, groupId = std::string(id), status, hang] {                                     \
            self->handleTxEvent(#name, TransmitSession::Event::what, groupId, status, hang);                    \
        });                                                                                                     \
    }
QUEND_TX_EVENT(onGroupTxStarted, started)
QUEND_TX_EVENT(onGroupTxEnded, ended)
QUEND_TX_EVENT(onGroupTxFailed, failed)
QUEND_TX_EVENT(onGroupTxUsurpedByPriority, usurped)
QUEND_TX_EVENT(onGroupMaxTxTimeExceeded, maxTxTime)
#undef QUEND_TX_EVENT

void QuendServer::onGroupStatsReport(const char* id, const char* statsJson, const char*)
{
    QuendServer* self = instance();
    if (self == nullptr || id == nullptr) {
        return;
    }
    self->post("onGroupStatsReport", [self, groupId = std::string(id), stats = copyText(statsJson)] {
        self->handleStatsReport(groupId, stats);
    });
}

void QuendServer::onGroupStatsReportFailed(const char*, const char*) {}

void QuendServer::handleGroupEvent(const char* event, const std::string& groupId, int state, bool join)
{
    GroupState* groupState = findGroupState(groupId);
    if (groupState == nullptr) {
        return;
    }
    LOGD(kTag, "%s: '%s'", event, groupId.c_str());
    groupState->_state = state;
    if (join) {
        _env.engine.corvelJoinGroup(groupId.c_str());
    }
    // A left group refuses every begin: its speech waits for the rejoin.
    // The engine drops a blob for a group not joined: text waits too.
    const bool left = std::strcmp(event, "onGroupLeft") == 0;
    const bool joined = std::strcmp(event, "onGroupJoined") == 0;
    if (joined) {
        groupState->_joined = true;
        sendWaitingTexts(*groupState);
    } else if (left) {
        groupState->_joined = false;
    } else if (std::strcmp(event, "onGroupDeleted") == 0) {
        groupState->_joined = false;
        dropWaitingTexts(*groupState);
    }
    if (left || joined) {
        if (SessionGroup* entry = findSessionGroup(groupId)) {
            TransmitSession::Context context;
            context.nowMs = now();
            driveSession(*entry, left ? TransmitSession::Event::left : TransmitSession::Event::joined, context);
        }
    }
}

void QuendServer::handleTxEvent(const char* event, TransmitSession::Event what, const std::string& groupId,
                                int32_t status, int64_t hangRemainingMs)
{
    LOGD(kTag, "%s: '%s' (%d)", event, groupId.c_str(), static_cast<int>(status));
    SessionGroup* entry = findSessionGroup(groupId);
    if (entry == nullptr) {
        return;
    }
    TransmitSession::Context context;
    context.nowMs = now();
    context.status = status;
    context.hangRemainingMs = hangRemainingMs;
    driveSession(*entry, what, context);
}

void QuendServer::driveSession(SessionGroup& entry, TransmitSession::Event what,
                               const TransmitSession::Context& context)
{
    _tickActions.clear();
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        takeSessionOutput(entry._microphone, entry._microphone._session.handle(what, context));
    }
    runMicrophoneActions();
}

void QuendServer::takeSessionOutput(AppAudioDevice& mic, const TransmitSession::Output& out)
{
    _microphoneRoster.wake(mic);
    if (out.end) {
        TickAction& action = _tickActions.emplace_back();
        action.kind = TickAction::endTx;
        action.device = &mic;
        mic._burstSamples = 0;
    }
    if (out.begin) {
        TickAction& action = _tickActions.emplace_back();
        action.kind = TickAction::beginTx;
        action.device = &mic;
    }
    if (out.write) {
        TickAction& action = _tickActions.emplace_back();
        action.kind = TickAction::write;
        action.device = &mic;
        action.deviceId = mic._deviceId;
        action.instanceId = mic._instanceId;
        std::memcpy(action.samples, out.block, sizeof(action.samples));
        // Lead-in and speech count as transferred; the padding of a short
        // last block and the silence of the gap do not.
        mic._transferred += out.leadInSamples + out.speechSamples;
        mic._burstSamples += kSamplesPerTick;
    }
    const TransmitSession::Counters& counters = mic._session.counters();
    if (counters.droppedSamples != mic._droppedSeen) {
        const uint64_t dropped = counters.droppedSamples - mic._droppedSeen;
        mic._droppedSeen = counters.droppedSamples;
        mic._discarded += dropped;
        uint64_t suppressed = 0;
        if (mic._dropLog.failure(now(), suppressed)) {
            LOGW(kTag,
                 "translated speech for group '%s' waits too long: dropped %llu samples of waiting speech "
                 "(%llu samples, %llu utterances so far; %llu drops not logged)",
                 mic._groupState != nullptr ? mic._groupState->_group.id.c_str() : "",
                 static_cast<unsigned long long>(dropped),
                 static_cast<unsigned long long>(counters.droppedSamples),
                 static_cast<unsigned long long>(counters.droppedUtterances),
                 static_cast<unsigned long long>(suppressed));
        }
    }
}

void QuendServer::runMicrophoneActions()
{
    for (TickAction& action : _tickActions) {
        const char* groupId = action.device->_groupState->_group.id.c_str();
        switch (action.kind) {
        case TickAction::write:
            _env.engine.corvelAudioDeviceWriteBuffer(action.deviceId, action.instanceId, action.samples,
                                                     kSamplesPerTick);
            break;
        case TickAction::endTx:
            _env.engine.corvelEndGroupTx(groupId);
            holdPumpRealTime(*action.device, false);
            break;
        case TickAction::beginTx:
            holdPumpRealTime(*action.device, true);
            _env.engine.corvelBeginGroupTx(groupId, 0, 0);
            break;
        case TickAction::reclaim:
            reclaimUnsent(action);
            break;
        default:
            break;
        }
    }
    _tickActions.clear();
}

void QuendServer::holdPumpRealTime(AppAudioDevice& mic, bool hold)
{
    // Every tick of a transmission the pump hands the engine its next 10 ms
    // of speech: a busy machine that held this queue off its core would leave
    // the transmission's clock without packets to send.  Between
    // transmissions the queue keeps the cheaper normal wake-ups.
    if (mic._holdsRealTime == hold) {
        return;
    }
    mic._holdsRealTime = hold;
    if (hold) {
        _mainQ.holdRealTime();
    } else {
        _mainQ.releaseRealTime();
    }
}

void QuendServer::reclaimUnsent(const TickAction& action)
{
    // What the engine did not send of a transmission that ended: the
    // session queues its speech again for the next one.
    int16_t samples[8 * kSamplesPerTick];
    const int n = _env.engine.corvelAudioDeviceReadBuffer(action.deviceId, action.instanceId, samples,
                                                          8 * kSamplesPerTick);
    if (n <= 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(_devicesLock);
    AppAudioDevice& mic = *action.device;
    if (mic._instanceId != action.instanceId) {
        return;
    }
    TransmitSession::Context context;
    context.nowMs = now();
    const uint64_t before = mic._session.counters().reclaimedSamples;
    mic._session.reclaim(static_cast<size_t>(n), context);
    _microphoneRoster.wake(mic);
    const uint64_t requeued = mic._session.counters().reclaimedSamples - before;
    mic._transferred -= requeued;
    if (requeued > 0) {
        LOGD(kTag, "group '%s': %llu samples of speech the ended transmission did not send are queued again",
             mic._groupState != nullptr ? mic._groupState->_group.id.c_str() : "",
             static_cast<unsigned long long>(requeued));
    }
}

void QuendServer::handleRxTxEvent(const char* event, const std::string& groupId)
{
    LOGD(kTag, "%s: '%s'", event, groupId.c_str());
    SessionGroup* entry = findSessionGroup(groupId);
    if (entry == nullptr) {
        return;
    }
    const bool rxStarted = std::strcmp(event, "onGroupRxStarted") == 0;
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        if (rxStarted) {
            entry->_speaker._rxEndDeadlineMs = 0;
            entry->_speaker._active = true;
            entry->_speaker._rxBurstOpen = true;
            _speakerRoster.wake(entry->_speaker);
        } else if (std::strcmp(event, "onGroupRxEnded") == 0) {
            // The burst may be closed already: its instance went before this
            // end came, and the hold that started then has run out.  A
            // second end would close nothing the back end knows of.
            if (entry->_speaker._rxBurstOpen) {
                holdRxEnd(entry->_speaker);
            }
        } else if (std::strcmp(event, "onGroupTxMuted") == 0) {
            entry->_microphone._active = false;
        } else {
            entry->_microphone._active = true;
        }
    }
    if (rxStarted && entry->_proxy) {
        entry->_proxy->sendStartOfBurstNotification();
    }
    if (std::strcmp(event, "onGroupRxEnded") == 0) {
        // A half-duplex group that refused our begin frees up after its
        // hang time.
        TransmitSession::Context context;
        context.nowMs = now();
        driveSession(*entry, TransmitSession::Event::rxEnded, context);
    }
}

void QuendServer::holdRxEnd(AppAudioDevice& speaker)
{
    const int64_t nowMs = now();
    speaker._rxEndDeadlineMs = nowMs + kRxEndHoldMs;
    speaker._rxEndLimitMs = nowMs + kRxEndHoldMs + kRxEndLagLimitMs;
    _speakerRoster.wake(speaker);
}

QuendServer::GroupState* QuendServer::findGroupState(const std::string& groupId)
{
    auto found = _groupStates.find(groupId);
    return found != _groupStates.end() ? found->second.get() : nullptr;
}

QuendServer::SessionGroup* QuendServer::findSessionGroup(const std::string& groupId)
{
    for (auto& session : _sessions) {
        for (auto& entry : session->_entries) {
            if (entry->_groupId == groupId) {
                return entry.get();
            }
        }
    }
    return nullptr;
}

QuendServer::SessionGroup* QuendServer::findSessionGroupByClient(const LinguisticsProxyClient* client)
{
    for (auto& session : _sessions) {
        for (auto& entry : session->_entries) {
            if (entry->_proxy.get() == client) {
                return entry.get();
            }
        }
    }
    return nullptr;
}

// ---- Session set-up -----------------------------------------------------------------

std::string QuendServer::pipelineId(const std::string& groupId)
{
    char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "p-%s", groupId.c_str());
    return buffer;
}

void QuendServer::handleEngineStarted()
{
    LOGD(kTag, "onEngineStarted");
    for (const auto& group : _xlatConfiguration.groups) {
        const ConfigurationObjects::XlatSessionGroup* match = nullptr;
        for (const auto& session : _xlatConfiguration.sessions) {
            if (!session.enabled) {
                continue;
            }
            if (session.type == 0) {
                for (const auto& entry : session.groups) {
                    if (entry.id == group.id) {
                        match = &entry;
                        break;
                    }
                }
            } else if (session.type == 1 && session.group.id == group.id) {
                match = &session.group;
                break;
            }
        }
        if (match == nullptr) {
            LOGI(kTag, "ignoring unused group %s", group.id.c_str());
            continue;
        }
        auto state = std::make_unique<GroupState>();
        state->_group = group;
        state->_sessionGroup = *match;
        state->_stats.id = group.id;
        _groupStates[group.id] = std::move(state);
    }
    _engineStarted.store(true);
    setupSessions();

    for (const auto& [id, state] : _groupStates) {
        _env.engine.corvelCreateGroup(compactText(state->_group).c_str());
    }
    _env.engine.corvelRegisterForHighResolutionTimerNative(10, &QuendServer::onHighResolutionTimerTick);
}

bool QuendServer::registerDevice(AppAudioDevice& device, SessionGroup& entry, GroupState* state, bool speaker,
                                 const std::string& sessionId)
{
    device._index = ++_nextDeviceIndex;
    device._groupState = state;
    device._sessionGroup = &entry;
    auto& d = device._descriptor;
    d.deviceId = 0;
    d.samplingRate = 8000;
    d.channels = 1;
    d.direction = speaker ? ConfigurationObjects::AudioDeviceDescriptor::dirOutput
                          : ConfigurationObjects::AudioDeviceDescriptor::dirInput;
    d.boostPercentage = 0;
    d.isAdad = false;
    d.isDefault = false;
    d.isPresent = false;
    const int id = _env.engine.corvelAudioDeviceRegister(compactText(d).c_str(), &QuendServer::MyAudioDeviceCallback);
    if (id <= 0 || id > INT16_MAX) {
        // A negative code kept as a device id would later match nothing, or
        // another device's id: the session cannot run without both sides.
        LOGE(kTag, "cannot register the %s side of group '%s' in session '%s' (error %d): session not set up",
             speaker ? "speaker" : "microphone", entry._groupId.c_str(), sessionId.c_str(), id);
        return false;
    }
    device._deviceId = static_cast<int16_t>(id);
    d.deviceId = id;
    std::lock_guard<std::mutex> hold(_devicesLock);
    _devicesByIndex[device._index] = &device;
    _devicesById[device._deviceId] = &device;
    return true;
}

bool QuendServer::setupSession(const ConfigurationObjects::XlatSession& source, Session& session)
{
    std::vector<const ConfigurationObjects::XlatSessionGroup*> members;
    if (session._type == 0) {
        for (const auto& entry : source.groups) {
            members.push_back(&entry);
        }
    } else if (session._type == 1) {
        members.push_back(&source.group);
    }
    for (const auto* member : members) {
        auto entry = std::make_unique<SessionGroup>();
        entry->_groupId = member->id;
        GroupState* state = findGroupState(member->id);
        if (state == nullptr) {
            LOGE(kTag, "group '%s' of session '%s' has no group state: session not set up", member->id.c_str(),
                 session._id.c_str());
            return false;
        }
        if (!registerDevice(entry->_speaker, *entry, state, true, session._id) ||
            !registerDevice(entry->_microphone, *entry, state, false, session._id)) {
            session._entries.push_back(std::move(entry));  // kept until the caller removes its devices
            return false;
        }
        state->_group.audio.outputId = entry->_speaker._deviceId;
        state->_group.audio.inputId = entry->_microphone._deviceId;
        session._entries.push_back(std::move(entry));
    }
    for (auto& entry : session._entries) {
        const std::string description = buildPipelineDescription(session, *entry, entry->_targetIndices);
        LOGD(kTag, "%s", description.c_str());
        entry->_proxy = _env.proxyClientFactory(_configuration.proxy.address, _configuration.proxy.port, description);
        entry->_proxy->start();
    }
    return true;
}

void QuendServer::setupSessions()
{
    _nextDeviceIndex = 1;
    for (const auto& source : _xlatConfiguration.sessions) {
        if (!source.enabled) {
            continue;
        }
        auto session = std::make_unique<Session>();
        session->_id = source.id;
        session->_type = source.type;
        session->_brevity = source.brevity;
        session->_creativity = source.creativity;
        session->_depth = source.depth;
        session->_cmd = source.cmd;
        if (!setupSession(source, *session)) {
            // Nothing of a session that cannot run stays behind: its devices
            // leave the maps and its groups are not created.
            std::lock_guard<std::mutex> hold(_devicesLock);
            for (const auto& entry : session->_entries) {
                for (const AppAudioDevice* device : {&entry->_speaker, &entry->_microphone}) {
                    auto byIndex = _devicesByIndex.find(device->_index);
                    if (byIndex != _devicesByIndex.end() && byIndex->second == device) {
                        _devicesByIndex.erase(byIndex);
                    }
                    auto byId = _devicesById.find(device->_deviceId);
                    if (byId != _devicesById.end() && byId->second == device) {
                        _devicesById.erase(byId);
                    }
                }
            }
            if (session->_type == 0) {
                for (const auto& entry : source.groups) {
                    _groupStates.erase(entry.id);
                }
            } else if (session->_type == 1) {
                _groupStates.erase(source.group.id);
            }
            continue;
        }
        _sessions.push_back(std::move(session));
    }
    size_t devices = 0;
    for (const auto& session : _sessions) {
        devices += 2 * session->_entries.size();
    }
    // Room for every action of one tick phase (up to three per side), so
    // the tick never allocates.
    _tickActions.reserve(3 * devices + 2);
    std::lock_guard<std::mutex> hold(_devicesLock);
    _speakerRoster.clear();
    _microphoneRoster.clear();
    for (const auto& session : _sessions) {
        for (const auto& entry : session->_entries) {
            _speakerRoster.add(entry->_speaker);
            _microphoneRoster.add(entry->_microphone);
        }
    }
}

std::string QuendServer::buildPipelineDescription(const Session& session, const SessionGroup& entry,
                                                  std::vector<uint16_t>& targets)
{
    const GroupState* state = entry._speaker._groupState;
    nlohmann::json doc = nlohmann::json::object();
    doc["id"] = pipelineId(entry._groupId);
    doc["type"] = session._type;
    doc["source"] = state->_group.languageCode;
    doc["mode"] = 0;
    doc["idx"] = entry._microphone._index;
    doc["wantAudio"] = state->_sessionGroup.wantAudio;
    doc["wantText"] = state->_sessionGroup.wantText;
    if (session._type == 1) {
        doc["brevity"] = session._brevity;
        doc["creativity"] = session._creativity;
        doc["depth"] = session._depth;
        doc["cmd"] = session._cmd;
    }
    const nlohmann::json& attached = state->_group._attached.get();
    if (attached.is_object()) {
        auto linguistics = attached.find("linguistics");
        if (linguistics != attached.end() && linguistics->is_object()) {
            auto srcAudio = linguistics->find("srcAudio");
            if (srcAudio != linguistics->end() && srcAudio->is_object()) {
                auto mode = srcAudio->find("inputMode");
                if (mode != srcAudio->end()) {
                    if (mode->is_boolean()) {
                        doc["mode"] = mode->get<bool>() ? 1 : 0;
                    } else if (mode->is_number_integer()) {
                        doc["mode"] = mode->get<int64_t>();
                    } else if (mode->is_number()) {
                        doc["mode"] = static_cast<int64_t>(std::trunc(mode->get<double>()));
                    }
                }
            }
        }
    }
    nlohmann::json list = nlohmann::json::array();
    auto target = [&list, &targets](const SessionGroup& to) {
        const GroupState* h = to._microphone._groupState;
        list.push_back({{"idx", to._microphone._index},
                        {"language", h->_group.languageCode},
                        {"voice", h->_group.synVoice},
                        {"wantAudio", h->_sessionGroup.wantAudio},
                        {"wantText", h->_sessionGroup.wantText}});
        targets.push_back(static_cast<uint16_t>(to._microphone._index));
    };
    targets.clear();
    if (session._type == 0) {
        for (const auto& other : session._entries) {
            if (other->_groupId != entry._groupId) {
                target(*other);
            }
        }
    } else if (session._type == 1) {
        target(entry);
    }
    doc["targets"] = std::move(list);
    return dumpCompact(doc);
}

// ---- Audio devices and the tick ------------------------------------------------------

int32_t QuendServer::MyAudioDeviceCallback(int16_t deviceId, int16_t instanceId, int operation, uintptr_t)
{
    QuendServer* self = instance();
    if (self == nullptr || !self->_running.load()) {
        LOGD(kTag, "not running @ %s:%d", "QuendServer", __LINE__);
        return 0;
    }
    if (operation == EngineSeam::kAudioDeviceOpCreateInstance) {
        return self->createDeviceInstance(deviceId);
    }
    self->post("MyAudioDeviceCallback",
               [self, deviceId, instanceId, operation] { self->handleDeviceControl(deviceId, instanceId, operation); });
    return 0;
}

int32_t QuendServer::createDeviceInstance(int16_t deviceId)
{
    // Answered here, under the device lock, never by waiting for _mainQ:
    // the engine asks from its main queue, which _mainQ may be waiting for
    // in a speaker read.
    std::lock_guard<std::mutex> hold(_devicesLock);
    auto found = _devicesById.find(deviceId);
    if (found == _devicesById.end()) {
        LOGE(kTag, "getGdi failed @ %s:%d", "QuendServer", __LINE__);
        return -1;
    }
    AppAudioDevice& device = *found->second;
    const int16_t instanceId = static_cast<int16_t>(_nextDeviceInstanceId.fetch_add(1) + 1);
    device._instanceId = instanceId;
    device._pending.freeStorage();
    if (device._readBuffer.capacity() < kSamplesPerTick) {
        device._readBuffer.reserve(kSamplesPerTick);
    }
    device._state = 0;
    device._active = false;
    _devicesByInstance[instanceId] = &device;
    return instanceId;
}

void QuendServer::handleDeviceControl(int16_t deviceId, int16_t instanceId, int operation)
{
    std::lock_guard<std::mutex> hold(_devicesLock);
    if (_devicesById.find(deviceId) == _devicesById.end()) {
        return;
    }
    auto found = _devicesByInstance.find(instanceId);
    if (found == _devicesByInstance.end()) {
        return;
    }
    AppAudioDevice& device = *found->second;
    auto clearPending = [this, &device] {
        device._pending.clear();
        device._session.clear();
        // What the clear dropped is counted on the side's next tick.
        _microphoneRoster.wake(device);
    };
    switch (operation) {
    case EngineSeam::kAudioDeviceOpDestroyInstance:
        device._instanceId = 0;
        _devicesByInstance.erase(found);
        // The engine drops the end of a burst whose group it deletes, so
        // the instance going may be all this side ever hears of the end:
        // it ends the burst as the engine's end would, a hold later, which
        // an end that does come merely renews.
        if (device.isSpeaker() && device._rxBurstOpen && device._rxEndDeadlineMs == 0) {
            holdRxEnd(device);
        }
        break;
    case EngineSeam::kAudioDeviceOpStart:
        if (device.isSpeaker()) {
            device._pending.clear();
        }
        device._state = 1;
        break;
    case EngineSeam::kAudioDeviceOpStop:
        // The engine stops the microphone when a transmission ends; the
        // speech still queued is for the next one and stays.  A speaker's
        // gathered samples belong to the stopped stream.
        device._state = 0;
        device._pending.clear();
        break;
    case EngineSeam::kAudioDeviceOpPause:
        device._state = 2;
        break;
    case EngineSeam::kAudioDeviceOpResume:
        device._state = 1;
        break;
    case EngineSeam::kAudioDeviceOpReset:
    case EngineSeam::kAudioDeviceOpRestart:
        clearPending();
        device._state = 1;
        break;
    default:
        break;
    }
}

void QuendServer::onHighResolutionTimerTick(uint32_t phase, uint64_t tick)
{
    QuendServer* self = instance();
    if (self == nullptr || !self->_running.load()) {
        return;
    }
    if (phase != 1 && phase != 3) {
        return;
    }
    // Every task that could give a side work is posted to _mainQ, and the
    // phase 3 that found every side asleep has run with nothing posted
    // since: this phase would find nothing to do either, and the queue,
    // left asleep, costs an idle daemon no wake-up per tick.
    if (self->pumpRests()) {
        (phase == 1 ? self->_lastReadTick : self->_lastPhase3Tick).store(tick, std::memory_order_relaxed);
        return;
    }
    // A pump that fell behind skips ticks rather than piling them up: the
    // late ones would only run back to back, long after their time.
    if (self->_queuedTickTasks.fetch_add(1) >= kMaxQueuedTickTasks) {
        self->_queuedTickTasks.fetch_sub(1);
        if (phase == 3) {
            self->_skippedTicks.fetch_add(1);
        }
        return;
    }
    // While a group only receives, phase 1 reads its speaker every tick but
    // phase 3 has work on hand-over ticks alone: the queue is woken once a
    // tick, not twice.
    if (phase == 3 && self->phase3HasNothingToDo(tick)) {
        self->_queuedTickTasks.fetch_sub(1);
        return;
    }
    const bool posted = self->postNumbered("onHighResolutionTimerTick", [self, phase, tick](uint64_t number) {
        return [self, phase, tick, number] {
            self->_queuedTickTasks.fetch_sub(1);
            if (phase == 1) {
                self->processTickPhase1(tick);
            } else {
                self->processTickPhase3(tick, number);
            }
        };
    });
    if (!posted) {
        self->_queuedTickTasks.fetch_sub(1);
        return;
    }
    self->_tickTasksPosted.fetch_add(1, std::memory_order_relaxed);
}

bool QuendServer::phase3HasNothingToDo(uint64_t tick) const
{
    // Until a phase 3 has run, which tick hands over is not known yet.
    const uint64_t lastPhase3Tick = _lastPhase3Tick.load(std::memory_order_relaxed);
    return lastPhase3Tick != 0 && _speakerRoster.awakeCount.load(std::memory_order_relaxed) != 0 &&
           _microphoneRoster.awakeCount.load(std::memory_order_relaxed) == 0 &&
           _skippedTicks.load(std::memory_order_relaxed) == _skippedTicksLogged.load(std::memory_order_relaxed) &&
           !isHandOverTick(tick, lastPhase3Tick);
}

void QuendServer::processTickPhase1(uint64_t tick)
{
    // Ticks skipped while the pump was behind had their 10 ms of speech too:
    // this read takes it, so a speaker side keeps pace with the engine's
    // clock instead of leaving it to grow in the jitter buffer.
    uint64_t ticks = 1;
    const uint64_t lastReadTick = _lastReadTick.load(std::memory_order_relaxed);
    if (lastReadTick != 0 && tick > lastReadTick) {
        ticks = std::min(tick - lastReadTick, kMaxCatchUpTicks);
    }
    _lastReadTick.store(tick, std::memory_order_relaxed);
    const auto wanted = static_cast<uint32_t>(ticks * kSamplesPerTick);
    _tickActions.clear();
    // Read for the first side awake: a tick with every side at rest (an
    // idle daemon's every tick) reads no clock.
    int64_t nowMs = 0;
    bool clockRead = false;
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        TickRoster& roster = _speakerRoster;
        for (size_t slot = 0; slot < roster.awake.size(); ++slot) {
            if (roster.awake[slot] == 0) {
                continue;
            }
            if (!clockRead) {
                nowMs = now();
                clockRead = true;
            }
            AppAudioDevice* device = roster.devices[slot];
            // The end goes to the back end, not the device: a side whose
            // instance the engine destroyed during the burst or its hold
            // still closes the burst on time, or the back end's burst and
            // its last speech would stay open until the engine made another
            // instance, if it ever did.
            if (device->_rxEndDeadlineMs != 0 && nowMs >= device->_rxEndDeadlineMs) {
                device->_rxEndDeadlineMs = 0;
                device->_active = false;
                device->_rxBurstOpen = false;
                TickAction& action = _tickActions.emplace_back();
                action.kind = TickAction::endOfBurst;
                action.device = device;
            }
            // Without an instance there is nothing to read: the side waits,
            // awake, for the engine to make one.
            if (device->_instanceId != 0 && device->_state == 1 && device->_active) {
                TickAction& action = _tickActions.emplace_back();
                action.kind = TickAction::read;
                action.device = device;
                action.deviceId = device->_deviceId;
                action.instanceId = device->_instanceId;
            }
            // Samples gathered and not yet handed over keep the side awake
            // until the hand-over takes them: the pump rests only when no
            // hand-over has anything to send or count.
            if (!device->_active && device->_rxEndDeadlineMs == 0 && device->_pending.length() == 0) {
                roster.rest(slot);
            }
        }
    }
    // The read waits for the engine's main queue: never under the lock.
    for (TickAction& action : _tickActions) {
        if (action.kind == TickAction::endOfBurst) {
            if (action.device->_sessionGroup->_proxy) {
                action.device->_sessionGroup->_proxy->sendEndOfBurstNotification();
            }
            continue;
        }
        const int n = _env.engine.corvelAudioDeviceReadBuffer(action.deviceId, action.instanceId,
                                                              _speakerRead.data(), wanted);
        const int16_t got = static_cast<int16_t>(n);
        if (n <= 0 || got <= 0) {
            continue;
        }
        const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(got), wanted);
        std::lock_guard<std::mutex> hold(_devicesLock);
        AppAudioDevice& device = *action.device;
        // The instance may have been destroyed or replaced during the read.
        if (device._instanceId == action.instanceId) {
            device._pending.append(_speakerRead.data(), count);
            // Speech still coming after the engine's end (a pump behind):
            // the burst stays open a hold past it, up to the limit.
            if (device._rxEndDeadlineMs != 0 &&
                std::any_of(_speakerRead.data(), _speakerRead.data() + count, [](int16_t v) { return v != 0; })) {
                device._rxEndDeadlineMs =
                    std::min(std::max(device._rxEndDeadlineMs, now() + kRxEndHoldMs), device._rxEndLimitMs);
            }
        }
    }
}

void QuendServer::processTickPhase3(uint64_t tick, uint64_t number)
{
    // Every 50th tick, or the first tick after it when the pump skipped it:
    // a burst whose hand-overs were all skipped would otherwise be gathered
    // whole and then discarded when its hold ends.
    const uint64_t lastPhase3Tick = _lastPhase3Tick.load(std::memory_order_relaxed);
    const bool handOver = isHandOverTick(tick, lastPhase3Tick);
    _lastPhase3Tick.store(tick, std::memory_order_relaxed);
    if (handOver) {
        for (auto& session : _sessions) {
            for (auto& entry : session->_entries) {
                AppAudioDevice& speaker = entry->_speaker;
                bool send = false;
                {
                    std::lock_guard<std::mutex> hold(_devicesLock);
                    const uint64_t n = speaker._pending.length();
                    if (n == 0) {
                        continue;
                    }
                    if (speaker._active) {
                        speaker._transferred += n;
                        // Swapped out so the client copies outside the lock.
                        _handOver.assign(speaker._pending.data(), n);
                        send = true;
                    } else {
                        speaker._discarded += n;
                    }
                    speaker._pending.clear();
                }
                if (send && entry->_proxy) {
                    entry->_proxy->sendPcm(reinterpret_cast<const uint8_t*>(_handOver.data()),
                                           static_cast<size_t>(_handOver.length()) * 2);
                }
            }
        }
    }

    _tickActions.clear();
    // As for the speakers: only a tick with a side awake or a skip to
    // report reads the clock.
    int64_t nowMs = 0;
    bool clockRead = false;
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        TickRoster& roster = _microphoneRoster;
        for (size_t slot = 0; slot < roster.awake.size(); ++slot) {
            if (roster.awake[slot] == 0) {
                continue;
            }
            if (!clockRead) {
                nowMs = now();
                clockRead = true;
            }
            AppAudioDevice& mic = *roster.devices[slot];
            TransmitSession::Context context;
            context.nowMs = nowMs;
            // A muted, stopped or absent device keeps its speech.
            context.writable = mic._active && mic._state == 1 && mic._instanceId != 0;
            takeSessionOutput(mic, mic._session.handle(TransmitSession::Event::tick, context));
            const bool reclaiming = mic._session.reclaiming(nowMs);
            if (reclaiming && mic._instanceId != 0) {
                TickAction& action = _tickActions.emplace_back();
                action.kind = TickAction::reclaim;
                action.device = &mic;
                action.deviceId = mic._deviceId;
                action.instanceId = mic._instanceId;
            }
            // An idle session's tick does nothing (no row of its table), and
            // it leaves idle only through an event that wakes it again.
            if (mic._session.state() == TransmitSession::State::idle && !reclaiming &&
                mic._session.counters().droppedSamples == mic._droppedSeen) {
                roster.rest(slot);
            }
        }
    }
    runMicrophoneActions();
    const uint64_t skipped = _skippedTicks.load();
    if (skipped != _skippedTicksLogged) {
        if (!clockRead) {
            nowMs = now();
        }
        uint64_t suppressed = 0;
        if (_skippedTickLog.failure(nowMs, suppressed)) {
            LOGW(kTag, "audio pump behind: %llu ticks skipped so far", static_cast<unsigned long long>(skipped));
            _skippedTicksLogged = skipped;
        }
    }
    // Last, after everything this phase did (its own wake-ups included):
    // the pump rests from here until the next post.
    std::lock_guard<std::mutex> hold(_devicesLock);
    if (_speakerRoster.awakeCount == 0 && _microphoneRoster.awakeCount == 0 && skipped == _skippedTicksLogged &&
        _skippedTicks.load() == skipped) {
        _pumpRestsAfter.store(number, std::memory_order_release);
    }
}

// ---- Translated speech and text -----------------------------------------------------

bool QuendServer::acceptsTarget(const LinguisticsProxyClient* client, uint16_t index, SessionGroup*& entry)
{
    entry = findSessionGroupByClient(client);
    if (entry == nullptr) {
        return false;
    }
    const auto& targets = entry->_targetIndices;
    if (std::find(targets.begin(), targets.end(), index) != targets.end()) {
        return true;
    }
    // A reply for any other index would put one pipeline's speech or text
    // into a group it does not serve, or onto a speaker side.
    entry->_rejectedReplies += 1;
    if (entry->_rejectedReplies == 1 || entry->_rejectedReplies % 1000 == 0) {
        LOGW(kTag, "pipeline of group '%s' answered for microphone %u, not one of its targets: dropped (%llu so far)",
             entry->_groupId.c_str(), static_cast<unsigned>(index),
             static_cast<unsigned long long>(entry->_rejectedReplies));
    }
    return false;
}

bool QuendServer::admitReply(const LinguisticsProxyClient* client, uint16_t index, size_t byteCount, bool pcm)
{
    const uint64_t before = _repliesInFlightBytes.fetch_add(byteCount);
    if (before + byteCount <= kMaxRepliesInFlightBytes) {
        return true;
    }
    _repliesInFlightBytes.fetch_sub(byteCount);
    const uint64_t dropped = _repliesDroppedBytes.fetch_add(byteCount) + byteCount;
    uint64_t suppressed = 0;
    bool log = false;
    {
        std::lock_guard<std::mutex> hold(_replyDropLock);
        if (pcm && byteCount % 2 == 1) {
            const auto key = std::make_pair(client, index);
            auto owed = std::find(_oddRefusedReplies.begin(), _oddRefusedReplies.end(), key);
            if (owed == _oddRefusedReplies.end()) {
                _oddRefusedReplies.push_back(key);
            } else {
                // Two odd refusals make an even count: nothing owed.
                _oddRefusedReplies.erase(owed);
            }
        }
        log = _replyDropLog.failure(now(), suppressed);
    }
    if (log) {
        LOGW(kTag, "replies from the back end wait beyond their bound for the main queue: dropped, %llu bytes so far",
             static_cast<unsigned long long>(dropped));
    }
    return false;
}

bool QuendServer::admitReceivedText(uint64_t charge)
{
    const uint64_t before = _receivedTextsInFlightBytes.fetch_add(charge);
    if (before + charge <= kMaxReceivedTextsInFlightBytes) {
        return true;
    }
    _receivedTextsInFlightBytes.fetch_sub(charge);
    const uint64_t dropped = _receivedTextsDropped.fetch_add(1) + 1;
    uint64_t suppressed = 0;
    bool log = false;
    {
        std::lock_guard<std::mutex> hold(_receivedTextDropLock);
        log = _receivedTextDropLog.failure(now(), suppressed);
    }
    if (log) {
        LOGW(kTag, "text blobs from the groups wait beyond their bound for the main queue: dropped, %llu so far",
             static_cast<unsigned long long>(dropped));
    }
    return false;
}

bool QuendServer::takeOwedByte(const LinguisticsProxyClient* client, uint16_t index)
{
    std::lock_guard<std::mutex> hold(_replyDropLock);
    if (_oddRefusedReplies.empty()) {
        return false;
    }
    auto owed = std::find(_oddRefusedReplies.begin(), _oddRefusedReplies.end(), std::make_pair(client, index));
    if (owed == _oddRefusedReplies.end()) {
        return false;
    }
    _oddRefusedReplies.erase(owed);
    return true;
}

void QuendServer::myPcmConsumer(LinguisticsProxyClient* client, const char* targetLanguageId, uint16_t targetIndex,
                                const uint8_t* pcm, size_t byteCount, uint64_t)
{
    QuendServer* self = instance();
    if (self == nullptr || byteCount == 0 || pcm == nullptr) {
        return;
    }
    if (!self->admitReply(client, targetIndex, byteCount, true)) {
        return;
    }
    // What a held _mainQ has not taken yet stays within the budget: it is
    // given back when the task is done with it, or dropped unrun.
    InFlightBudget budget(self->_repliesInFlightBytes, byteCount);
    if (self->takeOwedByte(client, targetIndex)) {
        // The byte that pairs with the odd one refused before goes with it.
        self->_repliesDroppedBytes.fetch_add(1);
        pcm += 1;
        byteCount -= 1;
        if (byteCount == 0) {
            return;
        }
    }
    PcmBytesWrapper* wrapper = self->_pcmBytesWrapperPool.get();
    if (wrapper == nullptr) {
        return;
    }
    wrapper->reset();
    wrapper->_targetLanguageId = targetLanguageId != nullptr ? targetLanguageId : "";
    wrapper->_idx = targetIndex;
    wrapper->_bytes.append(pcm, byteCount);
    LOGD(kTag, "[lpc=%p] myPcmConsumer pw->_targetLanguageId='%s', bytes=%zu", static_cast<void*>(client),
         wrapper->_targetLanguageId.c_str(), byteCount);
    // A task dropped unrun (the queue stopped) still gives the wrapper back.
    self->post("myPcmConsumer", [self, lease = WrapperLease(wrapper), client, budget = std::move(budget)]() mutable {
        self->handleTranslatedPcm(lease.get(), client);
        budget.giveBack();
    });
}

void QuendServer::handleTranslatedPcm(PcmBytesWrapper* wrapper, const LinguisticsProxyClient* client)
{
    SessionGroup* source = nullptr;
    if (!acceptsTarget(client, wrapper->_idx, source)) {
        return;
    }
    AppAudioDevice* mic = nullptr;
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        auto found = _devicesByIndex.find(static_cast<int16_t>(wrapper->_idx));
        if (found != _devicesByIndex.end()) {
            mic = found->second;
        }
    }
    if (mic == nullptr) {
        LOGD(kTag, "cannot find microphone device %d", static_cast<int>(wrapper->_idx));
        return;
    }
    _tickActions.clear();
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        OddByteCarry* carry = nullptr;
        for (OddByteCarry& candidate : mic->_carries) {
            if (candidate.source == client) {
                carry = &candidate;
                break;
            }
        }
        if (carry == nullptr) {
            carry = &mic->_carries.emplace_back();
            carry->source = client;
        }
        const uint8_t* bytes = wrapper->_bytes.data();
        size_t count = wrapper->_bytes.length();
        _chunkSamples.clear();
        if (carry->hasOddByte && count > 0) {
            carry->hasOddByte = false;
            _chunkSamples.push_back(
                static_cast<int16_t>(static_cast<uint16_t>(carry->oddByte) | static_cast<uint16_t>(bytes[0]) << 8));
            bytes += 1;
            count -= 1;
        }
        if (count % 2 == 1) {
            carry->oddByte = bytes[count - 1];
            carry->hasOddByte = true;
        }
        for (size_t i = 0; i + 1 < count; i += 2) {
            _chunkSamples.push_back(
                static_cast<int16_t>(static_cast<uint16_t>(bytes[i]) | static_cast<uint16_t>(bytes[i + 1]) << 8));
        }
        TransmitSession::Context context;
        context.nowMs = now();
        takeSessionOutput(*mic, mic->_session.queue(client, _chunkSamples.data(), _chunkSamples.size(), context));
    }
    runMicrophoneActions();
}

bool QuendServer::buildTextBlobPayload(const std::string& text, std::string& payload)
{
    nlohmann::json doc;
    if (!ConfigurationObjects::parseStrictJson(text, doc) || !(doc.is_object() || doc.is_null())) {
        return false;
    }
    // Writing the payload recurses once per level: the back end's one text
    // frame of nested brackets must not take the daemon's stack with it.
    if (!ConfigurationObjects::nestingWithin(doc, ConfigurationObjects::kMaxFreeValueDepth)) {
        return false;
    }
    doc["originator"] = {{"alias", ""}, {"nodeId", ""}, {"txId", 0}};
    payload = dumpCompact(doc);
    return payload != "{}" || doc.empty();
}

void QuendServer::myJsonConsumer(LinguisticsProxyClient* client, const char*, uint16_t targetIndex, const char* json,
                                 uint64_t)
{
    // The text is users' speech: kept out of the log unless debugging.
    LOGD(kTag, "myJsonConsumer:: received '%s'", json != nullptr ? json : "");
    QuendServer* self = instance();
    if (self == nullptr || json == nullptr || *json == 0) {
        return;
    }
    const size_t length = std::strlen(json);
    if (!self->admitReply(client, targetIndex, length, false)) {
        return;
    }
    InFlightBudget budget(self->_repliesInFlightBytes, length);
    self->post("myJsonConsumer",
               [self, targetIndex, text = std::string(json), client, budget = std::move(budget)]() mutable {
                   self->handleTranslatedText(targetIndex, text, client);
                   budget.giveBack();
               });
}

void QuendServer::handleTranslatedText(uint16_t index, const std::string& text, const LinguisticsProxyClient* client)
{
    SessionGroup* source = nullptr;
    if (!acceptsTarget(client, index, source)) {
        return;
    }
    AppAudioDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> hold(_devicesLock);
        auto found = _devicesByIndex.find(static_cast<int16_t>(index));
        if (found != _devicesByIndex.end()) {
            device = found->second;
        }
    }
    if (device == nullptr) {
        LOGD(kTag, "cannot find microphone device %d", static_cast<int>(index));
        return;
    }
    std::string payload;
    if (!buildTextBlobPayload(text, payload)) {
        LOGE(kTag, "exception while building blob message - possible error in back-end processor proxy!");
        return;
    }
    GroupState& group = *device->_groupState;
    ConfigurationObjects::BlobInfo info;
    info.size = 0;
    info.payloadType = 2;
    info.rtpHeader.pt = group._group.blobRtpPayloadType;
    info.rtpHeader.marker = false;
    info.rtpHeader.seq = 0;
    info.rtpHeader.ssrc = 0;
    info.rtpHeader.ts = 0;
    std::string infoText = compactText(info);
    if (group._joined) {
        sendTextBlob(group, payload, infoText);
        return;
    }
    waitForJoin(group, std::move(payload), std::move(infoText));
}

void QuendServer::sendTextBlob(const GroupState& group, const std::string& payload, const std::string& info)
{
    _env.engine.corvelSendGroupBlob(group._group.id.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                                    payload.size(), info.c_str());
}

void QuendServer::waitForJoin(GroupState& group, std::string payload, std::string info)
{
    LOGD(kTag, "translated text for group '%s' waits for the join", group._group.id.c_str());
    group._waitingTextBytes += payload.size() + info.size();
    group._waitingTexts.push_back(WaitingText{std::move(payload), std::move(info)});
    uint64_t dropped = 0;
    while (!group._waitingTexts.empty() && (group._waitingTexts.size() > kMaxWaitingTexts ||
                                            group._waitingTextBytes > kMaxWaitingTextBytes)) {
        const WaitingText& oldest = group._waitingTexts.front();
        group._waitingTextBytes -= oldest.payload.size() + oldest.info.size();
        group._waitingTexts.pop_front();
        dropped += 1;
    }
    if (dropped == 0) {
        return;
    }
    group._droppedTexts += dropped;
    uint64_t suppressed = 0;
    if (group._textDropLog.failure(now(), suppressed)) {
        LOGW(kTag,
             "translated text for group '%s' waits for the join beyond its bound: oldest dropped "
             "(%llu texts so far; %llu drops not logged)",
             group._group.id.c_str(), static_cast<unsigned long long>(group._droppedTexts),
             static_cast<unsigned long long>(suppressed));
    }
}

void QuendServer::sendWaitingTexts(GroupState& group)
{
    // In the order the back end gave them, before anything sent after the
    // join: this runs on _mainQ ahead of every later text's task.
    for (const WaitingText& text : group._waitingTexts) {
        sendTextBlob(group, text.payload, text.info);
    }
    group._waitingTexts.clear();
    group._waitingTextBytes = 0;
}

void QuendServer::dropWaitingTexts(GroupState& group)
{
    if (group._waitingTexts.empty()) {
        return;
    }
    // A group made anew under the same id is another conversation: what was
    // said for the old one is not sent into it.
    LOGI(kTag, "group '%s' deleted: %zu translated texts waiting for its join dropped", group._group.id.c_str(),
         group._waitingTexts.size());
    group._droppedTexts += group._waitingTexts.size();
    group._waitingTexts.clear();
    group._waitingTextBytes = 0;
}

void QuendServer::onGroupBlobReceived(const char* id, const char* infoJson, const uint8_t* payload,
                                      uint64_t payloadSize, const char*)
{
    QuendServer* self = instance();
    if (self == nullptr || id == nullptr) {
        return;
    }
    nlohmann::json doc;
    if (infoJson == nullptr || *infoJson == 0 || !ConfigurationObjects::parseStrictJson(infoJson, doc)) {
        LOGE(kTag, "onGroupBlobReceived ERROR: Cannot parse blob info JSON");
        return;
    }
    ConfigurationObjects::BlobInfo info;
    from_json(doc, info);
    const char* label = nullptr;
    if (info.payloadType == 1) {
        label = "onGroupBlobReceived [APP TEXT UTF8]: ";
    } else if (info.payloadType == 5) {
        label = "onGroupBlobReceived [MIME]: ";
    } else {
        LOGD(kTag, "onGroupBlobReceived: no text to process");
        return;
    }
    std::fprintf(self->_env.out, "%s%s, blobSize=%llu, blobJson=%s\n\tsrc=%s\n\ttgt=%s\n", label, id,
                 static_cast<unsigned long long>(payloadSize), infoJson, info.source.c_str(), info.target.c_str());
    std::fflush(self->_env.out);
    // The text ends at its first NUL: the back end takes NUL-terminated text.
    std::string text;
    if (payload != nullptr && payloadSize > 0) {
        const auto* begin = reinterpret_cast<const char*>(payload);
        text.assign(begin, strnlen(begin, static_cast<size_t>(payloadSize)));
    }
    if (text.empty()) {
        LOGD(kTag, "onGroupBlobReceived: no text to process");
        return;
    }
    std::string groupId(id);
    const uint64_t charge = text.size() + groupId.size() + kReceivedTextTaskBytes;
    if (!self->admitReceivedText(charge)) {
        return;
    }
    InFlightBudget budget(self->_receivedTextsInFlightBytes, charge);
    self->post("onGroupBlobReceived", [self, groupId = std::move(groupId), text = std::move(text),
                                       budget = std::move(budget)]() mutable {
        self->handleReceivedText(groupId, text);
        budget.giveBack();
    });
}

void QuendServer::handleReceivedText(const std::string& groupId, const std::string& text)
{
    LOGD(kTag, "onGroupBlobReceived: '%s' - [%s]", groupId.c_str(), text.c_str());
    SessionGroup* entry = findSessionGroup(groupId);
    if (entry != nullptr && entry->_proxy) {
        entry->_proxy->sendText(text.c_str());
    }
}
