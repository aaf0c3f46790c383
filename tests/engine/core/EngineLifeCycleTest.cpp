// The engine object: start, stop, clean-up, database mark, pools, modules.

#include "tests/engine/core/EngineTestSupport.hpp"

#include "engine/media/LoadableModule.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "engine/relay/Leaf.hpp"

#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/engine/media/TestCodecModules.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace
{

using EngineTest::basePolicy;
using EngineTest::RecordingEngine;

class EngineLifeCycleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _identity = EngineTest::makeIdentity(_dir);
    }

    std::unique_ptr<RecordingEngine> makeEngine(const nlohmann::json& extra)
    {
        auto engine = std::make_unique<RecordingEngine>();
        engine->performInitialization();
        EXPECT_TRUE(engine->setPolicy(basePolicy(_dir, _identity, extra).dump().c_str()));
        return engine;
    }

    static void finish(std::unique_ptr<RecordingEngine>& engine)
    {
        engine->stop();
        engine->performCleanup();
        engine.reset();
    }

    CapturingLogger _log;
    TestSupport::TempDir _dir;
    EngineTest::Identity _identity;
};

int gStopped = 0;
void countStopped()
{
    ++gStopped;
}

TEST_F(EngineLifeCycleTest, FileDatabaseCarriesTheCleanShutdownMark)
{
    CORVEL_REQUIRE_PROGRAM("sqlite3");
    auto engine = makeEngine({{"database", {{"type", 2}, {"fixedFileName", "engine db.sqlite"}}}});
    const std::string path = _dir.path() + "/engine db.sqlite";
    EXPECT_EQ(path, engine->databasePath());
    engine->setStoppedHandler(&countStopped);
    gStopped = 0;

    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(engine->start());  // a second start does nothing
    std::string value;
    const std::string query = "sqlite3 -cmd '.timeout 20000' '" + path + "' \"SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';\"";
    ASSERT_EQ(0, TestSupport::runCommand(query, &value));
    EXPECT_EQ("0\n", value);

    engine->stop();
    EXPECT_EQ(1, gStopped);
    value.clear();
    ASSERT_EQ(0, TestSupport::runCommand(query, &value));
    EXPECT_EQ("1\n", value);

    // Started again: the clean mark of the previous run means no rebuild.
    EXPECT_TRUE(engine->start());
    engine->stop();
    EXPECT_EQ(2, gStopped);
    EXPECT_EQ(0u, _log.count(ILogger::Level::info, "Engine", "database: detected previously unexpected shutdown"));
    engine->performCleanup();
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "_internal_stop already stopped"));
}

TEST_F(EngineLifeCycleTest, StopWithoutStartRaisesNoStoppedEventAndCleanupStillRuns)
{
    auto engine = makeEngine(nlohmann::json::object());
    engine->setStoppedHandler(&countStopped);
    gStopped = 0;
    engine->stop();
    EXPECT_EQ(0, gStopped);
    EXPECT_FALSE(engine->mainExecutor().isAccepting());
    EXPECT_FALSE(engine->slowIoExecutor().isAccepting());
    engine->performCleanup();
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "_internal_stop already stopped"));
}

TEST_F(EngineLifeCycleTest, DisabledDatabaseCreatesNoFile)
{
    ::setenv("CORVEL_DISABLE_DATABASE", "yes", 1);
    auto engine = makeEngine({{"database", {{"type", 2}}}});
    engine->start();
    engine->stop();
    ::unsetenv("CORVEL_DISABLE_DATABASE");
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Engine", "database operation has been disabled by environment"));
    EXPECT_TRUE(TestSupport::readFile(_dir.path() + "/corvel-engine.sqlite").empty());
    finish(engine);
}

