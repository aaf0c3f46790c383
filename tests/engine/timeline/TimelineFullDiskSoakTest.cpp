// Several groups recording at once onto a small disk that fills up, with
// grooming passes in between: a recording the disk had no room for must
// leave no row and no partial file, every row must keep naming a whole
// file, and the room grooming gives back must be used again.

#include "engine/timeline/TimelineManager.hpp"

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/audio/RiffFile.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"

#include "runtime/utils/Files.hpp"

#include "tests/engine/timeline/TimelineTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using TimelineTest::RecordingNotifier;
using TimelineTest::sqliteTool;

// The event ids of the store: its rows as the sqlite3 tool reads them, and
// the recordings in its group folders (each a whole wave file, which
// checkWave judges).
std::set<std::string> rowsOf(const std::string& databasePath)
{
    std::set<std::string> rows;
    std::istringstream listed(sqliteTool(databasePath, "SELECT event_id FROM timeline_events;"));
    // The tool prints one id per line; a table without rows gives an empty set.
    for (std::string id; std::getline(listed, id);) {
        rows.insert(id);
    }
    return rows;
}

template <typename CheckWave>
std::set<std::string> recordingsOf(const std::string& root, CheckWave checkWave)
{
    std::set<std::string> files;
    for (const std::string& group : Utils::listDirectories(root)) {
        // The listing can include the folder itself and its parent; following those would scan
        // files outside the group folders.
        if (group == "." || group == "..") {
            continue;
        }
        for (const std::string& name : Utils::listFiles(root + "/" + group, nullptr)) {
            const std::string path = root + "/" + group + "/" + name;
            // A partial file left under another extension fails here, before its content is looked
            // at.
            EXPECT_EQ(".wav", name.substr(name.size() - 4)) << path;
            checkWave(path);
            // A recording is named after its event id, which is what makes this set comparable
            // with the one from rowsOf.
            files.insert(Utils::fileNameWithoutExtension(path));
        }
    }
    return files;
}
using TimelineTest::waitFor;

