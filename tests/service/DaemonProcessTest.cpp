// The corvelquendd executable as a process, with the real engine: exit codes,
// the banner, the console, the timed run, a clean stop on SIGINT/SIGTERM in
// every mode, the end of console input, the status report, the health check
// and the hung-shutdown monitor.  Each daemon runs in a session of its own
// (setsid): its hung-shutdown monitor kills its whole process group.

#include "tests/service/ServiceTestSupport.hpp"

#include "runtime/utils/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sstream>
#include <thread>

namespace
{

using Json = nlohmann::json;

std::string daemonPath()
{
    return TestSupport::binaryDir() + "/service/corvelquendd";
}

// One daemon process: stdin from a pipe the test holds (or /dev/null),
// standard output and error into a file.  Started as a shell or a service
// manager starts it: no signal blocked, SIGINT, SIGTERM and SIGPIPE at their
// default actions (this test process ignores SIGPIPE, the engine it links
// sees to that, and an ignored signal would stay ignored across the exec).
//
// Spawned (posix_spawn), not forked: the constructor returns once the new
// process runs the daemon's image, so no signal of the test ever reaches it
// between fork and exec.  A forked child of this process is the test
// binary's copy until its exec, and under ThreadSanitizer it has a second
// thread there (the runtime starts its background thread again in a forked
// child): a SIGSTOP that this thread takes while the first one is in its
// exec is dropped by the kernel (a stop does not begin while an exec ends
// the process's other threads), and the test then waited for a stop that
// never came.
class DaemonProcess
{
public:
    DaemonProcess(const std::vector<std::string>& args, const std::string& outputFile, bool stdinPipe,
                  const std::vector<std::string>& env = {})
        : _outputFile(outputFile)
    {
        int fds[2] = {-1, -1};
        if (stdinPipe && ::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        // A file left by an earlier run must not be read as this one's.
        ::unlink(outputFile.c_str());
        std::vector<std::string> all = {daemonPath()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // This process's environment, with env's entries in place of those
        // of the same names.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('=') + 1);
            const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
                return e.compare(0, name.size(), name) == 0;
            });
            if (!replaced) {
                variables.push_back(text);
            }
        }
        variables.insert(variables.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& v : variables) {
            envp.push_back(v.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
        // The daemon's copies only: the pipe's ends are close-on-exec.
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0644);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (stdinPipe) {
            ::posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        } else {
            ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : {SIGINT, SIGTERM, SIGPIPE}) {
            sigaddset(&defaults, number);
        }
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
            pid = -1;
        }
        _pid = pid;
        if (stdinPipe) {
            ::close(fds[0]);
            _stdin = fds[1];
        }
    }
    ~DaemonProcess()
    {
        closeInput();
        if (_pid > 0 && !_reaped) {
            ::kill(-_pid, SIGKILL);
            int status = 0;
            // SIGKILL ends it; a process the kernel holds in an
            // uninterruptible wait past this bound is reported, not waited
            // for without end.
            if (!pollWait(status, 0, kKilledLimitMs)) {
                ADD_FAILURE() << "daemon " << _pid << " still there " << kKilledLimitMs << " ms after SIGKILL: "
                              << processState(_pid);
            }
        }
    }
    void write(const std::string& text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(_stdin, text.data(), text.size())); }
    void closeInput()
    {
        if (_stdin >= 0) {
            ::close(_stdin);
            _stdin = -1;
        }
    }
    void signal(int number) { ::kill(_pid, number); }
    // Stops the process (SIGSTOP) and returns once it has stopped; false
    // when it ended instead (wait then gives its status), or when it did not
    // stop within limitMs; trouble() then says what was seen.
    bool suspend(int limitMs = kStopLimitMs)
    {
        ::kill(_pid, SIGSTOP);
        int status = 0;
        if (!pollWait(status, WUNTRACED, limitMs)) {
            _trouble = "no stop within " + std::to_string(limitMs) + " ms of SIGSTOP: " + processState(_pid);
            return false;
        }
        if (WIFSTOPPED(status)) {
            return true;
        }
        _reaped = true;
        _status = status;
        _trouble = "ended instead of stopping, wait status " + std::to_string(status);
        return false;
    }
    // Why the last suspend() returned false.
    const std::string& trouble() const { return _trouble; }
    void resume() { ::kill(_pid, SIGCONT); }
    pid_t pid() const { return _pid; }
    std::string output() const { return TestSupport::readFile(_outputFile); }
    bool waitForOutput(const std::string& part, int limitMs = 60000) const
    {
        return TimerTestSupport::waitUntil([&] { return output().find(part) != std::string::npos; }, limitMs);
    }
    // The wait status, or -1 when the process did not end within limitMs.
    int wait(int limitMs = 60000)
    {
        if (_reaped) {
            return _status;
        }
        int status = -1;
        const bool ended = TimerTestSupport::waitUntil(
            [&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, limitMs);
        _reaped = ended;
        return ended ? status : -1;
    }

private:
    // A stop takes microseconds, an end after SIGKILL about as long; these
    // bound only a failing test, on a loaded machine under a sanitizer.
    static constexpr int kStopLimitMs = 30000;
    static constexpr int kKilledLimitMs = 30000;

    // waitpid with options, polled without blocking: true once it reported
    // the process (status filled), false when limitMs passed first or
    // waitpid failed.  Quick at first: a stop is usually there at once, and
    // a test stops the daemon thousands of times.
    bool pollWait(int& status, int options, int limitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        auto pause = std::chrono::microseconds(20);
        for (;;) {
            const pid_t got = ::waitpid(_pid, &status, options | WNOHANG);
            if (got == _pid) {
                return true;
            }
            if (got < 0 && errno != EINTR) {
                _trouble = std::string("waitpid: ") + std::strerror(errno);
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(1000));
        }
    }
    // The process as /proc shows it: its state, pending and blocked
    // signals, and each thread's state.
    static std::string processState(pid_t pid)
    {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::string text;
        std::istringstream status(TestSupport::readFile(proc + "/status"));
        for (std::string line; std::getline(status, line);) {
            for (const char* name : {"State:", "Threads:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"}) {
                if (line.compare(0, std::strlen(name), name) == 0) {
                    text += line + "; ";
                }
            }
        }
        for (const std::string& task : Utils::listDirectories(proc + "/task")) {
            if (task.empty() || task[0] == '.') {
                continue;
            }
            const std::string stat = TestSupport::readFile(proc + "/task/" + task + "/stat");
            const size_t close = stat.rfind(')');
            text += "thread " + task + " " + (close != std::string::npos ? stat.substr(close + 2, 1) : "?") + "; ";
        }
        return text.empty() ? "no such process in /proc" : text;
    }

    std::string _outputFile;
    std::string _trouble;
    pid_t _pid = -1;
    int _stdin = -1;
    bool _reaped = false;
    int _status = -1;
};

int exitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The last line of the daemon's output that is not empty.
std::string lastLine(const std::string& text)
{
    const size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) {
        return "";
    }
    const size_t newline = text.rfind('\n', end);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(start, end - start + 1);
}

bool endsWith(const std::string& text, const std::string& end)
{
    // A coloured line ends with the code that resets the colour.
    const size_t reset = text.rfind("\x1b[");
    const std::string plain = reset != std::string::npos && text.find('m', reset) == text.size() - 1
                                  ? text.substr(0, reset)
                                  : text;
    return plain.size() >= end.size() && plain.compare(plain.size() - end.size(), end.size(), end) == 0;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

class Daemon : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0, ::access(daemonPath().c_str(), X_OK)) << daemonPath(); }

    // A service configuration the real engine starts with: an identity made
    // by openssl, the loop-back interface, a status report every second.
    std::string writeConfiguration(const std::string& extraService = "", const std::string& xlat = "{}")
    {
        if (TestSupport::readFile(dir.file("cert.pem")).empty()) {
            EXPECT_EQ(0, TestSupport::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                                                 "/CN=corvelquendd-test -keyout " +
                                                 dir.file("key.pem") + " -out " + dir.file("cert.pem") +
                                                 " 2>/dev/null"));
        }
        TestSupport::writeFile(dir.file("xlat.json"), xlat);
        const std::string text =
            "{\"id\":\"daemon-test\",\"quendConfigurationFileName\":\"" + dir.file("xlat.json") +
            "\",\"statusReport\":{\"enabled\":true,\"intervalSecs\":1,\"fileName\":\"" + dir.file("status.json") +
            "\"},\"proxy\":{\"address\":\"127.0.0.1\",\"port\":9}" + extraService +
            ",\"enginePolicy\":{\"dataDirectory\":\"" + dir.path() +
            "\",\"networking\":{\"defaultNic\":\"lo\"},\"security\":{\"certificate\":{\"certificate\":\"@file://" +
            dir.file("cert.pem") + "\",\"key\":\"@file://" + dir.file("key.pem") + "\"}}}}";
        TestSupport::writeFile(dir.file("service.json"), text);
        return "-cfg:" + dir.file("service.json");
    }
    std::string out() const { return dir.file("out.txt"); }

    TestSupport::TempDir dir;
};

