// Saving events: the files (JSON and RIFF/WAVE, signed or not) and the
// timeline_events rows, read back by independent tools: the sqlite3 shell,
// openssl for the JSON signature, sox for the audio, and the RIFF reader
// with a verifier for the audio signature.

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/audio/RiffFile.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"

#include "crypto/LiteralVerifier.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "crypto/Signatures.hpp"
#include "crypto/SigningInterfaces.hpp"

#include "tests/engine/timeline/TimelineTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace
{

using TimelineTest::identity;
using TimelineTest::OutsideTransaction;
using TimelineTest::TimelineFixture;

using Verifier = Crypto::LiteralVerifier;

class TimelineStorageTest : public TimelineFixture
{
protected:
    std::string pathOf(const TimelineEvent& event) { return event.uri.substr(7); }

    void sign()
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _timeline->setSigningDisabled(false);
        _timeline->setSigningMaterial(identity().certificate, identity().key);
    }

    // An open audio event of the timeline holding count samples of a steady
    // level at 8 kHz, with a reference for the caller; null when the
    // timeline made none.
    static TimelineEvent* openRecording(Timeline* timeline, size_t count)
    {
        TimelineEvent* event = timeline->createEvent(1, TimelineEvent::kPayloadAudio, 1, 10000000);
        if (event != nullptr) {
            event->addRef();
            event->audioBuffer()->setFormat(8000, 1);
            const std::vector<int16_t> samples(count, 300);
            event->addAudio(samples.data(), samples.size());
        }
        return event;
    }

    // An ended audio event with 0.5 s of a 440 Hz tone at 8 kHz.
    TimelineEvent* recordTone()
    {
        TimelineEvent* event = _timeline->createEvent(1, TimelineEvent::kPayloadAudio, 1, 10000000);
        event->addRef();
        event->audioBuffer()->setFormat(8000, 1);
        std::vector<int16_t> tone(4000);
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 8000.0));
        }
        event->addAudio(tone.data(), tone.size());
        event->end();
        return event;
    }
};

TEST_F(TimelineStorageTest, AnUnsignedJsonEventIsItsWrapperFormInFileAndRow)
{
    TimelineEvent* event = _timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    event->addRef();
    event->jsonAttachment.set(nlohmann::json{{"note", "it's \"quoted\""}});
    event->end();
    const std::string file = TestSupport::readFile(pathOf(*event));
    EXPECT_EQ(event->toJsonText(true), file);
    EXPECT_EQ(file, tool("SELECT metadata FROM timeline_events;"));
    EXPECT_EQ(event->id + "|{0b7e3c7e-0000-4000-8000-000000000001}|3|0|{node}|0|file://" + pathOf(*event) + "||",
              tool("SELECT event_id, group_id, type, direction, this_node_id, in_progress, file_uri, node_id, alias "
                   "FROM timeline_events;"));
    EXPECT_EQ(std::to_string(event->started) + "|" + std::to_string(event->ended),
              tool("SELECT ts_started, ts_ended FROM timeline_events;"));
    // The application event's file is named by its id and carries direction 0.
    EXPECT_EQ(event->id + ".json", pathOf(*event).substr(pathOf(*event).rfind('/') + 1));
    EXPECT_NE(std::string::npos, file.find(R"("direction":0)"));
    EXPECT_GT(_databaseChanges.load(), 0);
    event->release();
}

