#include "service/DaemonMain.hpp"

#include "crypto/CryptoSetup.hpp"
#include "runtime/ContentWatcher.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"
#include "secure/SecureUtils.hpp"
#include "service/QuendServer.hpp"
#include "service/QuitSignal.hpp"
#include "service/ServiceConfiguration.hpp"
#include "service/VnOverrideFile.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace Daemon
{
namespace
{
constexpr const char* kTag = "main";
constexpr const char* kBuildType = "[RELEASE]";
constexpr const char* kPlatform = "linux_x64";

// Set by the signal handler and the console; the main thread sleeps on it
// in every run mode.
QuitSignal gQuit;
// Written by the main thread, read by the monitor: a single flag, lock-free.
std::atomic<bool> gStopping{false};

sigset_t quitSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

void quitHandler(int signal)
{
    std::signal(signal, SIG_IGN);
    gQuit.set();
}

// SIGINT and SIGTERM stop the daemon cleanly in every mode, from the first
// line of daemonMain on: a signal during the start-up sets the quit flag,
// and the run that follows the start-up finds it set and stops at once.
// Installed without SA_RESTART so a console blocked in a read wakes up and
// sees the flag.  Then the two signals are let through: the executable
// blocks them before anything else runs (blockQuitSignals), and a launcher
// may have started the daemon with them blocked; one that came meanwhile is
// pending and arrives here, at the handler.
void installQuitHandler()
{
    struct sigaction action{};
    action.sa_handler = quitHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const sigset_t signals = quitSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

bool startsWith(const char* text, const char* prefix, const char*& rest)
{
    const size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0) {
        return false;
    }
    rest = text + n;
    return true;
}

void applyLogLevel(const EngineSeam::EngineCalls& engine, int level)
{
    if (level < 0 || level > 4) {
        return;
    }
    engine.corvelSetLogLevel(static_cast<unsigned>(level));
    if (ILogger* logger = processLogger()) {
        logger->setLevel(level);
    }
}

void setSyslog(bool enabled)
{
    if (ILogger* logger = processLogger()) {
        logger->setSyslogEnabled(enabled);
    }
}

// The logger writes on its own thread: lines logged just before the exit
// must reach the output first.
int finish(int code)
{
    if (ILogger* logger = processLogger()) {
        logger->flush();
    }
    PlatformDeinitialize();
    return code;
}

void sleepMs(int64_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        const char* value = nullptr;
        if (std::strcmp(arg, "--version") == 0) {
            line.outcome = CommandLine::version;
            return line;
        } else if (startsWith(arg, "-cfg:", value)) {
            line.configurationPath.assign(value, strnlen(value, kMaxPathLength));
            line.haveConfigurationPath = true;
        } else if (startsWith(arg, "-cs:", value)) {
            line.certStore = value;
        } else if (startsWith(arg, "-csp:", value)) {
            line.certStorePassword = value;
        } else if (startsWith(arg, "-id:", value)) {
            line.identity = value;
        } else if (std::strcmp(arg, "-interactive") == 0) {
            line.interactive = true;
        } else if (startsWith(arg, "-mrs:", value)) {
            line.maxRunSecs = Utils::toInt(value, 0);
        } else if (startsWith(arg, "-loglevel:", value) || startsWith(arg, "-ll:", value)) {
            if (!parseLogLevel(value, line.logLevel) && value[0] != 0) {
                line.rejectedLogLevels.push_back(arg);
            }
        } else if (std::strcmp(arg, "-nosyslog") == 0) {
            line.noSyslog = true;
        } else if (std::strcmp(arg, "-getdeviceid") == 0) {
            line.outcome = CommandLine::getDeviceId;
            return line;
        } else if (startsWith(arg, "-vn:", value)) {
            line.vnOverride = value;
        } else {
            line.outcome = CommandLine::usage;
            return line;
        }
    }
    return line;
}

void applyEnvironmentLogLevel(const EngineSeam::EngineCalls& engine)
{
    // The engine interface read the variable as it made the logger, and
    // reported a bad value then; an engine bound otherwise leaves the report
    // to this reading.
    const int level = processLogger()->applyLevelEnvironment(kTag);
    if (level >= 0) {
        engine.corvelSetLogLevel(static_cast<unsigned>(level));
    }
}

void applyCommandLineLogLevel(const EngineSeam::EngineCalls& engine, const CommandLine& line)
{
    applyLogLevel(engine, line.logLevel);
    // After the level is set, so that each warning names the level in force.
    for (const char* argument : line.rejectedLogLevels) {
        LOGW(kTag, "'%s' does not give a log level (0 to 4) - keeping level %d", argument,
             processLogger()->getLevel());
    }
}

std::string bannerText(const std::string& instanceId)
{
    const std::string rule(81, '-');
    std::string text;
    text += rule + "\n";
    text += std::string("Corvel Quend version ") + kVersion + " " + kBuildType + " for " + kPlatform + "\n";
    text += "Live translation for push-to-talk groups; see README.md for running it.\n";
    text += std::string("Build time: ") + __DATE__ + " @ " + __TIME__ + "\n";
    text += "Revision: 1.263.9114\n";
    text += "Instance: " + instanceId + "\n";
    text += rule + "\n";
    return text;
}

std::string newInstanceId()
{
    std::string id;
    for (char c : Utils::newGuidString()) {
        if (c != '{' && c != '}' && c != '-') {
            id += c;
        }
    }
    return id;
}

bool resolveCertStorePassword(const char* commandLine, std::string& password, bool& given, std::string& source)
{
    given = false;
    source.clear();
    password.clear();
    if (commandLine != nullptr) {
        LOGW(kTag, "the certificate store password was given on the command line, where every local user can read "
                   "it: use %s or %s instead",
             kPasswordFileEnv, kPasswordEnv);
        password = commandLine;
        given = true;
        source = "-csp:";
        return true;
    }
    const std::string file = Utils::getEnvString(kPasswordFileEnv, "");
    if (!file.empty()) {
        std::string text;
        std::string error;
        if (!Utils::readTextFile(file, text, &error)) {
            LOGF(kTag, "cannot read the certificate store password file '%s': %s", file.c_str(), error.c_str());
            return false;
        }
        const size_t end = text.find_first_of("\r\n");
        password = text.substr(0, end);
        given = true;
        source = kPasswordFileEnv;
        return true;
    }
    char value[1024];
    if (Utils::getEnv(kPasswordEnv, value, sizeof(value))) {
        password = value;
        given = true;
        source = kPasswordEnv;
    }
    return true;
}

bool runConsole(std::FILE* in, std::FILE* out, QuendServer* server, const std::atomic<bool>& quitFlag,
                const std::function<void()>& onQuit, int quitDescriptor)
{
    static const char* const kHelp[] = {
        "?.....................help",        "q.....................quit",
        "cfg...................show configuration", "lm....................log mute",
        "lu....................log unmute",  "s.....................show stats",
        "e.....................show sessions",
    };
    char line[1024];
    // A signal may land on any thread, so the read cannot count on being
    // interrupted: the console waits for input or the quit descriptor
    // together (without one, in slices, looking at the quit flag between
    // them).  Unbuffered, so nothing read ahead hides in the stream while
    // the wait looks at the descriptor.
    const int descriptor = ::fileno(in);
    if (descriptor >= 0) {
        std::setvbuf(in, nullptr, _IONBF, 0);
    }
    while (!quitFlag.load()) {
        std::fputs("corvelquend> ", out);
        std::fflush(out);
        bool ready = descriptor < 0;
        while (!ready && !quitFlag.load()) {
            pollfd waitFor[2] = {{descriptor, POLLIN, 0}, {quitDescriptor, POLLIN, 0}};
            ready = ::poll(waitFor, quitDescriptor >= 0 ? 2 : 1, quitDescriptor >= 0 ? -1 : 100) > 0 &&
                    waitFor[0].revents != 0;
        }
        if (!ready) {
            break;
        }
        if (std::fgets(line, sizeof(line), in) == nullptr) {
            const int error = errno;
            if (std::feof(in)) {
                // No more input will come: no prompt loop spinning on it.
                return false;
            }
            std::clearerr(in);
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
                // A signal interrupted the read, or the input had nothing
                // after all: look at the flag and wait again.
                continue;
            }
            // Any other error (a terminal gone, input that is no stream)
            // comes back on every read: prompting again would spin the core
            // and flood the output for as long as the daemon runs.
            LOGE(kTag, "console input cannot be read: %s", std::strerror(error));
            return false;
        }
        line[std::strcspn(line, "\r\n")] = 0;
        const std::string command = line;
        if (command.empty()) {
            sleepMs(10);
            continue;
        }
        if (command == "?") {
            for (const char* help : kHelp) {
                std::fprintf(out, "%s\n", help);
            }
        } else if (command == "q") {
            onQuit();
        } else if (command == "cfg") {
            if (server != nullptr) {
                server->showConfiguration();
            }
        } else if (command == "lm") {
            if (ILogger* logger = processLogger()) {
                logger->setLevel(1);
            }
            setSyslog(false);
        } else if (command == "lu") {
            if (ILogger* logger = processLogger()) {
                logger->setLevel(4);
            }
            setSyslog(true);
        } else if (command == "s") {
            if (server != nullptr) {
                server->printStats();
            }
        } else if (command == "e") {
            if (server != nullptr) {
                server->showSessions();
            }
        }
        std::fflush(out);
    }
    return true;
}

