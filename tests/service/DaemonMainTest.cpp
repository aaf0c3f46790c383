// The daemon's entry pieces in process: the command line, the banner, the
// console, the certificate store password's sources and the hung-shutdown
// monitor's loop.

#include "service/DaemonMain.hpp"

#include "runtime/utils/Env.hpp"
#include "service/ServiceConfiguration.hpp"
#include "service/TranslationConfiguration.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace
{

// The result points into the arguments: they stay until the next call.
Daemon::CommandLine parse(std::vector<std::string> args)
{
    static std::vector<std::string> keep;
    keep = std::move(args);
    keep.insert(keep.begin(), "corvelquendd");
    std::vector<char*> argv;
    for (std::string& arg : keep) {
        argv.push_back(arg.data());
    }
    return Daemon::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(DaemonCommandLine, OutcomesInOrderOfTheArguments)
{
    using C = Daemon::CommandLine;
    const struct
    {
        std::vector<std::string> args;
        C::Outcome outcome;
    } cases[] = {
        {{}, C::run},
        {{"--version"}, C::version},
        {{"--version", "-bogus"}, C::version},
        {{"-bogus", "--version"}, C::usage},
        {{"-getdeviceid", "-fips"}, C::getDeviceId},
        {{"-fips"}, C::usage},
        {{"-interactive", "-mrs:5", "-nosyslog", "-ll:2", "-cfg:x", "-vn:y", "-id:z", "-cs:c", "-csp:00"}, C::run},
        {{"-cfg"}, C::usage},
        {{"-Interactive"}, C::usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(c.outcome, parse(c.args).outcome);
    }
}

TEST(DaemonCommandLine, ValuesAndLaterOccurrencesWin)
{
    const auto line = parse({"-cfg:a.json", "-cfg:b.json", "-id:me", "-vn:vn.json", "-cs:store", "-csp:ab",
                             "-interactive", "-mrs:5", "-nosyslog"});
    EXPECT_EQ("b.json", line.configurationPath);
    EXPECT_TRUE(line.haveConfigurationPath);
    EXPECT_STREQ("me", line.identity);
    EXPECT_STREQ("vn.json", line.vnOverride);
    EXPECT_STREQ("store", line.certStore);
    EXPECT_STREQ("ab", line.certStorePassword);
    EXPECT_TRUE(line.interactive);
    EXPECT_EQ(5, line.maxRunSecs);
    EXPECT_TRUE(line.noSyslog);
    EXPECT_EQ(std::string(5000, 'p').substr(0, 4096), parse({"-cfg:" + std::string(5000, 'p')}).configurationPath);
}

// A -ll:/-loglevel: value that is not a whole number 0 to 4 in digits
// leaves the level alone and is kept, whole, for its warning; an empty one
// is no value at all.
TEST(DaemonCommandLine, ALogLevelThatIsNoLevelIsSetAsideForItsWarning)
{
    const struct
    {
        std::vector<std::string> args;
        int level;
        std::vector<std::string> rejected;
    } cases[] = {
        {{"-ll:0"}, 0, {}},
        {{"-ll:4"}, 4, {}},
        {{"-loglevel:4"}, 4, {}},
        {{"-ll:"}, -1, {}},
        {{"-loglevel:"}, -1, {}},
        {{"-ll:debug"}, -1, {"-ll:debug"}},
        {{"-ll:abc"}, -1, {"-ll:abc"}},
        {{"-loglevel:abc"}, -1, {"-loglevel:abc"}},
        {{"-ll:3x"}, -1, {"-ll:3x"}},
        {{"-ll:7"}, -1, {"-ll:7"}},
        {{"-ll:-1"}, -1, {"-ll:-1"}},
        {{"-ll: 4"}, -1, {"-ll: 4"}},
        {{"-ll:2.5"}, -1, {"-ll:2.5"}},
        // The last level given wins; the refused ones around it change nothing.
        {{"-ll:2", "-ll:9"}, 2, {"-ll:9"}},
        {{"-ll:x", "-ll:1", "-ll:3", "-loglevel:y"}, 3, {"-ll:x", "-loglevel:y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Daemon::CommandLine line = parse(c.args);
        EXPECT_EQ(Daemon::CommandLine::run, line.outcome);
        EXPECT_EQ(c.level, line.logLevel);
        EXPECT_EQ(c.rejected, std::vector<std::string>(line.rejectedLogLevels.begin(), line.rejectedLogLevels.end()));
    }
}

// The levels the engine table was given, in order.
std::vector<unsigned>& engineLevels()
{
    static std::vector<unsigned> levels;
    return levels;
}

EngineSeam::EngineCalls levelRecordingEngine()
{
    engineLevels().clear();
    EngineSeam::EngineCalls calls = EngineSeam::unavailableEngineCalls();
    calls.corvelSetLogLevel = [](unsigned level) {
        engineLevels().push_back(level);
        return 0;
    };
    return calls;
}

// CORVEL_LOG_LEVEL and then -ll: as daemonMain applies them, with a process
// logger of the test's at level 2 that no engine interface read the
// variable for: a level goes to the engine and the logger; anything else
// keeps 2 with one warning naming the value and the level kept.
TEST(DaemonLogLevel, AValueThatIsNoLevelKeepsTheLevelWithOneWarning)
{
    const struct
    {
        const char* value;  // null: unset
        int level;          // -1: not a level
        bool warned;
    } cases[] = {
        {nullptr, -1, false}, {"", -1, false},     {"0", 0, false},     {"4", 4, false},
        {"debug", -1, true},  {"abc", -1, true},   {"3x", -1, true},    {"7", -1, true},
        {"-1", -1, true},     {" 4", -1, true},
    };
    for (const auto& c : cases) {
        const std::string value = c.value != nullptr ? c.value : "";
        const std::vector<unsigned> applied =
            c.level >= 0 ? std::vector<unsigned>{static_cast<unsigned>(c.level)} : std::vector<unsigned>{};
        const int level = c.level >= 0 ? c.level : 2;
        {
            SCOPED_TRACE("CORVEL_LOG_LEVEL " + (c.value != nullptr ? "'" + value + "'" : "unset"));
            CapturingLogger log;
            log.setLevel(2);
            if (c.value != nullptr) {
                ::setenv("CORVEL_LOG_LEVEL", c.value, 1);
            } else {
                ::unsetenv("CORVEL_LOG_LEVEL");
            }
            const EngineSeam::EngineCalls engine = levelRecordingEngine();
            Daemon::applyEnvironmentLogLevel(engine);
            Daemon::applyCommandLineLogLevel(engine, parse({}));
            ::unsetenv("CORVEL_LOG_LEVEL");
            EXPECT_EQ(level, log.getLevel());
            EXPECT_EQ(applied, engineLevels());
            const std::vector<std::string> warned{"CORVEL_LOG_LEVEL '" + value +
                                                  "' is not a log level (0 to 4) - keeping level 2"};
            EXPECT_EQ(c.warned ? warned : std::vector<std::string>{}, log.texts(ILogger::Level::warning, "main"));
            EXPECT_EQ(c.warned ? 1u : 0u, log.lines().size());
        }
        for (const char* option : {"-ll:", "-loglevel:"}) {
            SCOPED_TRACE(option + value);
            CapturingLogger log;
            log.setLevel(2);
            ::unsetenv("CORVEL_LOG_LEVEL");
            const EngineSeam::EngineCalls engine = levelRecordingEngine();
            Daemon::applyEnvironmentLogLevel(engine);
            Daemon::applyCommandLineLogLevel(engine, parse({option + value}));
            EXPECT_EQ(level, log.getLevel());
            EXPECT_EQ(applied, engineLevels());
            const std::vector<std::string> warned{"'" + (option + value) +
                                                  "' does not give a log level (0 to 4) - keeping level 2"};
            EXPECT_EQ(c.warned ? warned : std::vector<std::string>{}, log.texts(ILogger::Level::warning, "main"));
            EXPECT_EQ(c.warned ? 1u : 0u, log.lines().size());
        }
    }
}

// The engine interface reads CORVEL_LOG_LEVEL as it makes the process
// logger and warns of a bad value then: the daemon's own reading, of the
// same logger, adds no second warning.  A command-line level set after the
// environment's goes to the engine after it, and a refused one's warning
// names the level the command line left in force.
TEST(DaemonLogLevel, TheEnvironmentIsReportedOncePerLoggerAndTheCommandLineWinsAfterIt)
{
    CapturingLogger log;
    ::setenv("CORVEL_LOG_LEVEL", "debug", 1);
    EXPECT_EQ(-1, log.applyLevelEnvironment("interface"));
    const EngineSeam::EngineCalls engine = levelRecordingEngine();
    Daemon::applyEnvironmentLogLevel(engine);
    ::setenv("CORVEL_LOG_LEVEL", "1", 1);
    Daemon::applyEnvironmentLogLevel(engine);
    ::unsetenv("CORVEL_LOG_LEVEL");
    Daemon::applyCommandLineLogLevel(engine, parse({"-ll:3", "-ll:9"}));
    EXPECT_EQ(3, log.getLevel());
    EXPECT_EQ((std::vector<unsigned>{1, 3}), engineLevels());
    EXPECT_EQ((std::vector<std::string>{"CORVEL_LOG_LEVEL 'debug' is not a log level (0 to 4) - keeping level 4"}),
              log.texts(ILogger::Level::warning, "interface"));
    EXPECT_EQ((std::vector<std::string>{"'-ll:9' does not give a log level (0 to 4) - keeping level 3"}),
              log.texts(ILogger::Level::warning, "main"));
    EXPECT_EQ(2u, log.lines().size());
}

TEST(DaemonBanner, SevenLinesWithVersionBuildAndInstance)
{
    const std::string id = Daemon::newInstanceId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    const std::string banner = Daemon::bannerText(id);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = banner.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(banner.substr(start, end - start));
    }
    ASSERT_EQ(7u, lines.size());
    EXPECT_EQ(std::string(81, '-'), lines[0]);
    EXPECT_EQ("Corvel Quend version 1.263.9114 [RELEASE] for linux_x64", lines[1]);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("Build time: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} @ \\d\\d:\\d\\d:\\d\\d")));
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("Revision: [^.]+\\.[^.]+\\.[^.]+")));
    EXPECT_EQ("Instance: " + id, lines[5]);
    EXPECT_EQ(lines[0], lines[6]);
}