TEST_F(TimelineStorageTest, ASignedJsonEventVerifiesWithOpenssl)
{
    sign();
    TimelineEvent* event = _timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    event->addRef();
    event->jsonAttachment.set(nlohmann::json{{"k", 1}});
    event->end();
    const std::string file = TestSupport::readFile(pathOf(*event));
    ASSERT_EQ(0u, file.find(R"({"corvelEvent":)"));
    nlohmann::json root = nlohmann::json::parse(file);
    ASSERT_TRUE(root.contains("signature"));
    // The row carries the signed text too.
    EXPECT_EQ(file, tool("SELECT metadata FROM timeline_events;"));

    // Reproduce the signed bytes from the file alone and let openssl check.
    TestSupport::writeFile(_dir.file("bare.txt"), root["corvelEvent"].dump());
    TestSupport::writeFile(_dir.file("cert.pem"), root["signature"]["cert"].get<std::string>());
    TestSupport::writeBytes(_dir.file("sig.bin"), TestSupport::fromHex(root["signature"]["sig"].get<std::string>()));
    const std::string verify = "openssl x509 -in " + _dir.file("cert.pem") + " -pubkey -noout > " +
                               _dir.file("pub.pem") + " && openssl dgst -sha256 -verify " + _dir.file("pub.pem") +
                               " -signature " + _dir.file("sig.bin") + " " + _dir.file("bare.txt");
    std::string output;
    EXPECT_EQ(0, TestSupport::runCommand(verify, &output)) << output;
    // A changed byte fails.
    TestSupport::writeFile(_dir.file("bare.txt"), root["corvelEvent"].dump() + " ");
    EXPECT_NE(0, TestSupport::runCommand(verify + " >/dev/null 2>&1"));
    event->release();
}

TEST_F(TimelineStorageTest, ASignedAudioEventIsWrittenOnSlowIoAndVerifies)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    sign();
    TimelineEvent* event = recordTone();
    drain();
    const std::string path = pathOf(*event);
    std::string json;
    std::vector<int16_t> samples;
    Verifier verifier;
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, &samples, nullptr, &json, &verifier, false,
                                    nullptr, nullptr));
    EXPECT_EQ(4000u, samples.size());
    // The file's description is the event as it was when it ended.
    TimelineEvent* back = new TimelineEvent();
    back->addRef();
    ASSERT_TRUE(back->fromJsonText(json));
    EXPECT_EQ(event->id, back->id);
    EXPECT_FALSE(back->inProgress);
    back->release();
    std::string soxInfo;
    ASSERT_EQ(0, TestSupport::runCommand("for o in -r -c -s; do sox --i $o '" + path + "'; done | tr '\\n' ' '",
                                         &soxInfo));
    EXPECT_EQ("8000 1 4000 ", soxInfo);
    EXPECT_EQ("0|1", tool("SELECT in_progress, type FROM timeline_events;"));
    event->release();
}

// The group lets its timeline go while the signed write of its last talk
// spurt still waits on slowIo: the write, and the end of the event it held,
// come after the timeline is gone and must not reach back into it.
TEST_F(TimelineStorageTest, ASignedWriteQueuedPastItsTimelineLeavesItAlone)
{
    sign();
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    ASSERT_TRUE(_slowIo.submit("gate", [open] { open.wait(); }));
    TimelineEvent* event = recordTone();
    const std::string path = pathOf(*event);
    event->release();
    _timeline->release();
    _timeline = nullptr;
    gate.set_value();
    drain();
    Verifier verifier;
    EXPECT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false,
                                    nullptr, nullptr));
}

TEST_F(TimelineStorageTest, AStoppedSlowIoWritesTheSignedAudioInline)
{
    sign();
    CapturingLogger log;
    _slowIo.stop();
    TimelineEvent* event = recordTone();
    bool inline_ = false;
    for (const std::string& text : log.texts(ILogger::Level::debug, "TimelineEvent")) {
        inline_ = inline_ || text.find("inline i/o, signed, event " + event->id) == 0;
    }
    EXPECT_TRUE(inline_);
    Verifier verifier;
    EXPECT_TRUE(RiffUtils::readRiff(pathOf(*event).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier,
                                    false, nullptr, nullptr));
    event->release();
}