TEST_F(Daemon, VersionUsageAndDeviceIdExitAtOnce)
{
    const struct
    {
        std::vector<std::string> args;
        int code;
        std::string output;
    } cases[] = {
        {{"--version"}, 0, "1.263.9114\n"},
        {{"--version", "-fips"}, 0, "1.263.9114\n"},
        {{"-fips"}, 1, "usage: corvelquendd [-id:<id>] [-cfg:<config_file>] [-vn:<vn_override_file>] "
                       "[-cs:<cert_store>] [-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] "
                       "[-mrs:<max_run_secs>] [-nosyslog] [-getdeviceid]\n"},
        {{"-ll:4", "-nonsense", "--version"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        DaemonProcess daemon(c.args, out(), false);
        EXPECT_EQ(c.code, exitCode(daemon.wait()));
        if (!c.output.empty()) {
            EXPECT_EQ(c.output, daemon.output());
        } else {
            EXPECT_NE(std::string::npos, daemon.output().find("usage: corvelquendd"));
        }
    }
    DaemonProcess device({"-getdeviceid"}, out(), false);
    EXPECT_EQ(1, exitCode(device.wait()));
    const std::string text = device.output();
    EXPECT_TRUE(text == "-\n" || (text.size() == 33 && text.back() == '\n')) << text;
}

TEST_F(Daemon, LoadFailuresExitOne)
{
    const std::string cfg = writeConfiguration();
    TestSupport::writeFile(dir.file("vn.json"), "{}");
    const struct
    {
        std::vector<std::string> args;
        std::string fatal;
    } cases[] = {
        {{"-cfg:" + dir.file("missing.json")}, "failed to load configuration '" + dir.file("missing.json") + "'"},
        {{cfg, "-vn:" + dir.file("vn.json")}, "failed to load VN override file '" + dir.file("vn.json") + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatal);
        DaemonProcess daemon(c.args, out(), false);
        EXPECT_EQ(1, exitCode(daemon.wait()));
        EXPECT_NE(std::string::npos, daemon.output().find(c.fatal));
    }
}

// The whole process, engine interface and daemon, over a log level that is
// no level, in CORVEL_LOG_LEVEL (which both read) or on the command line:
// the level stays 3 (the info line about the configuration is written; it
// used to turn into 0, fatal lines only) and each bad value gets exactly
// one warning.  0 silences all but the fatal line; an empty value changes
// nothing, silently.
TEST_F(Daemon, ALogLevelThatIsNoLevelKeepsTheLevelWithOneWarning)
{
    const struct
    {
        const char* environment;
        const char* option;  // null: none
        bool info;
        size_t environmentWarnings;
        size_t optionWarnings;
    } cases[] = {
        {"debug", nullptr, true, 1, 0}, {"abc", nullptr, true, 1, 0},   {"3x", nullptr, true, 1, 0},
        {"7", nullptr, true, 1, 0},     {"-1", nullptr, true, 1, 0},    {" 4", nullptr, true, 1, 0},
        {"", nullptr, true, 0, 0},      {"0", nullptr, false, 0, 0},    {"4", nullptr, true, 0, 0},
        {"", "-ll:debug", true, 0, 1},  {"", "-loglevel:abc", true, 0, 1}, {"", "-ll:7", true, 0, 1},
        {"", "-ll:-1", true, 0, 1},     {"", "-ll:", true, 0, 0},       {"", "-ll:0", false, 0, 0},
        {"debug", "-ll:abc", true, 1, 1},
    };
    const std::string missing = dir.file("missing.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("CORVEL_LOG_LEVEL='") + c.environment + "' " + (c.option != nullptr ? c.option : ""));
        std::vector<std::string> args{"-cfg:" + missing};
        if (c.option != nullptr) {
            args.push_back(c.option);
        }
        DaemonProcess daemon(args, out(), false,
                             {std::string("CORVEL_LOG_LEVEL=") + c.environment, "CORVEL_LOG_SYSLOG=n"});
        EXPECT_EQ(1, exitCode(daemon.wait()));
        const std::string text = daemon.output();
        EXPECT_EQ(c.info ? 1u : 0u, occurrences(text, "I/main: loading configuration")) << text;
        EXPECT_EQ(c.environmentWarnings, occurrences(text, "is not a log level (0 to 4) - keeping level 3")) << text;
        EXPECT_EQ(c.optionWarnings, occurrences(text, "does not give a log level (0 to 4) - keeping level 3")) << text;
        EXPECT_EQ(c.environmentWarnings + c.optionWarnings, occurrences(text, "log level (0 to 4)")) << text;
        EXPECT_EQ(1u, occurrences(text, "F/main: failed to load configuration '" + missing + "'")) << text;
    }
}

// A server that cannot start is an exit with a non-zero status and its
// reason, not a quiet 0.
TEST_F(Daemon, AFailedStartExitsNonZeroWithTheReason)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const std::string cfg = writeConfiguration();
    ::unlink(dir.file("xlat.json").c_str());
    DaemonProcess daemon({cfg, "-mrs:30"}, out(), false);
    EXPECT_EQ(1, exitCode(daemon.wait()));
    const std::string text = daemon.output();
    EXPECT_NE(std::string::npos, text.find("could not read translation configuration"));
    EXPECT_NE(std::string::npos, text.find("the server failed to start"));
}

TEST_F(Daemon, ATimedRunWritesBannerAndReportAndStopsCleanly)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const int port = ServiceTest::freeTcpPort();
    const std::string cfg = writeConfiguration(",\"externalHealthCheckResponder\":{\"listenPort\":" +
                                               std::to_string(port) + "}");
    DaemonProcess daemon({cfg, "-mrs:4", "-interactive", "-ll:4"}, out(), true);
    ASSERT_TRUE(daemon.waitForOutput("running in non-interactive mode"));
    // Two probes while it runs.
    for (int i = 0; i < 2; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        ::close(s);
    }
    EXPECT_EQ(0, exitCode(daemon.wait()));
    const std::string text = daemon.output();
    EXPECT_NE(std::string::npos, text.find("Corvel Quend version 1.263.9114 [RELEASE] for linux_x64"));
    EXPECT_NE(std::string::npos, text.find("Instance: "));
    EXPECT_EQ(0u, occurrences(text, "corvelquend> "));  // a timed run has no console
    EXPECT_NE(std::string::npos, text.find("D/QuendServer: onEngineStopped"));
    const Json report = Json::parse(TestSupport::readFile(dir.file("status.json")));
    EXPECT_EQ("daemon-test", report["id"]);
    EXPECT_EQ("1.263.9114", report["version"]);
    EXPECT_GE(report["uptime"].get<int>(), 1);
    // The probes are counted by the reports after them.
    EXPECT_EQ(2, report["healthChecks"]["count"]);
}