class DaemonConsole : public ::testing::Test
{
protected:
    // Runs the console over input; returns its result and what it wrote.
    bool run(const std::string& input)
    {
        in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        char* buffer = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        const bool result = Daemon::runConsole(in, out, nullptr, quit, [this] { quit.store(true); });
        std::fclose(out);
        output.assign(buffer, size);
        std::free(buffer);
        std::fclose(in);
        return result;
    }
    CapturingLogger log;
    std::atomic<bool> quit{false};
    std::FILE* in = nullptr;
    std::string output;
};

TEST_F(DaemonConsole, HelpThenQuit)
{
    EXPECT_TRUE(run("?\nq\nafter\n"));
    EXPECT_EQ("corvelquend> ?.....................help\n"
              "q.....................quit\n"
              "cfg...................show configuration\n"
              "lm....................log mute\n"
              "lu....................log unmute\n"
              "s.....................show stats\n"
              "e.....................show sessions\n"
              "corvelquend> ",
              output);
    EXPECT_TRUE(quit.load());
}

TEST_F(DaemonConsole, EndOfInputLeavesTheConsoleWithoutSpinning)
{
    EXPECT_FALSE(run("cfg\ne\nunknown\n\n"));
    // One prompt per line read and one for the end: no loop on the end.
    EXPECT_EQ("corvelquend> corvelquend> corvelquend> corvelquend> corvelquend> ", output);
    EXPECT_FALSE(quit.load());
}

