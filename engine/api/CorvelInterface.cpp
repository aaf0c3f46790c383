// The engine interface: library state, run states, life cycle and logging
// controls.  The notification sinks are in NotificationSinks.cpp.

#include "engine/api/CorvelEngine.h"
#include "engine/api/ApiCallPacer.hpp"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/NotificationSinks.hpp"

#include "engine/Engine.hpp"
#include "engine/LogConfigArgs.hpp"
#include "engine/media/G711.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"
#include "runtime/utils/Text.hpp"

#include "crypto/CertStore.hpp"
#include "crypto/CryptoSetup.hpp"
#include "secure/DeviceIdentity.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/EnginePolicy.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

namespace CorvelInterface
{

std::atomic<bool> gInitialized{false};
std::atomic<bool> gQuiet{false};
std::atomic<bool> gGlobalSetupComplete{false};
std::atomic<bool> gNotificationsEnabled{false};
std::atomic<bool> gLogAllTraffic{false};
std::atomic<GlobalVars*> gState{nullptr};
std::atomic<TaskExecutor*> gApiCallQ{nullptr};
std::atomic<TaskExecutor*> gApiNotificationQ{nullptr};
std::atomic<Engine*> gEngine{nullptr};
constinit CallGate gInterfaceGate;
constinit thread_local int tInterfaceCallDepth = 0;

namespace
{

// Set by a corvelShutdown that gave up on the stop and left the gate closed:
// the next one finishes the shutdown behind it.
std::atomic<bool> gShutdownUnfinished{false};
constexpr const char* kSyslogIdentity = "com.corvel.engine";
constexpr const char* kBuildType = "[RELEASE]";
constexpr const char* kPlatform = "linux_x64";
constexpr const char* kBuildHost = "local";
constexpr const char* kCertStorePrefix = "@certstore://";
// The daemon's own hung-stop monitor kills the process after 9999 ms; the
// exit-time stop gives up a little earlier so it can still say why.
constexpr int64_t kStopWaitLimitMs = 9999;
// Lines held for a host hook while no notification queue exists (between
// corvelSetLogHook and corvelInitialize, after corvelShutdown).  A process
// that runs long without the queue keeps only the first ones.
constexpr size_t kMaxBufferedLogLines = 4096;

ConsoleLogger* gLogger = nullptr;
std::atomic<CorvelLogHook_t> gHostHook{nullptr};

struct BufferedLine
{
    int level;
    std::string tag;
    std::string line;
};
std::mutex gBufferLock;
std::deque<BufferedLine> gBufferedLines;
uint64_t gBufferedDropped = 0;

bool resolveCertificate(const char* identifier, std::string& out)
{
    GlobalVars* state = gState.load(std::memory_order_acquire);
    return state != nullptr && state->certStore != nullptr && state->certStore->getCertificatePem(identifier, out);
}

bool resolvePrivateKey(const char* identifier, std::string& out)
{
    GlobalVars* state = gState.load(std::memory_order_acquire);
    return state != nullptr && state->certStore != nullptr && state->certStore->getPrivateKeyPem(identifier, out);
}

bool libraryInitialized()
{
    return gInitialized.load(std::memory_order_acquire) && gApiCallQ.load(std::memory_order_acquire) != nullptr &&
           gApiNotificationQ.load(std::memory_order_acquire) != nullptr;
}

TaskExecutor::Function hookLineTask(int level, std::string tag, std::string line)
{
    return [level, tag = std::move(tag), line = std::move(line)] {
        if (CorvelLogHook_t hook = gHostHook.load(std::memory_order_acquire); hook != nullptr) {
            hook(level, tag.c_str(), line.c_str());
        }
    };
}

void queueHookLine(int level, std::string tag, std::string line)
{
    submitNotification("internalLoggingHook", hookLineTask(level, std::move(tag), std::move(line)), true);
}

// The logger's hook while a host hook is set: the line goes to the host on
// the notification thread, or waits for the queue.  Any thread logs, at any
// moment of a shutdown: the queue is used only inside the notification gate.
void internalLoggingHook(ILogger::Level level, const char* tag, const char* line)
{
    std::string tagText = tag != nullptr ? tag : "";
    std::string lineText = line != nullptr ? line : "";
    if (gNotificationGate.enter()) {
        const bool queueExists = gApiNotificationQ.load(std::memory_order_acquire) != nullptr;
        if (queueExists) {
            submitNotificationInsideGate("internalLoggingHook",
                                         hookLineTask(static_cast<int>(level), std::move(tagText), std::move(lineText)),
                                         true, false);
        }
        gNotificationGate.leave();
        if (queueExists) {
            return;
        }
    }
    std::lock_guard<std::mutex> hold(gBufferLock);
    if (gBufferedLines.size() >= kMaxBufferedLogLines) {
        ++gBufferedDropped;
        return;
    }
    gBufferedLines.push_back(BufferedLine{static_cast<int>(level), std::move(tagText), std::move(lineText)});
}

void readEnvironmentSwitches(GlobalVars& state)
{
    // The logger's constructor took a good level already; this reports a
    // bad one, which leaves the level as it was rather than silencing the
    // process over a typo.
    gLogger->applyLevelEnvironment(kTag);

    char value[2048] = {};
    if (Utils::getEnv("CORVEL_LOG_SYSLOG", value, sizeof(value))) {
        gLogger->setSyslogEnabled(value[0] == 'Y' || value[0] == 'y');
    }
    std::string classes = Utils::getEnvString("CORVEL_LOG_ARGS_CLASSES", "");
    if (!classes.empty()) {
        std::transform(classes.begin(), classes.end(), classes.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        state.logArgsClassFilter = classes;
        LogConfigArgs::setClassFilter(classes);
    }
    bool track = Utils::getEnvBool("CORVEL_TRACK_TE_OPERATIONS", false);
    TaskExecutor::_trackOperations.store(track, std::memory_order_release);
    if (track) {
        LOGW(kTag, "TaskExecutor tracking operations is enabled - performance may be degraded");
    }
    gLogAllTraffic.store(Utils::getEnvBool("CORVEL_LOG_ALL_TRAFFIC", false), std::memory_order_release);
    // Groups ask the engine, which cannot see the interface's state.
    Engine::setLogAllTraffic(gLogAllTraffic.load(std::memory_order_acquire));
}

void logNic(bool fatal, const Utils::NetworkInterfaceInfo& nic, const char* prefix)
{
    std::string addresses;
    for (const std::string& address : nic.addresses) {
        if (!addresses.empty()) {
            addresses += ", ";
        }
        addresses += address;
    }
    if (fatal) {
        LOGF(kTag,
             "%sname='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
             "supportsMulticast=%d",
             prefix, nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
             addresses.c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
    } else {
        LOGI(kTag,
             "%sname='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
             "supportsMulticast=%d",
             prefix, nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
             addresses.c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
    }
}

// The network interface the engine uses by default; false after listing
// the host's interfaces when none fits.
bool chooseDefaultNic(ConfigurationObjects::EnginePolicy& policy)
{
    if (!policy.networking.defaultNic.empty()) {
        return true;
    }
    Utils::NetworkInterfaceInfo nic;
    if (!Utils::findFirstActiveNic(nic, AF_INET, policy.networking.requireMulticast)) {
        LOGF(kTag, "no viable nics found - following nics are present:");
        for (const Utils::NetworkInterfaceInfo& present : Utils::getNetworkInterfaces()) {
            logNic(true, present, "");
        }
        return false;
    }
    logNic(false, nic, "nic: ");
    policy.networking.defaultNic = nic.name;
    return true;
}

std::string identityJson(const ConfigurationObjects::Identity& identity)
{
    try {
        nlohmann::json out = {{"nodeId", identity.nodeId},
                              {"userId", identity.userId},
                              {"displayName", identity.displayName},
                              {"avatar", identity.avatar}};
        return ConfigurationObjects::serializeJson(out, -1);
    } catch (...) {
        return "{}";
    }
}

// Runs fn on queue ahead of every task waiting there and returns once it
// has run, or was destroyed unrun with the queue.
void runAtFrontAndWait(TaskExecutor& queue, const char* name, void (*fn)())
{
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    // A task destroyed unrun breaks its promise, which ends the wait as well.
    if (!queue.submit(name, [fn, ran = std::move(ran)]() mutable {
            fn();
            ran.set_value();
        }, TaskExecutor::kToFront)) {
        return;
    }
    done.wait();
}

void stopAndDelete(std::atomic<TaskExecutor*>& slot)
{
    TaskExecutor* executor = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (executor != nullptr) {
        executor->stop();
        delete executor;
    }
}

// Runs at process exit (registered by the load-time hook).
void releaseAtExit()
{
    internalReleaseGlobals();
}

// The load-time hook: the library is usable before the host's main runs.
struct LoadTimeHook
{
    LoadTimeHook()
    {
        if (!internalInitializeGlobals()) {
            PlatformAbort();
        }
        std::atexit(releaseAtExit);
    }
};
const LoadTimeHook gLoadTimeHook;

} // namespace

// ---- State ---------------------------------------------------------------------------

GlobalVars::GlobalVars() : certStore(std::make_unique<CertStore>()) {}

GlobalVars::~GlobalVars()
{
    releaseHostTimerRegistration(hostTimerRegistration.exchange(nullptr, std::memory_order_acq_rel));
}

const char* runStateName(int32_t state)
{
    switch (state) {
    case rsStopped:
        return "rsStopped";
    case rsStarting:
        return "rsStarting";
    case rsStarted:
        return "rsStarted";
    case rsStopping:
        return "rsStopping";
    default:
        return "***UNKNOWN***";
    }
}

void setRunState(int32_t state)
{
    GlobalVars* vars = gState.load(std::memory_order_acquire);
    if (vars == nullptr) {
        return;
    }
    int32_t old = vars->runState.exchange(state, std::memory_order_acq_rel);
    if (old != state && !gQuiet.load(std::memory_order_acquire)) {
        LOGI(kTag, "run state transitioning from %s to %s", runStateName(old), runStateName(state));
    }
}

int32_t getRunState()
{
    GlobalVars* vars = gState.load(std::memory_order_acquire);
    return vars != nullptr ? vars->runState.load(std::memory_order_acquire) : static_cast<int32_t>(rsStopped);
}

int checkInitialized(const char* function)
{
    if (!libraryInitialized()) {
        if (!gQuiet.load(std::memory_order_acquire)) {
            LOGW(kTag, "not initialized in %s", function);
        }
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    return CORVEL_RESULT_OK;
}

int checkStarted(const char* function)
{
    if (int code = checkInitialized(function); code != CORVEL_RESULT_OK) {
        return code;
    }
    if (getRunState() != rsStarted) {
        if (!gQuiet.load(std::memory_order_acquire)) {
            LOGW(kTag, "not started in %s", function);
        }
        return CORVEL_RESULT_NOT_STARTED;
    }
    return CORVEL_RESULT_OK;
}

namespace
{

int refusedWhileShuttingDown(const char* function)
{
    if (!gQuiet.load(std::memory_order_acquire)) {
        LOGW(kTag, "not initialized in %s", function);
    }
    return CORVEL_RESULT_NOT_INITIALIZED;
}

} // namespace

int InterfaceCall::checkInitialized(const char* function) const
{
    return _inside ? CorvelInterface::checkInitialized(function) : refusedWhileShuttingDown(function);
}

int InterfaceCall::checkStarted(const char* function) const
{
    return _inside ? CorvelInterface::checkStarted(function) : refusedWhileShuttingDown(function);
}

bool internalInitializeGlobals()
{
    if (gInitialized.exchange(true, std::memory_order_acq_rel)) {
        return true;
    }
    gQuiet.store(false, std::memory_order_release);

    auto* state = new GlobalVars();
    gLogAllTraffic.store(false, std::memory_order_release);
    Engine::setLogAllTraffic(false);
    gState.store(state, std::memory_order_release);

    if (!PlatformInitialize()) {
        gState.store(nullptr, std::memory_order_release);
        delete state;
        return false;
    }

    gLogger = new ConsoleLogger(kSyslogIdentity);
    setProcessLogger(gLogger);
    gLogger->enable();
    gLogger->setSyslogEnabled(true);

    readEnvironmentSwitches(*state);

    Crypto::initialize(&resolveCertificate, &resolvePrivateKey);

    Crypto::setRootCaPaths(nullptr);
    std::string locations = Utils::getEnvString("CORVEL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "");
    if (!locations.empty()) {
        std::vector<std::string> paths = Utils::split(locations, ";", false);
        Crypto::setRootCaPaths(&paths);
    }

    gGlobalSetupComplete.store(true, std::memory_order_release);
    gNotificationsEnabled.store(true, std::memory_order_release);

    G711::fillLinearToAlawTable();
    G711::fillLinearToUlawTable();
    G711::fillAlawToLinearTable();
    G711::fillUlawToLinearTable();
    return true;
}

void internalReleaseGlobals()
{
    if (!gInitialized.load(std::memory_order_acquire)) {
        return;
    }
    gQuiet.store(true, std::memory_order_release);

    // Bounded: a stop that hangs must not hang the exit with it.  When it
    // does not finish, the engine is left to the process's end rather than
    // shut down under a stop still running.
    // A host that shut the engine down leaves nothing to stop (and no line
    // to log after its own last one).
    if (libraryInitialized() && internalCorvelStop(true, kStopWaitLimitMs) != CORVEL_RESULT_GENERAL_FAILURE) {
        corvelShutdown();
    }

    gInitialized.store(false, std::memory_order_release);

    if (GlobalVars* state = gState.load(std::memory_order_acquire); state != nullptr && state->certStore) {
        state->certStore->clear();
    }
    Crypto::deinitialize();
    if (gLogger != nullptr) {
        setProcessLogger(nullptr);
        delete gLogger;
        gLogger = nullptr;
    }
    PlatformDeinitialize();
    discardBufferedLogLines();
    delete gState.exchange(nullptr, std::memory_order_acq_rel);
}

std::string& resultText()
{
    thread_local std::string text;
    return text;
}

Engine* flagEngineDatabaseForMaintenance()
{
    Engine* engine = gEngine.load(std::memory_order_acquire);
    if (engine != nullptr) {
        engine->flagDatabaseForMaintenance();
    }
    return engine;
}

void deliverBufferedLogLines()
{
    std::deque<BufferedLine> lines;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> hold(gBufferLock);
        lines.swap(gBufferedLines);
        dropped = gBufferedDropped;
        gBufferedDropped = 0;
    }
    for (BufferedLine& line : lines) {
        queueHookLine(line.level, std::move(line.tag), std::move(line.line));
    }
    if (dropped > 0) {
        LOGW(kTag, "%lu log lines for the log hook were dropped while the engine was not initialized",
             static_cast<unsigned long>(dropped));
    }
}

void discardBufferedLogLines()
{
    std::lock_guard<std::mutex> hold(gBufferLock);
    gBufferedLines.clear();
    gBufferedDropped = 0;
}

// ---- Stop ------------------------------------------------------------------------

void internalOnEngineStopped()
{
    LOGD("MyEngineNotifications", "onEngineStopped");
    engineSink().onEngineStopped("");
    if (getRunState() != rsStopped) {
        setRunState(rsStopped);
    }
}

namespace
{

// Waits for rsStopped: true once there, false after waitLimitMs.
bool waitForStopped(int64_t waitLimitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    while (getRunState() != rsStopped) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOGE(kTag, "engine did not stop within %ld ms", static_cast<long>(waitLimitMs));
            return false;
        }
        LOGD(kTag, "_internal_corvelStop waiting for stopped state");
        // sleep_for resumes after a signal for the time that is left.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

int internalCorvelStop(bool wait, int64_t waitLimitMs)
{
    LOGD(kTag, "_internal_corvelStop");
    if (!libraryInitialized()) {
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    int32_t state = getRunState();
    if (state == rsStopped) {
        return CORVEL_RESULT_NOT_STARTED;
    }
    if (state == rsStopping) {
        // A stop asked for earlier (corvelStop, or a shutdown that gave up)
        // is still under way: a waiting caller waits for it within the same
        // limit, or its shutdown would queue behind a stop that may never end.
        if (wait && !waitForStopped(waitLimitMs)) {
            return CORVEL_RESULT_GENERAL_FAILURE;
        }
        return CORVEL_RESULT_NOT_STARTED;
    }
    setRunState(rsStopping);

    // A running engine's stop goes ahead of the calls still queued: they were
    // accepted for the engine the stop takes down, so none of them may hold
    // it up (a busy host queues them faster than a loaded machine runs them,
    // and each may wait on engineMainQ).  Run after the stop, they find its
    // queues closed and cost next to nothing.  A start still under way keeps
    // its place: the stop runs after it, as the host asked them in turn.
    const int flags = state == rsStarted ? TaskExecutor::kToFront : 0;
    TaskExecutor* apiCallQ = gApiCallQ.load(std::memory_order_acquire);
    bool queued = apiCallQ->submit("_internal_corvelStop", [] {
        if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
            engine->deleteAllGroups();
            engine->stop();
        }
        if (getRunState() != rsStopped) {
            setRunState(rsStopped);
        }
    }, flags);
    if (!queued) {
        // Nothing will stop the engine: the state says so, and the caller
        // learns that its stop was refused rather than queued.
        if (getRunState() != rsStopped) {
            setRunState(rsStopped);
        }
        LOGE(kTag, "stop task refused by the call queue");
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    if (wait && !waitForStopped(waitLimitMs)) {
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    return CORVEL_RESULT_OK;
}

} // namespace CorvelInterface

using namespace CorvelInterface;

// ---- Life cycle ----------------------------------------------------------------------------

extern "C" int corvelInitialize(const char* enginePolicyJson, const char* userIdentityJson,
                                const char* initializationText)
{
    internalInitializeGlobals();
    // A shutdown under way still holds the executors: the library is
    // initialised until it has finished.
    const InterfaceCall entry;
    if (!entry.inside()) {
        LOGE(kTag, "already initialized");
        return CORVEL_RESULT_ALREADY_INITIALIZED;
    }
    if (gLogger != nullptr) {
        gLogger->enable();
    }
    LOGD(kTag, "corvelInitialize");

    int osMajor = 0;
    int osMinor = 0;
    int osPatch = 0;
    Utils::getOsVersion(&osMajor, &osMinor, &osPatch);

    if (!Crypto::isInitialized()) {
        LOGE(kTag, "crypto module initialization failed");
        return CORVEL_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
    }

    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof(cwd) - 1) == nullptr) {
        std::strcpy(cwd, "./");
    }

    if (gApiCallQ.load(std::memory_order_acquire) != nullptr ||
        gApiNotificationQ.load(std::memory_order_acquire) != nullptr) {
        LOGE(kTag, "already initialized");
        return CORVEL_RESULT_ALREADY_INITIALIZED;
    }

    LOGI(kTag,
         "Corvel Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, pid=%d, "
         "cwd='%s', crypto='%s'",
         Engine::kVersion, kBuildType, kPlatform, osMajor, osMinor, osPatch, __DATE__, __TIME__, kBuildHost,
         Utils::cpuCount(), static_cast<int>(Utils::maxOpenFiles()), Utils::getPid(), cwd,
         Crypto::getOpenSslVersion().c_str());

    const std::string policyText = enginePolicyJson != nullptr ? enginePolicyJson : "";
    const std::string identityText = userIdentityJson != nullptr ? userIdentityJson : "";
    const std::string initText = initializationText != nullptr ? initializationText : "";

    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
    if (!policyText.empty()) {
        nlohmann::json parsed = nlohmann::json::parse(policyText, nullptr, false);
        if (parsed.is_discarded()) {
            // The text is not logged: a policy carries private keys.
            LOGE(kTag, "cannot deserialize engine policy '%s'", "(not JSON)");
            return CORVEL_RESULT_INVALID_PARAMETERS;
        }
        ConfigurationObjects::from_json(parsed, policy);
    }
    if (!identityText.empty()) {
        nlohmann::json parsed = nlohmann::json::parse(identityText, nullptr, false);
        if (parsed.is_discarded()) {
            LOGE(kTag, "cannot deserialize user identity '%s'", identityText.c_str());
            return CORVEL_RESULT_INVALID_PARAMETERS;
        }
        if (parsed.is_object()) {
            for (auto [key, field] : {std::pair{"nodeId", &identity.nodeId}, std::pair{"userId", &identity.userId},
                                      std::pair{"displayName", &identity.displayName},
                                      std::pair{"avatar", &identity.avatar}}) {
                auto found = parsed.find(key);
                if (found != parsed.end() && found->is_string()) {
                    *field = found->get<std::string>();
                }
            }
        }
    }

    if (!chooseDefaultNic(policy)) {
        return CORVEL_RESULT_GENERAL_FAILURE;
    }

    initDeviceId();

    // Both queues run before either is published: a library without its
    // call queue could run nothing, and one without its notification queue
    // would lose every event, so a queue the system gives no thread fails
    // the initialisation and leaves nothing behind for the next one to trip
    // over (the started queue goes with its owner).
    auto apiCallQ = std::make_unique<TaskExecutor>("apiCallQ");
    auto apiNotificationQ = std::make_unique<TaskExecutor>("apiNotificationQ");
    apiNotificationQ->setMaxQueueDepth(notificationQueueDepth());
    if (!apiCallQ->start(0) || !apiNotificationQ->start(0)) {
        LOGE(kTag, "no thread for the interface's queues; not initialized");
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    gApiCallQ.store(apiCallQ.release(), std::memory_order_release);
    apiCallPacer().setExecutor(gApiCallQ.load());
    apiCallPacer().configure(policy.internals.apiCallPacing);
    // Pairs opened for an earlier engine's host are no debt of this one.
    forgetOpenPairs();
    gApiNotificationQ.store(apiNotificationQ.release(), std::memory_order_release);

    deliverBufferedLogLines();

    std::string enginePolicyText = ConfigurationObjects::serializeEnginePolicy(policy);
    std::string engineIdentityText = identityJson(identity);

    auto result = std::make_shared<std::atomic<int>>(CORVEL_RESULT_GENERAL_FAILURE);
    gApiCallQ.load()->submitAndWait("corvelInitialize", [result, enginePolicyText, engineIdentityText, initText] {
        try {
            auto engine = std::make_unique<Engine>();
            gEngine.store(engine.get(), std::memory_order_release);
            Engine* raw = engine.release();
            raw->performInitialization();
            raw->setCertStore(gState.load()->certStore.get());
            raw->setStoppedHandler(&internalOnEngineStopped);
            raw->setEngineNotificationSubscriber(&engineSink());
            raw->setGroupNotificationSubscriber(&groupSink());
            raw->setBridgeNotificationSubscriber(&bridgeSink());
            raw->setVantorNotificationSubscriber(&vantorSink());
            // Recordings and audio resources: the host hears of its recordings.
            raw->setAudioRecordingNotificationSubscriber(&audioRecordingSink());
            raw->setInitializationText(initText.c_str());
            raw->setUserIdentity(engineIdentityText.c_str());
            result->store(raw->setPolicy(enginePolicyText.c_str()) ? CORVEL_RESULT_OK : CORVEL_RESULT_GENERAL_FAILURE);
        } catch (...) {
            result->store(CORVEL_RESULT_GENERAL_FAILURE);
        }
    });
    return result->load();
}

extern "C" int corvelStart(void)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelStart"); code != CORVEL_RESULT_OK) {
        return code;
    }
    int32_t state = getRunState();
    if (state == rsStarting || state == rsStarted) {
        LOGW(kTag, "already started or starting in %s", "corvelStart");
        return CORVEL_RESULT_ALREADY_STARTED;
    }
    setRunState(rsStarting);
    LOGD(kTag, "corvelStart");

    // The engine's start reports success or failure: a start that did not
    // run (the call queue refused it, no engine) is not reported as started.
    auto started = std::make_shared<std::atomic<bool>>(false);
    bool ran = gApiCallQ.load()->submitAndWait("corvelStart", [started] {
        if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
            started->store(engine->start());
        }
    });
    if (!ran || !started->load()) {
        LOGE(kTag, "engine start failed in %s", "corvelStart");
        setRunState(rsStopped);
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    if (getRunState() != rsStarted) {
        setRunState(rsStarted);
    }
    engineSink().onEngineStarted(nullptr);
    return CORVEL_RESULT_OK;
}

extern "C" int corvelStop(void)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelStop"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelStop");
    int32_t state = getRunState();
    if (state == rsStopped || state == rsStopping) {
        LOGW(kTag, "already stopped or stopping in %s", "corvelStop");
        return CORVEL_RESULT_NOT_STARTED;
    }
    return internalCorvelStop(false, 0);
}

extern "C" int corvelShutdown(void)
{
    if (!libraryInitialized()) {
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    if (tInterfaceCallDepth > 0) {
        // It would wait for the call it is made from to leave.
        LOGE(kTag, "corvelShutdown refused: called from inside another interface call");
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    if (!gInterfaceGate.beginClosing()) {
        // Another thread's shutdown owns the gate and the library is going
        // away; or a shutdown gave up on a stop and left the gate closed for
        // a later one to finish, which this call now does.
        bool unfinished = true;
        if (!gShutdownUnfinished.compare_exchange_strong(unfinished, false, std::memory_order_acq_rel)) {
            return CORVEL_RESULT_NOT_INITIALIZED;
        }
    }
    // Checked again with the gate closed: a shutdown that finished since the
    // first look has deleted what this one would tear down.
    if (!libraryInitialized()) {
        gInterfaceGate.open();
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    LOGD(kTag, "corvelShutdown");
    if (internalCorvelStop(true, kStopWaitLimitMs) == CORVEL_RESULT_GENERAL_FAILURE) {
        // The stop task still runs on apiCallQ: the shutdown task would wait
        // behind it for as long as it hangs.  The gate stays closed, so the
        // engine the stop is taking down gets no further calls (they are
        // refused as during the shutdown); the next corvelShutdown, or the
        // exit-time teardown, waits for the stop again and finishes.
        gShutdownUnfinished.store(true, std::memory_order_release);
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    // Calls that entered before the gate closed finish with the engine and
    // the queues still there.
    gInterfaceGate.waitUntilEmpty();
    // Ahead of what is still queued: those tasks find no engine once it has
    // gone, and are destroyed with the queue.
    runAtFrontAndWait(*gApiCallQ.load(), "corvelShutdown", [] {
        Engine* engine = gEngine.exchange(nullptr, std::memory_order_acq_rel);
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
        }
    });
    // Paced calls still waiting never run; nothing may reach the call queue
    // once it is gone.
    apiCallPacer().shutdown();
    apiCallPacer().setExecutor(nullptr);
    stopAndDelete(gApiCallQ);
    // The engine is gone, but the log hook still submits from any thread.
    gNotificationGate.beginClosing();
    gNotificationGate.waitUntilEmpty();
    stopAndDelete(gApiNotificationQ);
    gNotificationGate.open();
    // The logger is the process's, shared with the host, which goes on
    // logging after the engine has gone (its own stop, its exit): the
    // logger's output thread stops with the engine, but every line queued
    // is written first, and a later line starts the output again.
    if (gLogger != nullptr) {
        gLogger->stopOutput();
    }
    gInterfaceGate.open();
    return CORVEL_RESULT_OK;
}

extern "C" const char* corvelGetVersion(void)
{
    return Engine::kVersion;
}

extern "C" const char* corvelGetDeviceId(void)
{
    LOGD(kTag, "corvelGetDeviceId()");
    std::string& result = resultText();
    result = getDeviceId();
    return result.c_str();
}

// ---- Logging controls --------------------------------------------------------------------

extern "C" int corvelSetLogLevel(unsigned int level)
{
    if (level > 4) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    if (gLogger != nullptr) {
        gLogger->setLevel(static_cast<int>(level));
    }
    return CORVEL_RESULT_OK;
}

extern "C" int corvelSetLogHook(CorvelLogHook_t hook)
{
    if (hook != nullptr) {
        gHostHook.store(hook, std::memory_order_release);
        if (gLogger != nullptr) {
            gLogger->setHook(&internalLoggingHook);
        }
    } else if (gLogger != nullptr) {
        // The host hook stays stored for lines already queued to it.
        gLogger->setHook(nullptr);
    }
    return CORVEL_RESULT_OK;
}

extern "C" int corvelSetLogTagExtension(const char* tagExtension)
{
    if (gLogger != nullptr) {
        gLogger->setTagSuffix(tagExtension);
    }
    return CORVEL_RESULT_OK;
}

extern "C" int corvelEnableSyslog(int enable)
{
    if (gLogger != nullptr) {
        gLogger->setSyslogEnabled(enable == 1);
    }
    return CORVEL_RESULT_OK;
}

// No hold on the interface: the logger outlives every shutdown, and the log
// hook guards its own use of the notification queue, so a host can still
// log while the engine goes away.
extern "C" int corvelLogMsg(unsigned int level, const char* tag, const char* msg)
{
    if (int code = checkInitialized("corvelLogMsg"); code != CORVEL_RESULT_OK) {
        return code;
    }
    if (tag == nullptr || msg == nullptr) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    switch (level) {
    case 0:
        LOGF(tag, "%s", msg);
        break;
    case 1:
        LOGE(tag, "%s", msg);
        break;
    case 2:
        LOGW(tag, "%s", msg);
        break;
    case 3:
        LOGI(tag, "%s", msg);
        break;
    case 4:
        LOGD(tag, "%s", msg);
        break;
    default:
        LOGF(tag, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", static_cast<int>(level), msg);
        break;
    }
    return CORVEL_RESULT_OK;
}

extern "C" int corvelEnableWatchdog(int enable)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelEnableWatchdog"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelEnableWatchdog(%d)", enable);
    gApiCallQ.load()->submit(
        "corvelEnableWatchdog",
        [enable] {
            if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
                engine->enableWatchdog(enable != 0);
            }
        },
        TaskExecutor::kToFront);
    return CORVEL_RESULT_OK;
}

extern "C" int corvelPlatformNotifyChanges(const char* changesJson)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelPlatformNotifyChanges"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelPlatformNotifyChanges()");
    std::string text = changesJson != nullptr ? changesJson : "";
    gApiCallQ.load()->submit("corvelPlatformNotifyChanges", [text = std::move(text)] {
        if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
            engine->platformNotifyChanges(text.c_str());
        }
    });
    return CORVEL_RESULT_OK;
}