// SIGINT and SIGTERM stop the daemon cleanly whatever mode it runs in.
TEST_F(Daemon, ASignalStopsCleanlyInEveryMode)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const std::string cfg = writeConfiguration();
    const struct
    {
        const char* mode;
        std::vector<std::string> args;
        const char* ready;
        int signal;
    } cases[] = {
        {"wait", {cfg, "-ll:4"}, "reached non-interactive running state", SIGTERM},
        {"timed", {cfg, "-ll:4", "-mrs:600"}, "running in non-interactive mode", SIGINT},
        {"console", {cfg, "-ll:4", "-interactive"}, "corvelquend> ", SIGTERM},
        {"console", {cfg, "-ll:4", "-interactive"}, "corvelquend> ", SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
        DaemonProcess daemon(c.args, out(), true);
        ASSERT_TRUE(daemon.waitForOutput(c.ready));
        // The engine starts on its own queue after the daemon says it runs:
        // a signal before the server has heard of the start stops an engine
        // it never asks to stop, whose stopped report may then come after
        // the log has ended (seen on a loaded machine).
        ASSERT_TRUE(daemon.waitForOutput("D/QuendServer: onEngineStarted"));
        daemon.signal(c.signal);
        EXPECT_EQ(0, exitCode(daemon.wait()));
        const std::string text = daemon.output();
        // The engine reported its stop to the server, and the log goes on
        // past the engine's shutdown to the daemon's own end.
        EXPECT_NE(std::string::npos, text.find("D/QuendServer: onEngineStopped"));
        EXPECT_TRUE(endsWith(lastLine(text), "D/main: stopped")) << lastLine(text);
    }
}