// Input whose every read fails (a folder here; a terminal that went away
// does the same) is left like the end of input, with the reason logged: one
// prompt, not a loop prompting as fast as the reads fail.
TEST_F(DaemonConsole, InputThatCannotBeReadLeavesTheConsoleWithoutSpinning)
{
    TestSupport::TempDir dir;
    std::FILE* folder = std::fopen(dir.path().c_str(), "r");
    ASSERT_NE(folder, nullptr);
    // Counts the prompts; a console that keeps prompting is told to quit
    // after three, so the test ends either way.
    struct Prompts
    {
        std::atomic<bool>* quit;
        int count = 0;
    } prompts{&quit};
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
        auto* seen = static_cast<Prompts*>(cookie);
        const std::string text(data, size);
        for (size_t at = text.find("corvelquend> "); at != std::string::npos; at = text.find("corvelquend> ", at + 1)) {
            if (++seen->count == 3) {
                seen->quit->store(true);
            }
        }
        return static_cast<ssize_t>(size);
    };
    std::FILE* out = fopencookie(&prompts, "w", io);
    ASSERT_NE(out, nullptr);

    const bool result = Daemon::runConsole(folder, out, nullptr, quit, [this] { quit.store(true); });
    std::fclose(out);
    std::fclose(folder);
    EXPECT_FALSE(result);
    EXPECT_EQ(prompts.count, 1);
    EXPECT_FALSE(quit.load());
    const std::vector<std::string> errors = log.texts(ILogger::Level::error, "main");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "console input cannot be read: Is a directory");
}

TEST_F(DaemonConsole, ReturnsAtOnceWhenQuitIsAlreadySet)
{
    quit.store(true);
    EXPECT_TRUE(run("?\n"));
    EXPECT_EQ("", output);
}

TEST_F(DaemonConsole, MuteAndUnmuteSetTheLoggerLevel)
{
    run("lm\n");
    EXPECT_EQ(1, log.getLevel());
    run("lu\n");
    EXPECT_EQ(4, log.getLevel());
}