TEST_F(EngineLifeCycleTest, PacketAllocatorHonoursTypesAndTheActiveLimit)
{
    auto engine = makeEngine({{"internals", {{"tuning", {{"maxActiveRtpObjects", 2}}}}}});
    engine->start();
    IPooledPacket* a = engine->allocatePacket(0);
    IPooledPacket* b = engine->allocatePacket(0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(nullptr, engine->allocatePacket(0));
    EXPECT_EQ(nullptr, engine->allocatePacket(2));
    IPooledPacket* blob = engine->allocatePacket(1);
    ASSERT_NE(nullptr, blob);
    a->releaseToPool();
    b->releaseToPool();
    blob->releaseToPool();
    EXPECT_TRUE(Engine::isRtpProcessorAllowed());  // limit 0: no limit
    finish(engine);
}

// A stop that keeps engineMainQ busy longer than the hang-detection time is
// an orderly stop, not a hang: the queues are closed before it and the
// watchdog never reports a closed queue (a reported hang would abort this
// test: abortOnHang).  The stop waits for a report command queued on slowIo
// before it closes the database.
TEST_F(EngineLifeCycleTest, StopLongerThanTheHangDetectionIsNotAHang)
{
    const std::string marker = _dir.file("command-finished");
    nlohmann::json extra = {
        {"internals", {{"housekeeperIntervalMs", 100}, {"watchdog", {{"hangDetectionMs", 2000}, {"intervalMs", 4001}}}}},
        {"database", {{"type", 2}}},
        {"statusReport",
         {{"enabled", true}, {"intervalSecs", 3600}, {"fileName", _dir.file("r.json")}, {"runCmd", "sleep 5; touch " + marker}}}};
    auto engine = makeEngine(extra);
    engine->start();
    for (int i = 0; i < 4000 && TestSupport::readFile(_dir.file("r.json")).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto before = std::chrono::steady_clock::now();
    engine->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(0, ::access(marker.c_str(), F_OK));  // drained before the close
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    for (const CapturingLogger::Line& line : _log.lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("detected hang")) << line.text;
    }
    finish(engine);
}

// Each broken module gives its own fatal line, leaves no library mapped and
// stops the loading of the modules after it; the engine starts regardless,
// and the module loaded before it runs its whole life.
TEST_F(EngineLifeCycleTest, ExternalModulesLoadInOrderAndStopAtTheFirstRefusal)
{
    TestCodecModules::CallRecord record(_dir.file("modules.log"));
    const std::string good = TestCodecModules::path("good");
    struct Row
    {
        std::string variant;
        std::string tag;
        std::string message;  // %s: the module's file; a prefix when it ends in "errno="
        bool loadFails;
        std::vector<std::string> calls;  // of the broken module
    };
    // Refused once initialised: shut down before its library is closed.
    const std::vector<std::string> initAndDescriptor{"CorvelLM_XVT", "initializeModule", "getModuleDescriptor",
                                                     "deinitializeModule"};
    const std::vector<Row> rows{
        {"missing", "Lm", "dlopen('%s') failed, errno=", true, {}},
        {"no_entry", "Lm", "cannot load symbol 'CorvelLM_XVT', errno=", true, {}},
        {"entry_fails", "Lm", "CorvelLM_XVT() failed in '%s'", true, {"CorvelLM_XVT"}},
        {"empty_entry", "Lm", "module 'second' left its table entry resetCodec() empty in '%s'", true, {"CorvelLM_XVT"}},
        {"init_fails", "Engine", "initializeModule() failed for module '%s'", false, {"CorvelLM_XVT", "initializeModule"}},
        {"descriptor_null", "Engine", "getModuleDescriptor() failed for module '%s'", false, initAndDescriptor},
        {"descriptor_empty", "Engine", "getModuleDescriptor() failed for module '%s'", false, initAndDescriptor},
        {"descriptor_not_json", "Engine", "getModuleDescriptor() failed for module '%s'", false, initAndDescriptor},
        {"descriptor_no_multiplier", "Engine", "getModuleDescriptor() failed for module '%s'", false, initAndDescriptor},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variant);
        record.clear();
        _log.clear();
        const std::string bad = row.variant == "missing" ? _dir.file("missing.so") : TestCodecModules::path(row.variant);
        nlohmann::json modules = nlohmann::json::array(
            {{{"name", "first"}, {"file", good}, {"configuration", {{"k", 1}}}},
             {{"name", "second"}, {"file", bad}},
             {{"name", "third"}, {"file", TestCodecModules::path("no_codec")}}});
        auto engine = makeEngine({{"externalCodecs", modules}});
        EXPECT_TRUE(engine->start());
        std::vector<const RtpPayloadManager::CodecEntry*> external;
        for (const auto& [key, entry] : engine->getRtpPayloadManager()->codecs()) {
            if (entry.externalModule != nullptr) {
                external.push_back(&entry);
            }
        }
        ASSERT_EQ(1u, external.size());
        EXPECT_EQ("first", external[0]->name);
        EXPECT_EQ(96, external[0]->rtpPayloadType);
        EXPECT_EQ(65580, external[0]->key);  // after the 43 rows of the built-in map
        ASSERT_NE(nullptr, external[0]->externalModule->descriptor());
        EXPECT_EQ(8000, external[0]->externalModule->descriptor()->samplingRate);
        EXPECT_EQ(1, external[0]->externalModule->descriptor()->channels);
        EXPECT_EQ(8, external[0]->externalModule->descriptor()->rtpTsMultiplier);
        EXPECT_EQ(1u, _log.count(ILogger::Level::info, "Engine", "loaded module '" + good + "'"));
        EXPECT_TRUE(TestCodecModules::isMapped(good));
        EXPECT_FALSE(TestCodecModules::isMapped(bad));
        EXPECT_FALSE(TestCodecModules::isMapped(TestCodecModules::path("no_codec")));

        std::string expected = row.message;
        if (const size_t at = expected.find("%s"); at != std::string::npos) {
            expected.replace(at, 2, bad);
        }
        const std::vector<std::string> fatal = _log.texts(ILogger::Level::fatal, row.tag);
        ASSERT_EQ(1u, fatal.size());
        if (expected.size() > 6 && expected.compare(expected.size() - 6, 6, "errno=") == 0) {
            EXPECT_EQ(0u, fatal[0].rfind(expected, 0)) << fatal[0];
        } else {
            EXPECT_EQ(expected, fatal[0]);
        }
        EXPECT_EQ(row.loadFails ? 1u : 0u, _log.count(ILogger::Level::fatal, "Engine", "cannot load module '" + bad + "'"));

        const int32_t key = external[0]->key;
        engine->stop();
        EXPECT_FALSE(TestCodecModules::isMapped(good));
        // The registry keeps the row but no longer reaches the deleted module.
        ASSERT_NE(nullptr, engine->getRtpPayloadManager()->entry(key));
        EXPECT_EQ(nullptr, engine->getRtpPayloadManager()->entry(key)->externalModule);
        EXPECT_EQ(nullptr, engine->getRtpPayloadManager()->createEncoder(key, false));
        EXPECT_EQ(nullptr, engine->getRtpPayloadManager()->createDecoderForPayloadType(96));
        engine->performCleanup();
        engine.reset();
        std::vector<std::string> goodCalls;
        std::vector<std::string> badCalls;
        for (const std::string& line : record.lines()) {
            const std::string variant = line.substr(0, line.find(' '));
            (variant == "good" ? goodCalls : badCalls).push_back(line.substr(variant.size() + 1));
        }
        EXPECT_EQ((std::vector<std::string>{"CorvelLM_XVT 12 513", "initializeModule {\"k\":1}", "getModuleDescriptor",
                                            "deinitializeModule"}),
                  goodCalls);
        std::vector<std::string> badNames;
        for (const std::string& call : badCalls) {
            badNames.push_back(call.substr(0, call.find(' ')));
        }
        EXPECT_EQ(row.calls, badNames);
    }
}

} // namespace