// A changed service file is read again while the daemon runs: a broken
// one is refused with its line, a good one silently, and neither changes
// what runs (the status report keeps its file and identity) until the next
// start.  Each change moves the file's time on by whole seconds, which is
// all the watcher compares.
TEST_F(Daemon, AChangedServiceFileIsReadAgainAndNotApplied)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const std::string cfg = writeConfiguration(",\"serviceConfigurationFileCheckSecs\":1");
    const std::string good = TestSupport::readFile(dir.file("service.json"));
    DaemonProcess daemon({cfg, "-ll:4"}, out(), false);
    ASSERT_TRUE(daemon.waitForOutput("reached non-interactive running state"));
    const std::string seen = "D/ContentWatcher: '" + dir.file("service.json") + "' changed";
    const auto changes = [&] {
        const std::string text = daemon.output();
        return occurrences(text, seen) - occurrences(text, seen + " for the first time");
    };
    const std::string refused = "E/main: policy file changed but cannot be loaded";
    // A change before the watcher's first look would be its first sighting.
    ASSERT_TRUE(daemon.waitForOutput(seen + " for the first time"));

    time_t stamp = ::time(nullptr) + 10;
    // Renamed into place with its time already set, so the watcher never
    // sees a half-written file or one change as two.
    auto rewrite = [&](const std::string& text) {
        TestSupport::writeFile(dir.file("service.new"), text);
        stamp += 10;
        const timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("service.new").c_str(), times, 0));
        ASSERT_EQ(0, ::rename(dir.file("service.new").c_str(), dir.file("service.json").c_str()));
    };
    Json moved = Json::parse(good);
    moved.merge_patch(Json::parse("{\"id\":\"renamed\",\"statusReport\":{\"fileName\":\"" +
                                  dir.file("moved.json") + "\"},\"proxy\":{\"port\":7}}"));
    const struct
    {
        const char* what;
        std::string text;
        size_t refusals;
    } cases[] = {
        {"cut short", good.substr(0, good.size() / 2), 1},
        {"empty", "", 2},
        {"moved and renamed", moved.dump(), 2},
        {"back as it was", good, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        rewrite(cases[i].text);
        ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return changes() == i + 1; },
                                                60000));
        // The refusal follows the watcher's line; a good file leaves no
        // line, which the next change (on the same thread) proves.
        EXPECT_TRUE(TimerTestSupport::waitUntil(
            [&] { return occurrences(daemon.output(), refused) >= cases[i].refusals; }, 60000));
        EXPECT_EQ(cases[i].refusals, occurrences(daemon.output(), refused));
    }
    // A report written after the last change still comes from the running
    // configuration.
    const auto uptime = [&] {
        try {
            return Json::parse(TestSupport::readFile(dir.file("status.json"))).value("uptime", -1);
        } catch (const Json::exception&) {
            return -1;
        }
    };
    const int before = uptime();
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return uptime() > before; }, 60000));
    EXPECT_EQ("daemon-test", Json::parse(TestSupport::readFile(dir.file("status.json")))["id"]);
    EXPECT_NE(0, ::access(dir.file("moved.json").c_str(), F_OK));
    EXPECT_EQ(2u, occurrences(daemon.output(), refused));
    daemon.signal(SIGTERM);
    EXPECT_EQ(0, exitCode(daemon.wait()));
}

