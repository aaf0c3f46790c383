// The timeline store after the process that writes it is killed (SIGKILL) at
// whatever point it had reached: recording in several groups, ending
// events, grooming, or the rebuild at its own start.  A forked child runs
// the work until the parent kills it; the parent then reads what is left
// with the sqlite3 tool and the RIFF reader, starts a manager on it as the
// engine would after an unclean shutdown, and checks that nothing stored is
// corrupt, that every row names a whole, signed file, and that no file is
// left that no pass would ever take.

#include "engine/timeline/TimelineManager.hpp"

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/audio/RiffFile.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"

#include "crypto/LiteralVerifier.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/Files.hpp"

#include "tests/engine/timeline/TimelineTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using TimelineTest::identity;
using TimelineTest::sqliteTool;

// Appends each notification as one line ("<kind> <group> <event id>") with
// one write to an O_APPEND file: a killed process loses none it made.
class LineNotifier : public IGroupTimelineEventNotifier
{
public:
    explicit LineNotifier(const std::string& path) : _fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
    ~LineNotifier() override { ::close(_fd); }
    void onGroupTimelineEventStarted(const char*, const char*, const char*) override {}
    void onGroupTimelineEventUpdated(const char*, const char*, const char*) override {}
    void onGroupTimelineEventEnded(const char* group, const char* json, const char*) override
    {
        write("ended", group, nlohmann::json::parse(json)["id"].get<std::string>());
    }
    void onGroupTimelineGroomed(const char* group, const char* json, const char*) override
    {
        const nlohmann::json report = nlohmann::json::parse(json);
        for (const auto& id : report["events"]) {
            write("groomed", group, id.get<std::string>());
        }
    }

private:
    void write(const char* kind, const char* group, const std::string& id)
    {
        const std::string line = std::string(kind) + " " + group + " " + id + "\n";
        ASSERT_TRUE(Utils::writeAllToFd(_fd, line.data(), line.size()));
    }
    int _fd;
};

class TimelineKillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("sqlite3");
        CORVEL_REQUIRE_PROGRAM("openssl");
        CORVEL_REQUIRE_PROGRAM("sox");
        _databasePath = _dir.file("engine.sqlite");
        _notices = _dir.file("notices.txt");
        _policy.storageRoot = _dir.file("timelines");
        _policy.maxEvents = 24;
        _policy.security.certificate = identity().certificate;
        _policy.security.key = identity().key;
    }

    // The child's whole life: start as the engine does after an unclean
    // shutdown, then record, end and groom until killed.
    [[noreturn]] void work(unsigned seed)
    {
        sqlite3* db = nullptr;
        TimelineTest::openDatabase(_databasePath, db);
        TaskExecutor slowIo{"slowIo"};
        slowIo.start(0);
        LineNotifier notifier(_notices);
        TimelineManager manager;
        manager.setSlowIo(&slowIo);
        manager.setThisNodeId("{node}");
        manager.setNotifier(&notifier);
        manager.configure(&_policy, db, /*maintenanceRequested*/ true);
        manager.initializeStorage();
        std::vector<Timeline*> timelines;
        for (const char* group : kGroups) {
            timelines.push_back(manager.getTimeline(group, "g"));
        }
        std::mt19937 random(seed);
        std::vector<int16_t> tone(16000 * 2);
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
        }
        for (unsigned round = 0;; ++round) {
            std::vector<TimelineEvent*> open;
            for (Timeline* timeline : timelines) {
                TimelineEvent* event = timeline->createEvent(1, TimelineEvent::kPayloadAudio, 1, 100000000);
                event->audioBuffer()->setFormat(16000, 1);
                open.push_back(event);
            }
            // Interleaved 20 ms frames, as groups talking at once record.
            const size_t frames = 10 + random() % 90;
            for (size_t frame = 0; frame < frames; ++frame) {
                for (TimelineEvent* event : open) {
                    event->addAudio(tone.data() + (frame % 100) * 320, 320);
                }
            }
            for (TimelineEvent* event : open) {
                event->end();
            }
            TimelineEvent* note = timelines[round % timelines.size()]->createEvent(3, 6, 0, 0);
            note->end();
            if (round % 4 == 3) {
                manager.groomEvents();
            }
        }
    }

    // Runs the child until a random moment, then kills it.  afterGrooming:
    // not before the child has reported an event groomed, so that the run
    // has a pass to judge however slowly a loaded machine starts the child.
    void killDuringWork(unsigned seed, bool afterGrooming)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            work(seed);
        }
        // Killed at a random moment once it has got somewhere: past its
        // start, which a loaded machine may make slow, half of the time.
        std::mt19937 random(seed);
        bool groomed = true;
        if (afterGrooming) {
            groomed = TimelineTest::waitFor(
                [&] { return TestSupport::readFile(_notices).find("groomed ") != std::string::npos; });
        } else if (random() % 2 == 0) {
            const size_t before = TestSupport::readFile(_notices).size();
            TimelineTest::waitFor([&] { return TestSupport::readFile(_notices).size() > before; });
        }
        ::usleep(static_cast<useconds_t>(random() % 1500000));
        ASSERT_EQ(0, ::kill(child, SIGKILL));
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        ASSERT_TRUE(groomed) << "the child never groomed";
    }

    static constexpr const char* kGroups[] = {"{0b7e3c7e-0000-4000-8000-000000000001}",
                                              "{0b7e3c7e-0000-4000-8000-000000000002}",
                                              "{0b7e3c7e-0000-4000-8000-000000000003}"};

    TestSupport::TempDir _dir;
    std::string _databasePath;
    std::string _notices;
    ConfigurationObjects::EnginePolicyTimelines _policy;
};