// The thread that ends a recording is the engine's main queue, which keeps
// the 10 ms audio clock: a few MB written and synced there stall it.  Signed
// or not, the file is written on slowIo, after what is already queued there,
// and its row after it; only a slowIo that refuses work has the caller write
// it.
TEST_F(TimelineStorageTest, ARecordingIsWrittenOnSlowIoNotByItsCaller)
{
    for (const bool signs : {false, true}) {
        SCOPED_TRACE(signs ? "signed" : "unsigned");
        if (signs) {
            sign();
        }
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        ASSERT_TRUE(_slowIo.submit("gate", [open] { open.wait(); }));
        TimelineEvent* event = recordTone();
        EXPECT_NE(0, ::access(pathOf(*event).c_str(), F_OK)) << "written by the thread that ended it";
        EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events WHERE event_id = '" +
                                                     event->id + "';"));
        gate.set_value();
        drain();
        std::vector<int16_t> samples;
        EXPECT_TRUE(RiffUtils::readRiff(pathOf(*event).c_str(), nullptr, nullptr, &samples, nullptr, nullptr, nullptr,
                                        false, nullptr, nullptr));
        EXPECT_EQ(4000u, samples.size());
        EXPECT_EQ("0", tool("SELECT in_progress FROM timeline_events WHERE event_id = '" + event->id + "';"));
        event->release();
    }

    _timeline->setSigningDisabled(true);
    _slowIo.stop();
    CapturingLogger log;
    TimelineEvent* event = recordTone();
    EXPECT_EQ(0, ::access(pathOf(*event).c_str(), F_OK));
    size_t inlineWrites = 0;
    for (const std::string& text : log.texts(ILogger::Level::debug, "TimelineEvent")) {
        inlineWrites += text.find("audio event " + event->id + " saved to disk inline") == 0 ? 1 : 0;
    }
    EXPECT_EQ(1u, inlineWrites);
    event->release();
}

TEST_F(TimelineStorageTest, AnOpenAudioEventGetsARowButNoFile)
{
    TimelineEvent* event = _timeline->createEvent(1, TimelineEvent::kPayloadAudio, 2, 1000000);
    event->addRef();
    event->audioBuffer()->setFormat(8000, 1);
    const int16_t samples[160] = {};
    event->addAudio(samples, 160);
    ASSERT_TRUE(_timeline->saveAllEvents());
    EXPECT_EQ("1|2", tool("SELECT in_progress, direction FROM timeline_events;"));
    EXPECT_NE(0, ::access(pathOf(*event).c_str(), F_OK));
    // Nothing changed: a second save writes nothing more.
    ASSERT_TRUE(sqlite3_exec(_db, "DELETE FROM timeline_events;", nullptr, nullptr, nullptr) == SQLITE_OK);
    ASSERT_TRUE(_timeline->saveAllEvents());
    EXPECT_EQ("", tool("SELECT event_id FROM timeline_events;"));
    event->end();
    EXPECT_EQ("0", tool("SELECT in_progress FROM timeline_events;"));
    EXPECT_EQ(0, ::access(pathOf(*event).c_str(), F_OK));
    event->release();
}

// Grooming may take a group's empty folder away between the folder's making
// and the file's creation (it runs on slowIo, the save on the main queue):
// the write makes the folder again instead of losing the event's file.  A
// write that fails with its folder in place is not repeated.
TEST_F(TimelineStorageTest, AFolderGroomedAwayBeforeTheWriteIsMadeAgain)
{
    const std::string folder = _dir.file("timelines/beta");
    const std::string path = folder + "/event.json";
    int calls = 0;
    EXPECT_TRUE(writeInEventFolder(path, [&] {
        if (++calls == 1) {
            EXPECT_EQ(0, ::rmdir(folder.c_str())) << "the folder was made before the write";
        }
        return Utils::replaceFileAtomically(path, "{}", 0644);
    }));
    EXPECT_EQ(2, calls);
    EXPECT_EQ(0, ::access(path.c_str(), F_OK));

    calls = 0;
    EXPECT_FALSE(writeInEventFolder(folder + "/other.json", [&] {
        ++calls;
        return false;
    }));
    EXPECT_EQ(1, calls);
}