TEST_F(Daemon, ConsoleCommandsAndQuit)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    DaemonProcess daemon({writeConfiguration(), "-interactive"}, out(), true);
    ASSERT_TRUE(daemon.waitForOutput("corvelquend> "));
    daemon.write("?\ncfg\ne\ns\nq\n");
    EXPECT_EQ(0, exitCode(daemon.wait()));
    const std::string text = daemon.output();
    EXPECT_NE(std::string::npos, text.find("?.....................help\nq.....................quit\n"));
    EXPECT_EQ(5u, occurrences(text, "corvelquend> "));
}

// At the end of console input the daemon goes on running until a signal,
// without prompting in a loop.
TEST_F(Daemon, EndOfConsoleInputRunsUntilASignal)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    DaemonProcess daemon({writeConfiguration(), "-interactive", "-ll:4"}, out(), true);
    ASSERT_TRUE(daemon.waitForOutput("corvelquend> "));
    daemon.closeInput();
    ASSERT_TRUE(daemon.waitForOutput("end of console input"));
    // Still running: the next status report is written after this.
    ::unlink(dir.file("status.json").c_str());
    ASSERT_TRUE(TimerTestSupport::waitUntil(
        [&] { return !TestSupport::readFile(dir.file("status.json")).empty(); }, 60000));
    daemon.signal(SIGINT);
    EXPECT_EQ(0, exitCode(daemon.wait()));
    EXPECT_EQ(1u, occurrences(daemon.output(), "corvelquend> "));
}

// A status command that runs on (30 s, beyond the command's own limit and the
// hung-shutdown bound) is killed by the stop, and the report queued behind it
// (one is due every second) launches it no more: the daemon exits cleanly,
// well before the hung-shutdown monitor would kill it, with the kill and the
// end of the stop in its log.  The hung-shutdown monitor itself has tests of
// its own (DaemonMainTest).
TEST_F(Daemon, AStopEndsASlowStatusCommandInsteadOfHanging)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const std::string cfg = writeConfiguration();
    std::string text = TestSupport::readFile(dir.file("service.json"));
    const std::string marker = "\"intervalSecs\":1,";
    text.insert(text.find(marker) + marker.size(), "\"runCmd\":\"echo launched >> " + dir.file("launches") +
                                                       "; touch " + dir.file("started") + "; sleep 30\",");
    TestSupport::writeFile(dir.file("service.json"), text);
    DaemonProcess daemon({cfg, "-ll:4"}, out(), false);
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return ::access(dir.file("started").c_str(), F_OK) == 0; }, 60000));
    // Reports come due every second meanwhile and wait behind the command.
    // Nothing outside the daemon shows one waiting, so this only makes it
    // likely; the fake-clocked StatusReport test pins the queued report down.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    daemon.signal(SIGTERM);
    const int status = daemon.wait(60000);
    ASSERT_NE(-1, status);
    const std::string output = daemon.output();
    EXPECT_EQ(0, exitCode(status)) << output;
    EXPECT_EQ(std::string::npos, output.find("ERROR: killing process due to hung shutdown"));
    const size_t killed = output.find("W/QuendServer: status command still running at stop: 1 killed");
    const size_t serverStopped = output.find("D/QuendServer: stopped");
    ASSERT_NE(std::string::npos, killed) << output;
    ASSERT_NE(std::string::npos, serverStopped) << output;
    EXPECT_LT(killed, serverStopped);
    EXPECT_EQ(1u, occurrences(output, "status command still running at stop"));
    EXPECT_EQ("launched\n", TestSupport::readFile(dir.file("launches")));
    EXPECT_TRUE(endsWith(lastLine(output), "D/main: stopped")) << lastLine(output);
}

// How far a stopped daemon's start-up has come, as /proc shows it.
enum class StartUp
{
    notYet,            // not the daemon yet, or before its load-time set-up
    beforeTheHandler,  // in its load-time set-up or after, no quit handler yet
    handlerInstalled,
};