TEST_F(TimelineKillTest, AKilledRecorderLeavesAStoreThatStartsWholeAndSigned)
{
    for (unsigned kill = 0; kill < 16; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        killDuringWork(1000 + kill, /*afterGrooming*/ kill == 15);
        EXPECT_EQ("ok", sqliteTool(_databasePath, "PRAGMA integrity_check;"));
    }
    // The start after the last kill, as the engine makes it.
    sqlite3* db = nullptr;
    TimelineTest::openDatabase(_databasePath, db);
    TaskExecutor slowIo{"slowIo"};
    slowIo.start(0);
    {
        TimelineManager manager;
        manager.setSlowIo(&slowIo);
        manager.configure(&_policy, db, /*maintenanceRequested*/ true);
        manager.initializeStorage();
        manager.stop();
    }
    slowIo.stop();
    sqlite3_close(db);

    std::set<std::string> files;
    Crypto::LiteralVerifier verifier;
    for (const std::string& group : Utils::listDirectories(_policy.storageRoot)) {
        if (group == "." || group == "..") {
            continue;
        }
        const std::string folder = _policy.storageRoot + "/" + group;
        for (const std::string& name : Utils::listFiles(folder, nullptr)) {
            const std::string path = folder + "/" + name;
            const std::string extension = name.substr(name.rfind('.') + 1);
            ASSERT_TRUE(extension == "wav" || extension == "json") << "left for ever: " << path;
            files.insert(Utils::fileNameWithoutExtension(path));
            if (extension == "wav") {
                std::vector<int16_t> samples;
                EXPECT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, &samples, nullptr, nullptr, &verifier,
                                                false, nullptr, nullptr))
                    << path;
                EXPECT_EQ(0, TestSupport::runCommand("soxi '" + path + "' >/dev/null 2>&1")) << path;
            }
        }
    }
    std::set<std::string> rows;
    std::istringstream listed(sqliteTool(_databasePath, "SELECT event_id FROM timeline_events;"));
    for (std::string id; std::getline(listed, id);) {
        rows.insert(id);
    }
    EXPECT_EQ(files, rows);
    EXPECT_FALSE(rows.empty());
    // An event reported groomed is gone for the host: it must not come back
    // from a file a killed pass left behind.
    std::istringstream notices(TestSupport::readFile(_notices));
    size_t groomed = 0;
    for (std::string kind, group, id; notices >> kind >> group >> id;) {
        if (kind == "groomed") {
            ++groomed;
            EXPECT_EQ(0u, files.count(id)) << id << " was reported groomed";
        }
    }
    EXPECT_GT(groomed, 0u);
}

} // namespace