// A recording whose file could not be written has no row, whichever way it
// was written: a row would name a file that is not there, and no grooming
// pass would ever find it to delete the row.  The row an earlier save wrote
// while the event was open goes too.
TEST_F(TimelineStorageTest, ARecordingWhoseFileWasNotWrittenHasNoRow)
{
    struct Row
    {
        const char* name;
        bool sign;
    } rows[] = {
        {"signed, written on slowIo", true},
        {"unsigned, written on slowIo", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.sign) {
            sign();
        } else {
            _timeline->setSigningDisabled(true);
        }
        CapturingLogger log;
        TimelineEvent* event = _timeline->createEvent(1, TimelineEvent::kPayloadAudio, 2, 1000000);
        event->addRef();
        event->audioBuffer()->setFormat(8000, 1);
        const int16_t samples[160] = {};
        event->addAudio(samples, 160);
        ASSERT_TRUE(_timeline->saveAllEvents());
        ASSERT_EQ("1", tool("SELECT in_progress FROM timeline_events WHERE event_id = '" + event->id + "';"));
        // A folder in the file's place: the write cannot replace it.
        const std::string path = pathOf(*event);
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
        event->end();
        drain();
        EXPECT_EQ("", tool("SELECT event_id FROM timeline_events WHERE event_id = '" + event->id + "';"));
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineEvent",
                                "cannot write event file '" + path + "' (Is a directory)"));
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineEvent",
                                "event '" + event->id + "' has no file: its row is not kept"));
        size_t inlineWrites = 0;
        size_t queuedWrites = 0;
        for (const std::string& text : log.texts(ILogger::Level::debug, "TimelineEvent")) {
            inlineWrites += text.find("audio event " + event->id + " saved to disk inline") == 0 ? 1 : 0;
            queuedWrites += text.find("audio event " + event->id + " saved to disk offload") == 0 ? 1 : 0;
        }
        EXPECT_EQ(0u, inlineWrites);
        EXPECT_EQ(1u, queuedWrites);
        ASSERT_EQ(0, ::rmdir(path.c_str()));
        event->release();
    }
    // A recording that was written keeps its row.
    TimelineEvent* event = recordTone();
    drain();
    EXPECT_EQ("0", tool("SELECT in_progress FROM timeline_events WHERE event_id = '" + event->id + "';"));
    event->release();
}

TEST_F(TimelineStorageTest, AUriThatIsNotAFileWritesNothing)
{
    CapturingLogger log;
    TimelineEvent* event = _timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    event->addRef();
    event->uri = "http://example/" + event->id;
    EXPECT_FALSE(event->save());
    EXPECT_EQ(1u, log.count(ILogger::Level::fatal, "TimelineEvent", "unsupported event uri '" + event->uri + "'"));
    EXPECT_EQ("0", tool("SELECT COUNT(*) FROM timeline_events;"));
    _timeline->removeEvent(event);
    event->release();
}

TEST_F(TimelineStorageTest, ASignerThatCannotStartLeavesTheFileUnsigned)
{
    CapturingLogger log;
    _timeline->setSigningDisabled(false);
    _timeline->setSigningMaterial("not a certificate", "not a key");
    TimelineEvent* event = _timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    event->addRef();
    event->end();
    // The save runs on slowIo and logs there: wait for it before reading its
    // lines and file, and before the capturing logger goes away.
    drain();
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineEvent",
                            "cannot initialize signer for event '" + event->id + "'"));
    EXPECT_EQ(event->toJsonText(true), TestSupport::readFile(pathOf(*event)));
    event->release();
}

// Grooming removes a group's folder while it holds no file, as it does while
// the group's first recording is still open: ending the event still writes
// its file, whichever way it is written.
TEST_F(TimelineStorageTest, AnEventWhoseFolderWasGroomedAwayIsStillWritten)
{
    struct Row
    {
        const char* name;
        uint32_t payloadKind;
        bool signedOnSlowIo;
    } rows[] = {
        {"unsigned audio", TimelineEvent::kPayloadAudio, false},
        {"signed audio on slowIo", TimelineEvent::kPayloadAudio, true},
        {"a JSON event", TimelineEvent::kPayloadJson, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.signedOnSlowIo) {
            sign();
        }
        TimelineEvent* event = _timeline->createEvent(1, row.payloadKind, 2, 1000000);
        event->addRef();
        const std::string folder = pathOf(*event).substr(0, pathOf(*event).rfind('/'));
        ASSERT_EQ(0, ::rmdir(folder.c_str()));
        if (row.payloadKind == TimelineEvent::kPayloadAudio) {
            event->audioBuffer()->setFormat(8000, 1);
            const int16_t samples[160] = {};
            event->addAudio(samples, 160);
        }
        event->end();
        drain();
        EXPECT_EQ(0, ::access(pathOf(*event).c_str(), F_OK));
        ASSERT_EQ(0, ::unlink(pathOf(*event).c_str())) << "leaves the folder empty for the next row";
        event->release();
    }
}