namespace
{

// Changes the host makes while the engine is stopped are not lost: the queue
// refuses the task then, and an ONLINE lost that way would keep every relay
// link from connecting after the next start.
TEST_F(EngineLifeCycleTest, PlatformChangesWhileStoppedStillTakeEffect)
{
    const std::string prefix = "CORVEL_PLATFORM_CHANGE_APP_";
    auto codes = [&](std::initializer_list<const char*> names) {
        nlohmann::json array = nlohmann::json::array();
        for (const char* name : names) {
            array.push_back(prefix + name);
        }
        return array.dump();
    };
    auto engine = makeEngine(nlohmann::json::object());
    ASSERT_TRUE(engine->start());
    engine->platformNotifyChanges(codes({"NETWORK_SYSTEM_OFFLINE", "AUDIO_SYSTEM_OFFLINE"}).c_str());
    ASSERT_TRUE(engine->mainExecutor().submitAndWait("drain", [] {}));
    EXPECT_FALSE(Leaf::networkOnline());
    EXPECT_FALSE(PlatformIsAudioAvailable());

    engine->stop();
    ASSERT_FALSE(engine->mainExecutor().isAccepting());
    engine->platformNotifyChanges(codes({"NETWORK_SYSTEM_ONLINE", "AUDIO_SYSTEM_ONLINE"}).c_str());
    EXPECT_TRUE(Leaf::networkOnline());
    EXPECT_TRUE(PlatformIsAudioAvailable());
    for (const char* name : {"NETWORK_SYSTEM_ONLINE", "AUDIO_SYSTEM_ONLINE"}) {
        EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "platformNotifyChanges '" + prefix + name + "'"))
            << name;
    }

    // A malformed list while stopped reports as it does while running.
    engine->platformNotifyChanges("not json");
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine", "exception in platformNotifyChanges!"));

    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(Leaf::networkOnline());
    finish(engine);
}