void watchShutdown(const std::atomic<bool>& stopping, int64_t limitMs, const std::function<int64_t()>& steadyNowMs,
                   const std::function<void(int64_t)>& sleep, const std::function<void()>& kill)
{
    const int64_t started = steadyNowMs();
    while (stopping.load()) {
        if (steadyNowMs() - started > limitMs && stopping.load()) {
            kill();
            return;
        }
        sleep(100);
    }
}

namespace
{

void logInterface(const ConfigurationObjects::QuendServerConfiguration& configuration)
{
    const std::string& name = configuration.enginePolicy.networking.defaultNic;
    if (name.empty()) {
        LOGI(kTag, "nic: ALL");
        return;
    }
    Utils::NetworkInterfaceInfo nic;
    if (Utils::findNicByName(name, AF_INET, nic)) {
        std::string addresses;
        for (const std::string& address : nic.addresses) {
            addresses += (addresses.empty() ? "" : ", ") + address;
        }
        LOGI(kTag, "nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
             nic.name.c_str(), nic.family, addresses.c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
             nic.supportsMulticast ? 1 : 0);
    }
}

struct WatchedConfiguration
{
    std::string path;
    const char* identity;
    const char* certStore;
    const char* password;
};

} // namespace

void blockQuitSignals()
{
    const sigset_t signals = quitSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int daemonMain(int argc, char** argv, const EngineSeam::EngineCalls& engine)
{
    installQuitHandler();
    std::atexit([] {});
    if (!PlatformInitialize()) {
        std::fputs("ERROR: Platform initialization failed!\n", stdout);
        return 1;
    }
    // The engine's initialiser makes the process logger; a daemon linked
    // without one still logs to the console.
    static std::unique_ptr<ConsoleLogger> ownLogger;
    if (processLogger() == nullptr) {
        ownLogger = std::make_unique<ConsoleLogger>("corvelquendd");
        ownLogger->enable();
        setProcessLogger(ownLogger.get());
    }
    const int64_t startMs = Utils::systemNowMs();
    PlatformSetThreadName("main");

    applyEnvironmentLogLevel(engine);
    char value[1024];
    if (Utils::getEnv("CORVEL_LOG_SYSLOG", value, sizeof(value))) {
        setSyslog(value[0] == 'y' || value[0] == 'Y');
    }

    const CommandLine line = parseCommandLine(argc, argv);
    switch (line.outcome) {
    case CommandLine::version:
        std::printf("%s\n", kVersion);
        std::fflush(stdout);
        return 0;
    case CommandLine::getDeviceId: {
        applyLogLevel(engine, 0);
        const char* id = engine.corvelGetDeviceId();
        std::printf("%s\n", id != nullptr && *id != 0 ? id : "-");
        std::fflush(stdout);
        return 1;
    }
    case CommandLine::usage:
        std::printf("%s\n", kUsage);
        std::fflush(stdout);
        return finish(1);
    case CommandLine::run:
        break;
    }
    applyCommandLineLogLevel(engine, line);
    if (line.noSyslog) {
        setSyslog(false);
    }

    const std::string instanceId = newInstanceId();
    std::fputs(bannerText(instanceId).c_str(), stdout);
    std::fflush(stdout);
    LOGI(kTag, "HCX XLAT [%s]/%s/[%s] [%s @ %s] [%s] [%s]", kVersion, kBuildType, kPlatform, __DATE__, __TIME__,
         instanceId.c_str(), Crypto::getOpenSslVersion().c_str());
    if (!Utils::isRoot()) {
        LOGW(kTag, "not running with administrative privileges - your mileage may vary!");
    }

    std::string path = line.configurationPath;
    if (!line.haveConfigurationPath) {
        path = (Utils::systemConfigPath("corvelquendd") + "/corvelquendd_conf.json").substr(0, kMaxPathLength);
        if (::access(path.c_str(), R_OK) != 0) {
            path.clear();
        }
    }

    std::string password;
    bool passwordGiven = false;
    std::string passwordSource;
    if (!resolveCertStorePassword(line.certStorePassword, password, passwordGiven, passwordSource)) {
        return finish(1);
    }
    const char* passwordOverride = passwordGiven ? password.c_str() : nullptr;

    LOGI(kTag, "loading configuration from '%s'", path.c_str());
    ConfigurationObjects::QuendServerConfiguration configuration;
    if (!loadServiceConfiguration(path.c_str(), configuration, line.identity, line.certStore, passwordOverride)) {
        LOGF(kTag, "failed to load configuration '%s'", path.c_str());
        return finish(1);
    }
    std::unique_ptr<ConfigurationObjects::Vantor> vnOverride;
    if (line.vnOverride != nullptr && !loadVnOverrideFile(line.vnOverride, vnOverride)) {
        LOGF(kTag, "failed to load VN override file '%s'", line.vnOverride);
        return finish(1);
    }
    logInterface(configuration);

    QuendServer::Environment environment;
    environment.engine = engine;
    environment.processStartMs = startMs;
    auto server = std::make_unique<QuendServer>(configuration, std::move(environment));
    const bool started = server->start();

    bool interactive = line.interactive;
    if (line.maxRunSecs > 0) {
        interactive = false;
    }

    ContentWatcher watcher;
    WatchedConfiguration watched{path, line.identity, line.certStore, passwordOverride};
    const bool watching =
        watcher.start(path, configuration.serviceConfigurationFileCheckSecs, &watched,
                      [](ContentWatcher*, ContentWatcher::NotificationType_t type, void* userData, const uint8_t*, size_t) {
                          if (type != ContentWatcher::ntChanged) {
                              return;
                          }
                          auto* w = static_cast<WatchedConfiguration*>(userData);
                          ConfigurationObjects::QuendServerConfiguration fresh;
                          if (!loadServiceConfiguration(w->path.c_str(), fresh, w->identity, w->certStore, w->password)) {
                              LOGE(kTag, "policy file changed but cannot be loaded");
                          }
                      });
    // A watcher the system refused its thread (logged with the reason)
    // fails the start-up like the server's own start.
    const bool running = started && watching;
    if (running) {
        bool waitForSignal = true;
        if (interactive) {
            waitForSignal = !runConsole(stdin, stdout, server.get(), gQuit.flag(), [] { gQuit.set(); },
                                        gQuit.descriptor());
            if (waitForSignal && !gQuit.isSet()) {
                LOGI(kTag, "end of console input: running until SIGINT or SIGTERM");
            }
        } else {
            LOGI(kTag, "running in non-interactive mode");
        }
        if (line.maxRunSecs > 0) {
            gQuit.waitUntil(Utils::steadyNowMs() + static_cast<int64_t>(line.maxRunSecs) * 1000);
        } else if (waitForSignal) {
            LOGI(kTag, "reached non-interactive running state");
            gQuit.waitUntil(-1);
        }
    } else if (!started) {
        LOGF(kTag, "the server failed to start - stopping");
    } else {
        LOGF(kTag, "cannot watch configuration '%s' - stopping", path.c_str());
    }

    watcher.stop();
    LOGD(kTag, "stopping...");
    gStopping.store(true);
    TaskExecutor stopMonitor;
    stopMonitor.setName("stopMonitor");
    if (!stopMonitor.start()) {
        // The refusal is logged with its reason; the stop itself still runs.
        LOGW(kTag, "stopping without the hung-shutdown monitor");
    }
    stopMonitor.submit("main", [] {
        watchShutdown(
            gStopping, kHungShutdownMs, [] { return Utils::steadyNowMs(); }, sleepMs, [] {
                std::fputs("\n\nERROR: killing process due to hung shutdown\n\n!", stdout);
                std::fflush(stdout);
                Utils::killProcessGroup();
                PlatformAbort();
            });
    });
    server->stop();
    server.reset();
    gStopping.store(false);
    LOGD(kTag, "stopped");
    stopMonitor.stop();
    return finish(running ? 0 : 1);
}

} // namespace Daemon