// A grooming pass removes the group's folder while it holds no file, on
// slowIo, whenever it runs: a talk spurt that starts at that moment must
// still be recorded (its file's write makes the folder again), not be lost
// because the folder went between its making and its check.
TEST_F(TimelineStorageTest, AFolderGroomedAwayWhileAnEventStartsLosesNoEvent)
{
    TimelineEvent* first = _timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    ASSERT_NE(nullptr, first);
    const std::string folder = pathOf(*first).substr(0, pathOf(*first).rfind('/'));
    // One removal at most per event started, as a pass makes one: right as
    // the next event starts, so it lands anywhere in its start.
    std::atomic<bool> done{false};
    std::atomic<size_t> started{0};
    std::atomic<size_t> removals{0};
    std::thread groomer([&] {
        size_t seen = 0;
        while (!done.load()) {
            if (started.load() != seen) {
                seen = started.load();
                removals += ::rmdir(folder.c_str()) == 0 ? 1 : 0;
            }
        }
    });
    size_t lost = 0;
    constexpr size_t kEvents = 20000;
    for (size_t i = 0; i < kEvents; ++i) {
        TimelineEvent* event = _timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
        if (event == nullptr) {
            ++lost;
        } else {
            _timeline->removeEvent(event);
        }
        ++started;
    }
    done = true;
    groomer.join();
    EXPECT_GT(removals.load(), 0u);
    EXPECT_EQ(0u, lost) << "of " << kEvents << " events started while the folder came and went";
}

// Events kept anywhere but the group's own folder would sit among foreign
// files, never groomed nor rebuilt: a folder that cannot be made records
// nothing, says so once, and leaves the temporary folder alone.
TEST_F(TimelineStorageTest, AGroupFolderThatCannotBeMadeRecordsNothing)
{
    TestSupport::TempDir temporary;
    struct Row
    {
        const char* name;
        const char* blockedBy;  // a file at this name under the test folder
        const char* folder;     // the group folder under the test folder; null: none at all
        const char* reason;
    } rows[] = {
        {"a file in the folder's place", "blocked", "blocked", "Not a directory"},
        {"a file in place of a parent", "parent", "parent/{g}", "Not a directory"},
        {"no storage", nullptr, nullptr, "Invalid argument"},
    };
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogger log;
        if (row.blockedBy != nullptr) {
            TestSupport::writeFile(_dir.file(row.blockedBy), "not a folder");
        }
        Timeline* timeline = makeTimeline("{blocked}", "blocked");
        const std::string folder = row.folder != nullptr ? _dir.file(row.folder) : "";
        timeline->setGroupDirectory(folder);
        EXPECT_EQ(nullptr, timeline->createEvent(1, TimelineEvent::kPayloadAudio, 2, 1000000));
        EXPECT_EQ(nullptr, timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0));
        EXPECT_EQ(0u, timeline->openEventCount());
        // A lasting fault: one line for both, naming the folder and why.
        EXPECT_EQ(std::vector<std::string>({"cannot create folder '" + folder + "' of group {blocked} (" +
                                            row.reason + ") - 1 event(s) not recorded"}),
                  log.texts(ILogger::Level::error, "Timeline"));
        EXPECT_TRUE(timeline->saveAllEvents());
        timeline->release();
    }
    if (saved != nullptr) {
        ::setenv("TMPDIR", before.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::string listing;
    TestSupport::runCommand("ls -A '" + temporary.path() + "'", &listing);
    EXPECT_EQ("", TestSupport::trim(listing));
    drain();
    EXPECT_EQ("0", tool("SELECT COUNT(*) FROM timeline_events;"));
}

namespace
{
// A small tmpfs at path for the test's lifetime (inside its own mount
// namespace).
struct SmallTmpfs
{
    explicit SmallTmpfs(const std::string& at) : path(at)
    {
        ::mkdir(path.c_str(), 0755);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
    // Writes a file until the file system is full.
    void fill()
    {
        const int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(ENOSPC, error);
    }
    void makeRoom() { ::unlink((path + "/filler").c_str()); }

    std::string path;
    bool mounted = false;
};
} // namespace

// A file the disk had no room for is no saved event: save says false with
// the path and the reason, a JSON event's row still goes in, and the next saveAllEvents
// writes the file once there is room again.
TEST_F(TimelineStorageTest, AFullDiskFailsTheSaveWithItsLine)
{
    CORVEL_IN_OWN_MOUNT_NAMESPACE();
    SmallTmpfs disk(_dir.file("small"));
    ASSERT_TRUE(disk.mounted) << std::strerror(errno);
    Timeline* timeline = makeTimeline("{full}", "full");
    timeline->setGroupDirectory(disk.path + "/{full}");
    TimelineEvent* open = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    ASSERT_NE(nullptr, open);
    TimelineEvent* audio = openRecording(timeline, 800);
    ASSERT_NE(nullptr, audio);
    disk.fill();

    CapturingLogger log;
    EXPECT_FALSE(open->save());
    const std::string openPath = open->uri.substr(7);
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineEvent",
                            "cannot write event file '" + openPath + "' (No space left on device)"));
    EXPECT_FALSE(timeline->saveAllEvents());
    audio->end();
    drain();
    const std::string audioPath = audio->uri.substr(7);
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineEvent",
                            "cannot write event file '" + audioPath + "' (No space left on device)"));
    // The JSON event's row still went in (it holds the whole event), the
    // recording's did not (it is nothing without its file); no file, nor a
    // half-written one beside it.
    EXPECT_EQ(open->id, tool("SELECT event_id FROM timeline_events;"));
    std::string listing;
    TestSupport::runCommand("ls -A '" + disk.path + "/{full}'", &listing);
    EXPECT_EQ("", TestSupport::trim(listing));

    disk.makeRoom();
    EXPECT_TRUE(timeline->saveAllEvents());
    // The rows go in on slowIo and log as they do: done before the logger
    // they log to goes with this scope.
    drain();
    EXPECT_EQ(open->toJsonText(true), TestSupport::readFile(openPath));
    audio->release();
    timeline->release();
}

