#pragma once

// corvelquendd's entry: the command line, the banner, the console, the run
// modes (console, timed run, signal wait) and the shut-down under the
// hung-shutdown monitor.  The executable's main only hands its arguments and
// the engine table to daemonMain; tests drive the pure pieces directly.
//
// Log tag "main".

#include "service/EngineCalls.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class QuendServer;

namespace Daemon
{

inline constexpr const char* kVersion = "1.263.9114";
inline constexpr const char* kUsage =
    "usage: corvelquendd [-id:<id>] [-cfg:<config_file>] [-vn:<vn_override_file>] [-cs:<cert_store>] "
    "[-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog] "
    "[-getdeviceid]";
// The certificate store password outside the command line, where every local
// user can read it: the value itself, or a file whose first line is it.
inline constexpr const char* kPasswordEnv = "CORVEL_CERT_STORE_PASSWORD_HEX";
inline constexpr const char* kPasswordFileEnv = "CORVEL_CERT_STORE_PASSWORD_FILE";
// A stop that takes longer than this kills the process group.
inline constexpr int64_t kHungShutdownMs = 9999;
inline constexpr size_t kMaxPathLength = 4096;

struct CommandLine
{
    enum Outcome
    {
        run,
        version,      // print the version, exit 0
        getDeviceId,  // print the device id, exit 1
        usage,        // print the usage line, exit 1
    };
    Outcome outcome = run;
    std::string configurationPath;  // empty: the default path
    bool haveConfigurationPath = false;
    const char* identity = nullptr;
    const char* certStore = nullptr;
    const char* certStorePassword = nullptr;
    const char* vnOverride = nullptr;
    bool interactive = false;
    int maxRunSecs = 0;
    // -1: not given; else the last level (0..4) given.
    int logLevel = -1;
    // Each -ll:/-loglevel: argument whose value is not a level
    // (parseLogLevel), whole and in order: it changes nothing.  One with an
    // empty value is not listed: an empty value changes nothing silently.
    std::vector<const char*> rejectedLogLevels;
    bool noSyslog = false;
};

// Scans argv[1..] in order; stops at the first argument that ends the scan
// ("--version", "-getdeviceid", an unrecognised one).  Pure.
CommandLine parseCommandLine(int argc, char** argv);

// The seven banner lines, each ending with a newline.
std::string bannerText(const std::string& instanceId);

// CORVEL_LOG_LEVEL's level, to the engine and to the process logger (which
// must exist).  A value that is not a level changes nothing and is warned
// about once for the process logger (ILogger::applyLevelEnvironment): by the
// engine interface when it made the logger, else here.
void applyEnvironmentLogLevel(const EngineSeam::EngineCalls& engine);

// The command line's level, to the engine and to the process logger (which
// must exist); then one warning for each rejected argument, naming it and
// the level in force.
void applyCommandLineLogLevel(const EngineSeam::EngineCalls& engine, const CommandLine& line);

// 32 lower-case hex digits from a new GUID text.
std::string newInstanceId();

// Where the certificate store password comes from, first match wins: the
// command line (warned: other users can read it), the file named by
// kPasswordFileEnv (its first line), the value of kPasswordEnv.  Returns
// false (with an error) when the file is named but cannot be read.  source
// names what was used ("" when none).
bool resolveCertStorePassword(const char* commandLine, std::string& password, bool& given, std::string& source);

// The console: prompts on out, reads lines from in until "q" or until quit
// is set.  Returns true after "q" or quit, false at the end of input (the
// caller then waits for a signal).  quitDescriptor, when not -1, becomes
// readable once quit is set (QuitSignal::descriptor): the console then sleeps
// until input or quit instead of looking at the flag ten times a second.
bool runConsole(std::FILE* in, std::FILE* out, QuendServer* server, const std::atomic<bool>& quitFlag,
                const std::function<void()>& onQuit, int quitDescriptor = -1);

// The hung-shutdown monitor's loop: returns once stopping is clear; when it
// stays set longer than limitMs, calls kill (which does not return in the
// daemon).  steadyNowMs and sleepMs are the clock.
void watchShutdown(const std::atomic<bool>& stopping, int64_t limitMs, const std::function<int64_t()>& steadyNowMs,
                   const std::function<void(int64_t)>& sleepMs, const std::function<void()>& kill);

// Blocks SIGINT and SIGTERM on the calling thread, and so on every thread
// it starts.  The executable calls it before anything else of the process
// runs (the engine's load-time set-up included): until daemonMain installs
// its handler, a quit signal waits instead of ending the process unlogged.
void blockQuitSignals();

// The whole daemon; the process's exit status.  Its first step installs the
// quit handler and lets SIGINT and SIGTERM through.
int daemonMain(int argc, char** argv, const EngineSeam::EngineCalls& engine);

} // namespace Daemon