TEST(DaemonShutdownMonitor, KillsOnlyWhenTheStopOutlastsTheLimit)
{
    std::atomic<bool> stopping{true};
    int64_t clock = 0;
    int kills = 0;
    int sleeps = 0;
    // The stop ends after 5 s: no kill.
    Daemon::watchShutdown(
        stopping, 9999, [&] { return clock; },
        [&](int64_t ms) {
            clock += ms;
            if (++sleeps == 50) {
                stopping.store(false);
            }
        },
        [&] { ++kills; });
    EXPECT_EQ(0, kills);
    // A stop that hangs: killed once after the limit.
    stopping.store(true);
    clock = 0;
    int64_t killedAt = -1;
    Daemon::watchShutdown(
        stopping, 9999, [&] { return clock; }, [&](int64_t ms) { clock += ms; },
        [&] {
            ++kills;
            killedAt = clock;
        });
    EXPECT_EQ(1, kills);
    EXPECT_EQ(10000, killedAt);
}

class CertStorePassword : public ::testing::Test
{
protected:
    void TearDown() override
    {
        ::unsetenv(Daemon::kPasswordEnv);
        ::unsetenv(Daemon::kPasswordFileEnv);
    }
    CapturingLogger log;
    TestSupport::TempDir dir;
    std::string password;
    bool given = false;
    std::string source;
};

TEST_F(CertStorePassword, CommandLineWinsWithAWarning)
{
    ::setenv(Daemon::kPasswordEnv, "aa", 1);
    ASSERT_TRUE(Daemon::resolveCertStorePassword("0011", password, given, source));
    EXPECT_TRUE(given);
    EXPECT_EQ("0011", password);
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::warning, "main", "given on the command line").size());
}

TEST_F(CertStorePassword, FileThenEnvironmentWithoutWarning)
{
    TestSupport::writeFile(dir.file("pw"), "c0ffee\nsecond line\n");
    ::setenv(Daemon::kPasswordFileEnv, dir.file("pw").c_str(), 1);
    ::setenv(Daemon::kPasswordEnv, "aa", 1);
    ASSERT_TRUE(Daemon::resolveCertStorePassword(nullptr, password, given, source));
    EXPECT_EQ("c0ffee", password);
    EXPECT_EQ(Daemon::kPasswordFileEnv, source);
    ::unsetenv(Daemon::kPasswordFileEnv);
    ASSERT_TRUE(Daemon::resolveCertStorePassword(nullptr, password, given, source));
    EXPECT_EQ("aa", password);
    ::unsetenv(Daemon::kPasswordEnv);
    ASSERT_TRUE(Daemon::resolveCertStorePassword(nullptr, password, given, source));
    EXPECT_FALSE(given);
    EXPECT_TRUE(log.texts(ILogger::Level::warning, "main").empty());
    // Nothing logged the password itself.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("c0ffee"));
    }
}

TEST_F(CertStorePassword, AnUnreadableFileIsAnError)
{
    ::setenv(Daemon::kPasswordFileEnv, dir.file("missing").c_str(), 1);
    EXPECT_FALSE(Daemon::resolveCertStorePassword(nullptr, password, given, source));
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::fatal, "main", "cannot read the certificate store "
                                                                                  "password file")
                      .size());
}

} // namespace

namespace
{

// The demo that scripts/run starts: its files load as they are, one session
// of two audio groups, PCMU and Opus.
TEST(DemoConfiguration, LoadsAsOneSessionOfTwoGroups)
{
    CapturingLogger log;
    TestSupport::TempDir dir;
    for (const char* name : {"corvelquendd_conf.json", "translation.json"}) {
        TestSupport::writeFile(dir.file(name), TestSupport::readFile(TestSupport::sourceDir() + "/service/demo/" + name));
    }
    ConfigurationObjects::QuendServerConfiguration service;
    ASSERT_TRUE(loadServiceConfiguration(dir.file("corvelquendd_conf.json").c_str(), service, nullptr, nullptr, nullptr));
    EXPECT_EQ("translation.json", service.quendConfigurationFileName);
    EXPECT_EQ(47100, service.proxy.port);
    EXPECT_TRUE(service.statusReport.enabled);
    ConfigurationObjects::XlatQuendConfiguration xlat;
    ASSERT_TRUE(loadQuendConfigurationFile(dir.file("translation.json"), xlat));
    ASSERT_EQ(1u, xlat.sessions.size());
    ASSERT_EQ(2u, xlat.groups.size());
    EXPECT_EQ(1, xlat.groups[0].txAudio.encoder);   // PCMU
    EXPECT_EQ(21, xlat.groups[1].txAudio.encoder);  // Opus
    EXPECT_EQ("en", xlat.groups[0].languageCode);
    EXPECT_EQ("fr", xlat.groups[1].languageCode);
}

} // namespace