TEST(TimelineFullDiskSoakTest, GroupsRecordingOntoAFullDiskKeepRowsAndFilesTogether)
{
    // Has to come before the tmpfs mounts below, which are meant to stay within this test.
    CORVEL_IN_OWN_MOUNT_NAMESPACE();
    CORVEL_REQUIRE_PROGRAM("sqlite3");
    // The database on another disk, then on the full one with the files.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "database on the full disk" : "database elsewhere");
        TestSupport::TempDir dir;
        const std::string small = dir.file("small");
        ::mkdir(small.c_str(), 0755);
        // One recording holds 16000 samples of two bytes, 32000 bytes. The 12 that grooming keeps
        // plus five rounds of four make 32 recordings, 1,024,000 bytes before headers, on a disk
        // of 1,048,576, so space runs short between passes.
        ASSERT_EQ(0, ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m")) << std::strerror(errno);
        const std::string databasePath = shared ? small + "/engine.sqlite" : dir.file("engine.sqlite");
        sqlite3* db = nullptr;
        TimelineTest::openDatabase(databasePath, db);
        TaskExecutor slowIo{"slowIo"};
        slowIo.start(0);
        RecordingNotifier notifier;
        ConfigurationObjects::EnginePolicyTimelines policy;
        policy.storageRoot = small + "/timelines";
        policy.disableSigningAndVerification = true;
        policy.maxEvents = 12;
        size_t ended = 0;
        size_t writtenAfterGrooming = 0;
        {
            // The manager lives in an inner scope because it uses both slowIo and the database: it
            // must be stopped and gone before either of them is shut down.
            TimelineManager manager;
            manager.setSlowIo(&slowIo);
            manager.setThisNodeId("{node}");
            manager.setNotifier(&notifier);
            ASSERT_TRUE(manager.configure(&policy, db, false));
            ASSERT_TRUE(manager.initializeStorage());
            std::vector<Timeline*> timelines;
            for (int g = 0; g < 4; ++g) {
                const std::string group = "{0b7e3c7e-0000-4000-8000-00000000000" + std::to_string(g) + "}";
                timelines.push_back(manager.getTimeline(group, "g"));
            }
            std::vector<int16_t> tone(16000);
            // One second of a 440 Hz sine at 16 kHz with a peak of 8000, well inside the 16-bit
            // range.
            for (size_t i = 0; i < tone.size(); ++i) {
                const double t = static_cast<double>(i) / 16000.0;
                tone[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * t));
            }
            for (int round = 0; round < 40; ++round) {
                std::vector<TimelineEvent*> open;
                for (Timeline* timeline : timelines) {
                    TimelineEvent* event = timeline->createEvent(1, TimelineEvent::kPayloadAudio, 1, 100000000);
                    ASSERT_NE(nullptr, event);
                    // Keeps the event alive past its end, since its uri is still read after the
                    // file has been written.
                    event->addRef();
                    event->audioBuffer()->setFormat(16000, 1);
                    open.push_back(event);
                }
                // Fifty frames of 320 samples, 20 ms each, add up to the full 16000. Feeding each
                // frame to all four events in turn keeps the groups recording side by side.
                for (int frame = 0; frame < 50; ++frame) {
                    for (TimelineEvent* event : open) {
                        event->addAudio(tone.data() + frame * 320, 320);
                    }
                }
                for (TimelineEvent* event : open) {
                    event->end();
                    ++ended;
                }
                // The recordings are written on slowIo after end() returns, so looking for files
                // or grooming before it is idle would race with the writes.
                ASSERT_TRUE(waitFor([&] { return slowIo.isIdle(); }));
                // True for rounds 5, 10 and so on up to 35, each directly after a grooming pass.
                // Round 0 is left out because no pass comes before it.
                if (round % 5 == 0 && round > 0) {
                    // The pass before this round freed room for all of it.
                    for (TimelineEvent* event : open) {
                        writtenAfterGrooming += ::access(event->uri.substr(7).c_str(), F_OK) == 0 ? 1 : 0;
                    }
                }
                // Passes run after rounds 4, 9 and so on up to 39, so the last one comes after all
                // recording is over.
                if (round % 5 == 4) {
                    manager.groom();
                }
                for (TimelineEvent* event : open) {
                    event->release();
                }
            }
            ASSERT_TRUE(waitFor([&] { return slowIo.isIdle(); }));
            for (Timeline* timeline : timelines) {
                timeline->release();
            }
            manager.stop();
        }
        // slowIo is stopped before the database is closed, so no task can still be using the
        // handle.
        slowIo.stop();
        sqlite3_close(db);

        const std::set<std::string> files = recordingsOf(policy.storageRoot, [](const std::string& path) {
            std::vector<int16_t> samples;
            EXPECT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, &samples, nullptr, nullptr, nullptr, false,
                                            nullptr, nullptr))
                << path;
            // A file cut short by the full disk could still have a readable header; the sample
            // count shows whether the whole second is there.
            EXPECT_EQ(16000u, samples.size()) << path;
        });
        const std::set<std::string> rows = rowsOf(databasePath);
        // Equality checks both directions at once: a row without its file and a file without its
        // row each fail.
        EXPECT_EQ(files, rows);
        // Forty rounds of four events. This counts calls to end(), whether or not the disk had
        // room for the recording.
        EXPECT_EQ(160u, ended);
        // Seven checked rounds of four recordings, and every one must have found room. Without
        // this, a store that stayed full after its first failure would still pass the comparison
        // of rows and files.
        EXPECT_EQ(7u * 4u, writtenAfterGrooming);
        ::umount2(small.c_str(), MNT_DETACH);
    }
}

