// The engine object: start, stop, clean-up, database mark, pools, modules.

#include "tests/engine/core/EngineTestSupport.hpp"

#include "engine/media/LoadableModule.hpp"
#include "engine/media/RtpPayloadManager.hpp"

#include "runtime/TaskExecutor.hpp"

#include "tests/support/CapturingLogger.hpp"

#include <unistd.h>

#include <cstdlib>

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
    const std::string query = "sqlite3 '" + path + "' \"SELECT value FROM engine_kv_pairs WHERE key='shutdown_ok';\"";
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
    EXPECT_EQ(0u, _log.count(ILogger::Level::warning, "Engine", "database was not shut down cleanly - flagging for rebuild"));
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

TEST_F(EngineLifeCycleTest, ExternalModulesLoadInOrderAndStopAtTheFirstRefusal)
{
    const std::string folder = EngineTest::binaryFolder();
    const std::string log = _dir.file("modules.log");
    ::setenv("CORVEL_TEST_MODULE_LOG", log.c_str(), 1);
    struct Row
    {
        std::string variant;
        std::string reason;
    };
    const std::vector<Row> refused{
        {"null_entry", "has a null entry in its function table"},
        {"old_version", "interface version 2, expected 1"},
        {"no_entry", "has no entry symbol CorvelLM_XVT"},
        {"missing", "cannot open module"},
    };
    for (const Row& row : refused) {
        std::remove(log.c_str());
        const std::string bad = folder + "corvel_test_codec_" + row.variant + ".so";
        nlohmann::json modules = nlohmann::json::array(
            {{{"name", "first"}, {"file", folder + "corvel_test_codec_good.so"}, {"configuration", {{"k", 1}}}},
             {{"name", "second"}, {"file", bad}},
             {{"name", "third"}, {"file", folder + "corvel_test_codec_good.so"}}});
        auto engine = makeEngine({{"externalCodecs", modules}});
        engine->start();
        std::vector<const RtpPayloadManager::CodecEntry*> external;
        for (const auto& [key, entry] : engine->getRtpPayloadManager()->codecs()) {
            if (entry.externalModule != nullptr) {
                external.push_back(&entry);
            }
        }
        ASSERT_EQ(1u, external.size()) << row.variant;
        EXPECT_EQ("first", external[0]->name);
        EXPECT_EQ(101, external[0]->rtpPayloadType);
        ASSERT_NE(nullptr, external[0]->externalModule->descriptor());
        EXPECT_EQ(8000, external[0]->externalModule->descriptor()->samplingRate);
        EXPECT_EQ(-1, external[0]->externalModule->descriptor()->channels);  // absent in the descriptor
        EXPECT_EQ(1u, _log.count(ILogger::Level::fatal, "Engine", "cannot load module '" + bad + "'")) << row.variant;
        bool reasonLogged = false;
        for (const std::string& text : _log.texts(ILogger::Level::error, "LoadableModule")) {
            reasonLogged = reasonLogged || (text.find(row.reason) != std::string::npos && text.find(bad) != std::string::npos);
        }
        EXPECT_TRUE(reasonLogged) << row.variant;
        finish(engine);
        // The refused module ran nothing; the first ran its whole life.
        EXPECT_EQ("good initialize {\"k\":1}\ngood descriptor \ngood shutdown \n", TestSupport::readFile(log))
            << row.variant;
    }
    ::unsetenv("CORVEL_TEST_MODULE_LOG");
}

} // namespace