std::string refusalLine(const std::string& thread)
{
    return "cannot start thread \"" + thread + "\": " + std::generic_category().message(EAGAIN);
}

// A core thread the system refuses fails the engine's start with the
// refusal's line, instead of ending the process or leaving an engine that
// looks started without its housekeeping clock or its watchdogs; what had
// started is stopped again and the next start runs whole.
TEST_F(EngineLifeCycleTest, ACoreThreadRefusedAtStartFailsThatStartAndTheNextOneRuns)
{
    for (const char* thread : {"processMonitor", "timerManager", "engineMainQ-WD", "slowIo-WD"}) {
        SCOPED_TRACE(thread);
        auto engine = makeEngine(nlohmann::json::object());
        engine->setStoppedHandler(&countStopped);
        gStopped = 0;
        StartThreadTesting::refuse(thread);
        EXPECT_FALSE(engine->start());
        EXPECT_EQ(1, StartThreadTesting::refusedCount());
        EXPECT_EQ(1u, _log.count(ILogger::Level::error, "StartThread", refusalLine(thread)));
        EXPECT_FALSE(engine->isStarted());
        EXPECT_FALSE(engine->mainExecutor().isWatchdogRunning());
        EXPECT_FALSE(engine->slowIoExecutor().isWatchdogRunning());
        EXPECT_EQ(0, gStopped) << "a start that failed raises no stopped event";

        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(engine->isStarted());
        EXPECT_TRUE(engine->mainExecutor().isWatchdogRunning());
        EXPECT_TRUE(engine->slowIoExecutor().isWatchdogRunning());
        engine->stop();
        EXPECT_EQ(1, gStopped);
        finish(engine);
        _log.clear();
    }
    StartThreadTesting::clear();
}

// Without a thread for one of its queues the engine is not built: the
// construction throws, as the interface's initialisation expects of a step
// that fails, and the queue already started goes with it.
TEST_F(EngineLifeCycleTest, AQueueRefusedItsThreadFailsTheConstruction)
{
    for (const char* thread : {"engineMainQ", "slowIo"}) {
        SCOPED_TRACE(thread);
        StartThreadTesting::refuse(thread);
        EXPECT_THROW(RecordingEngine engine, std::system_error);
        EXPECT_EQ(1u, _log.count(ILogger::Level::error, "StartThread", refusalLine(thread)));
        StartThreadTesting::clear();
        auto engine = makeEngine(nlohmann::json::object());
        EXPECT_TRUE(engine->start());
        finish(engine);
    }
}

} // namespace