// A recording the host was told ended, whose file the full disk did not
// take, is gone for good: the host hears so, as a grooming report of its id,
// after the ended report, whether the file was written on slowIo (signed or
// not) or inline; a recording whose file went in is not reported gone.
TEST_F(TimelineStorageTest, ARecordingEndedOntoAFullDiskIsReportedGoneAfterItsEnd)
{
    CORVEL_IN_OWN_MOUNT_NAMESPACE();
    SmallTmpfs disk(_dir.file("small"));
    ASSERT_TRUE(disk.mounted) << std::strerror(errno);
    const struct
    {
        const char* name;
        bool sign;
        bool queued;  // slowIo writes the file (else: no executor, inline)
    } cases[] = {
        {"signed, on slowIo", true, true},
        {"unsigned, on slowIo", false, true},
        {"unsigned, inline", false, false},
        {"signed, inline", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = std::string("{full-") + (c.sign ? "s" : "u") + (c.queued ? "q" : "i") + "}";
        Timeline* timeline = makeTimeline(group, "full");
        timeline->setGroupDirectory(disk.path + "/" + group);
        if (c.sign) {
            CORVEL_REQUIRE_PROGRAM("openssl");
            timeline->setSigningDisabled(false);
            timeline->setSigningMaterial(identity().certificate, identity().key);
        }
        if (!c.queued) {
            timeline->setSlowIo(nullptr);
        }
        TimelineEvent* audio = openRecording(timeline, 8000);
        ASSERT_NE(nullptr, audio);
        disk.fill();
        _notifier.clear();
        CapturingLogger log;
        audio->end();
        drain();

        std::vector<std::string> told;
        for (const auto& entry : _notifier.entries()) {
            EXPECT_EQ(group, entry.groupId);
            EXPECT_TRUE(entry.extraNull);
            told.push_back(entry.kind + " " +
                           (entry.kind == "groomed" ? entry.json : nlohmann::json::parse(entry.json)["id"].dump()));
        }
        EXPECT_EQ(std::vector<std::string>({"ended \"" + audio->id + "\"",
                                            "groomed {\"events\":[\"" + audio->id + "\"]}"}),
                  told);
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineEvent",
                                "event '" + audio->id +
                                    "' was reported ended without its file: reported gone from the store"));
        EXPECT_EQ("0", tool("SELECT COUNT(*) FROM timeline_events WHERE event_id = '" + audio->id + "';"));
        disk.makeRoom();
        audio->release();

        // With room, the same road reports the end alone.
        _notifier.clear();
        TimelineEvent* kept = openRecording(timeline, 8000);
        ASSERT_NE(nullptr, kept);
        kept->end();
        drain();
        ASSERT_EQ(1u, _notifier.entries().size());
        EXPECT_EQ("ended", _notifier.entries()[0].kind);
        ::unlink(pathOf(*kept).c_str());
        kept->release();
        timeline->release();
    }
}

} // namespace