// The disk under the store turns read-only for a while (an operator's
// remount, a file system that hit an error) while groups record and a pass
// grooms: nothing is reported groomed that is still there, no row names a
// file that is not, and recording and grooming go on once it is writable.
TEST(TimelineFullDiskSoakTest, AStoreRemountedReadOnlyAndBackLosesNothingStored)
{
    CORVEL_IN_OWN_MOUNT_NAMESPACE();
    CORVEL_REQUIRE_PROGRAM("sqlite3");
    TestSupport::TempDir dir;
    const std::string disk = dir.file("disk");
    ::mkdir(disk.c_str(), 0755);
    // Large enough never to fill: at most 24 recordings of 16000 bytes each, so a missing file can
    // be put down to the read-only rounds alone.
    ASSERT_EQ(0, ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m")) << std::strerror(errno);
    // The database stays on a writable disk throughout, so a row could be stored even when its
    // recording cannot; that is the mismatch the test looks for.
    const std::string databasePath = dir.file("engine.sqlite");
    sqlite3* db = nullptr;
    TimelineTest::openDatabase(databasePath, db);
    TaskExecutor slowIo{"slowIo"};
    slowIo.start(0);
    RecordingNotifier notifier;
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = disk + "/timelines";
    policy.disableSigningAndVerification = true;
    policy.maxEvents = 6;
    std::vector<std::string> written;
    {
        TimelineManager manager;
        manager.setSlowIo(&slowIo);
        manager.setNotifier(&notifier);
        ASSERT_TRUE(manager.configure(&policy, db, false));
        ASSERT_TRUE(manager.initializeStorage());
        std::vector<Timeline*> timelines;
        for (int g = 0; g < 2; ++g) {
            const std::string group = "{0b7e3c7e-0000-4000-8000-00000000001" + std::to_string(g) + "}";
            timelines.push_back(manager.getTimeline(group, "g"));
        }
        const std::vector<int16_t> tone(8000, 1200);
        for (int round = 0; round < 12; ++round) {
            const bool readOnly = round >= 4 && round < 8;
            // Without MS_RDONLY the same remount makes the disk writable again, as in round 8. The
            // flags matter only in rounds 4 and 8, where the state changes.
            const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
            if (round == 4 || round == 8) {
                // The switch to read-only is refused while a file on the disk is open for writing,
                // so it relies on the previous round having waited for slowIo.
                ASSERT_EQ(0, ::mount(nullptr, disk.c_str(), nullptr, flags, "size=8m")) << std::strerror(errno);
            }
            std::vector<TimelineEvent*> open;
            for (Timeline* timeline : timelines) {
                TimelineEvent* event = timeline->createEvent(1, TimelineEvent::kPayloadAudio, 1, 100000000);
                // With the disk read-only a timeline may give no event at all; the round then goes
                // on with the other group.
                if (event == nullptr) {
                    continue;
                }
                event->addRef();
                event->audioBuffer()->setFormat(8000, 1);
                event->addAudio(tone.data(), tone.size());
                event->end();
                open.push_back(event);
            }
            ASSERT_TRUE(waitFor([&] { return slowIo.isIdle(); }));
            for (TimelineEvent* event : open) {
                // Noted before this round's grooming, which may delete the file again; recordings
                // that never reached the disk stay out of the list.
                if (::access(event->uri.substr(7).c_str(), F_OK) == 0) {
                    written.push_back(event->id);
                }
                event->release();
            }
            manager.groom();
        }
        for (Timeline* timeline : timelines) {
            timeline->release();
        }
        manager.stop();
    }
    slowIo.stop();
    sqlite3_close(db);

    const std::set<std::string> files = recordingsOf(policy.storageRoot, [](const std::string& path) {
        // No samples are asked for here, only that each remaining file reads as a wave file.
        EXPECT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                        nullptr, nullptr))
            << path;
    });
    const std::set<std::string> rows = rowsOf(databasePath);
    EXPECT_EQ(files, rows);
    std::set<std::string> groomed;
    for (const auto& entry : notifier.entries()) {
        if (entry.kind == "groomed") {
            const nlohmann::json report = nlohmann::json::parse(entry.json);
            for (const auto& id : report["events"]) {
                groomed.insert(id.get<std::string>());
            }
        }
    }
    for (const std::string& id : written) {
        // Exactly one of the two must hold. An id reported groomed whose file is still there
        // fails, and so does one that vanished without a report.
        EXPECT_NE(groomed.count(id) == 1, files.count(id) == 1) << id << " is either groomed or kept";
    }
    EXPECT_EQ(16u, written.size()) << "four rounds of two recordings had no writable disk";
    // Matches maxEvents, which therefore counts over both groups together; a limit per group would
    // allow up to twelve files.
    EXPECT_EQ(6u, files.size());
    ::umount2(disk.c_str(), MNT_DETACH);
}

} // namespace