StartUp startUpOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX] = {};
    const ssize_t length = ::readlink((proc + "/exe").c_str(), exe, sizeof(exe) - 1);
    char* daemon = ::realpath(daemonPath().c_str(), nullptr);
    const bool exec = daemon != nullptr && length > 0 && std::string(exe, static_cast<size_t>(length)) == daemon;
    std::free(daemon);
    if (!exec) {
        return StartUp::notYet;
    }
    // "SigIgn:\t0000000000001000" and so on: signal n is bit n - 1.
    const auto mask = [status = TestSupport::readFile(proc + "/status")](const std::string& name) {
        const size_t at = status.find("\n" + name + ":\t");
        return at == std::string::npos ? 0ull : std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
    };
    const auto has = [](unsigned long long set, int number) { return (set >> (number - 1) & 1) != 0; };
    if (has(mask("SigCgt"), SIGTERM) && has(mask("SigCgt"), SIGINT)) {
        return StartUp::handlerInstalled;
    }
    // The engine's load-time set-up ignores SIGPIPE (the launcher left it
    // at its default), and it runs after the daemon's first instruction, an
    // initialiser of the executable's own ordered before every other.
    return has(mask("SigIgn"), SIGPIPE) ? StartUp::beforeTheHandler : StartUp::notYet;
}

// SIGTERM or SIGINT at any moment of the start-up stops the daemon cleanly:
// held from its first instruction to the handler, it then stops the daemon
// as one during the run would (exit 0, the stop logged to its end).  The
// launcher blocks nothing.  Before the daemon's first instruction nothing of
// it can hold a signal, whose default action would end it, so the test
// signals only a daemon it has stopped (SIGSTOP) and seen past that point
// (startUpOf).  Each run goes on stopping it, looking and letting it go
// until a given number of such sightings: the signals land at several
// points of the start-up, counted in steps rather than time - the first
// ones, as a rule, before the daemon installs its handler, where only its
// early hold keeps the signal from ending it, later ones after.
TEST_F(Daemon, ASignalEarlyInTheStartUpStopsCleanly)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const std::string cfg = writeConfiguration();
    int beforeTheHandler = 0;
    int run = 0;
    for (const int sightings : {1, 1, 1, 1, 4, 16, 64, 1024, 4096}) {
        const int signal = ++run % 2 == 0 ? SIGINT : SIGTERM;
        SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + " at sighting " +
                     std::to_string(sightings));
        DaemonProcess daemon({cfg, "-ll:4"}, out(), false);
        StartUp seen = StartUp::notYet;
        for (int seenPast = 0; seenPast < sightings;) {
            ASSERT_TRUE(daemon.suspend()) << daemon.trouble() << "\n" << daemon.output();
            seen = startUpOf(daemon.pid());
            seenPast += seen != StartUp::notYet ? 1 : 0;
            if (seenPast < sightings) {
                daemon.resume();
            }
        }
        beforeTheHandler += seen == StartUp::beforeTheHandler ? 1 : 0;
        daemon.signal(signal);
        daemon.resume();
        const int status = daemon.wait(60000);
        ASSERT_NE(-1, status);
        const std::string output = daemon.output();
        EXPECT_EQ(0, exitCode(status)) << (seen == StartUp::beforeTheHandler ? "before" : "after")
                                       << " the handler\n" << output;
        EXPECT_NE(std::string::npos, output.find("D/main: stopping...")) << output;
        EXPECT_TRUE(endsWith(lastLine(output), "D/main: stopped")) << lastLine(output);
    }
    RecordProperty("signalsBeforeTheHandler", beforeTheHandler);
    std::printf("%d of %d signals came before the daemon's handler\n", beforeTheHandler, run);
}

TEST_F(Daemon, APasswordOnTheCommandLineIsWarnedAbout)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    DaemonProcess daemon({writeConfiguration(), "-csp:00ff", "-mrs:1"}, out(), false);
    EXPECT_EQ(0, exitCode(daemon.wait()));
    EXPECT_NE(std::string::npos, daemon.output().find("certificate store password was given on the command line"));
    DaemonProcess quiet({writeConfiguration(), "-mrs:1"}, out(), false, {"CORVEL_CERT_STORE_PASSWORD_HEX=00ff"});
    EXPECT_EQ(0, exitCode(quiet.wait()));
    EXPECT_EQ(std::string::npos, quiet.output().find("given on the command line"));
}

} // namespace