namespace
{
// A talk spurt of ten minutes at 16 kHz, recorded in 20 ms frames as a
// group does, is stored whole: every sample, signed, readable by sox.
TEST_F(TimelineStorageTest, ATenMinuteRecordingIsStoredWholeAndSigned)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    sign();
    TimelineEvent* event = _timeline->createEvent(1, TimelineEvent::kPayloadAudio, 1, 1000000000);
    ASSERT_NE(nullptr, event);
    event->addRef();
    event->audioBuffer()->setFormat(16000, 1);
    std::vector<int16_t> frame(320);
    constexpr size_t kFrames = 10 * 60 * 50;
    for (size_t i = 0; i < kFrames; ++i) {
        for (size_t j = 0; j < frame.size(); ++j) {
            frame[j] = static_cast<int16_t>((i * 7 + j) % 2000);
        }
        event->addAudio(frame.data(), frame.size());
    }
    event->end();
    drain();
    const std::string path = pathOf(*event);
    std::vector<int16_t> samples;
    Verifier verifier;
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, &samples, nullptr, nullptr, &verifier, false,
                                    nullptr, nullptr));
    ASSERT_EQ(kFrames * 320, samples.size());
    EXPECT_EQ(static_cast<int16_t>(((kFrames - 1) * 7 + 319) % 2000), samples.back());
    std::string soxSamples;
    ASSERT_EQ(0, TestSupport::runCommand("sox --i -s '" + path + "'", &soxSamples));
    EXPECT_EQ(std::to_string(kFrames * 320), TestSupport::trim(soxSamples));
    EXPECT_EQ("0", tool("SELECT in_progress FROM timeline_events;"));
    event->release();
}
} // namespace

namespace
{
// A row that meets another process's lock waits for it instead of being
// lost: the shell reading (its shared lock stops the commit) or writing (its
// reserved lock stops the insert) while a JSON event and a recording end.
TEST_F(TimelineStorageTest, ARowWaitsForALockAnotherProcessHolds)
{
    for (const auto& holder : TimelineTest::kLockHolders) {
        SCOPED_TRACE(holder.name);
        CapturingLogger log;
        OutsideTransaction shell(_databasePath, _dir.file(std::string("shell-") + holder.name), holder.begin);
        ASSERT_TRUE(shell.held());
        TimelineEvent* json = _timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
        json->addRef();
        json->end();
        TimelineEvent* audio = recordTone();
        // slowIo writes the rows in turn: the first meets the lock (and
        // says so, or fails).
        ASSERT_TRUE(TimelineTest::waitFor([&] {
            return log.count(ILogger::Level::warning, "TimelineEvent",
                             "database busy on INSERT OR REPLACE for event '" + json->id +
                                 "': trying again for up to 30000 ms") == 1 ||
                   !log.texts(ILogger::Level::error, "TimelineEvent").empty();
        }));
        shell.release();
        drain();
        EXPECT_EQ(std::vector<std::string>{}, log.texts(ILogger::Level::error, "TimelineEvent"));
        EXPECT_EQ("1", tool("SELECT count(*) FROM timeline_events WHERE event_id = '" + json->id + "';"));
        EXPECT_EQ("1", tool("SELECT count(*) FROM timeline_events WHERE event_id = '" + audio->id + "';"));
        json->release();
        audio->release();
    }
}

} // namespace
