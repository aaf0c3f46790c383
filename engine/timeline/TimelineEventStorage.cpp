// Making a timeline event durable: its file under the group's directory (a
// JSON file, or a RIFF/WAVE file for a finished audio event), signed with the
// timeline's certificate, and its row in timeline_events.  Writing a
// recording (and hashing and signing it) and every row write run on the
// engine's slow-I/O executor, so the engine thread that ends an event is not
// held up.

#include "engine/timeline/TimelineEvent.hpp"

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Stopwatch.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Time.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace
{

constexpr const char* kTag = TimelineEvent::kTag;
constexpr const char* kFileScheme = "file://";
constexpr size_t kFileSchemeLength = 7;

// Written once per save; what a reader of the folder may see is the old
// file or the new one, never half of one.
constexpr mode_t kEventFileMode = 0644;

// Work handed to slowIo that must happen even when the executor drops it
// unrun (a closed queue during the engine's stop drops what it is given):
// the work then runs when the task is destroyed, on that thread, as the
// inline fallback of a refused submission would.
class MustRunTask
{
public:
    explicit MustRunTask(std::function<void()> work) : _work(std::move(work)) {}
    MustRunTask(MustRunTask&& other) noexcept : _work(std::move(other._work)) { other._work = nullptr; }
    MustRunTask& operator=(MustRunTask&&) = delete;
    ~MustRunTask() { run(); }
    // The caller does the work itself instead.
    void cancel() { _work = nullptr; }
    void run()
    {
        if (_work) {
            std::function<void()> work = std::move(_work);
            _work = nullptr;
            work();
        }
    }

private:
    std::function<void()> _work;
};

// Hands work to slowIo; false (nothing run) when there is no executor or it
// refused.
bool submitMustRun(TaskExecutor* executor, std::function<void()> work)
{
    if (executor == nullptr) {
        return false;
    }
    auto task = std::make_shared<MustRunTask>(std::move(work));
    std::shared_ptr<MustRunTask> keep = task;
    if (!executor->submit("save", [task = std::move(task)] { task->run(); })) {
        // The executor destroyed its copy unrun; ours must not run either:
        // the caller does the work inline.
        keep->cancel();
        return false;
    }
    // When the executor ran or dropped the task, only our copy is left.
    return true;
}


// The outcome of a signed audio write queued on slowIo, and the event's row
// write, which must not go in before it is known whether the file was
// written.  The two tasks run in submission order on slowIo's one worker;
// tasks a stopping executor drops run as they are destroyed, in whatever
// order, so whichever of the two ends last runs the row.
class QueuedAudioWrite
{
public:
    void finish(bool written)
    {
        std::function<void(bool)> row;
        {
            std::lock_guard<std::mutex> hold(_lock);
            _done = true;
            _written = written;
            row = std::move(_row);
            _row = nullptr;
        }
        if (row) {
            row(written);
        }
    }
    void then(std::function<void(bool)> row)
    {
        {
            std::lock_guard<std::mutex> hold(_lock);
            if (!_done) {
                _row = std::move(row);
                return;
            }
        }
        row(_written);
    }

private:
    std::mutex _lock;
    bool _done = false;
    bool _written = false;
    std::function<void(bool)> _row;
};

// Another process may hold the database file locked for a while: an operator
// reading it with the sqlite3 shell, a backup.  A row that meets the lock is
// tried again, on slowIo; only a lock held past the bound loses the row (the
// event's file stays).
int stepWhileBusy(sqlite3_stmt* statement, const char* operation, const std::string& eventId)
{
    return DbUtils::stepWhileBusy(statement, DbUtils::kBusyWaitMs, [&] {
        LOGW(kTag, "database busy on %s for event '%s': trying again for up to %lld ms", operation, eventId.c_str(),
             static_cast<long long>(DbUtils::kBusyWaitMs));
    });
}

// A recording whose file was not written has no row: one would name a file
// that is not there, and no grooming pass would ever find it to delete the
// row.  A row an earlier save wrote while the event was open goes too.
void dropRow(sqlite3* database, const std::string& eventId)
{
    LOGE(kTag, "event '%s' has no file: its row is not kept", eventId.c_str());
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(database, "DELETE FROM timeline_events WHERE event_id = ?1;", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, eventId.c_str(), -1, SQLITE_TRANSIENT);
        rc = stepWhileBusy(statement, "DELETE", eventId);
    }
    if (rc != SQLITE_DONE) {
        LOGE(kTag, "database error %d on DELETE in offloaded event i/o", rc);
    }
    sqlite3_finalize(statement);
}

// The row statement with its fifteen values bound; null when it cannot be
// prepared (logged).
sqlite3_stmt* prepareRow(sqlite3* database, const TimelineEvent& event, const std::string& metadata)
{
    static constexpr const char* kInsertOrReplace =
        "INSERT OR REPLACE INTO timeline_events         (event_id, group_id, type, direction, this_node_id, "
        "ts_started, ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id)  "
        "VALUES (?1,       ?2,       ?3,   ?4,        ?5,           ?6,         ?7,       ?8,          ?9,       "
        "?10,     ?11,   ?12,        ?13,      ?14,      ?15)";
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(database, kInsertOrReplace, -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        LOGE(kTag, "database error %d on INSERT OR REPLACE in offloaded event i/o", rc);
        sqlite3_finalize(statement);
        return nullptr;
    }
    DbUtils::bindEventRow(statement, event, metadata);
    return statement;
}

// Grooming removes a group's folder while it holds no file, which is just
// the state of a group whose first recording is still going on: the folder
// is made again right before the event's file goes in.
void makeEventFolder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        Utils::makeDirectories(path.substr(0, slash), 0755);
    }
}

// A file not written is said so, with why, and the caller reports the save
// failed: an open event is then saved again by the next saveAllEvents.
void logNotWritten(const std::string& path, int error)
{
    LOGE(kTag, "cannot write event file '%s' (%s)", path.c_str(),
         error != 0 ? std::strerror(error) : "write failed");
}

bool writeAudioInline(AudioRecordingBuffer& buffer, const std::string& path, const std::string& metadata,
                      ISigner* signer)
{
    int error = 0;
    const bool written = writeInEventFolder(path, [&] {
        errno = 0;
        const bool ok = buffer.saveAsRiff(path.c_str(), metadata.c_str(), signer);
        error = errno;
        return ok;
    });
    if (!written) {
        logNotWritten(path, error);
    }
    return written;
}

} // namespace

LostRecordingReport::LostRecordingReport(IGroupTimelineEventNotifier* notifier, std::string groupId,
                                         std::string eventId)
    : _notifier(notifier), _groupId(std::move(groupId)), _eventId(std::move(eventId))
{
}

void LostRecordingReport::ended()
{
    std::unique_lock<std::mutex> hold(_lock);
    _ended = true;
    tellWhenDue(hold);
}

void LostRecordingReport::fileOutcome(bool written)
{
    std::unique_lock<std::mutex> hold(_lock);
    _outcomeKnown = true;
    _written = written;
    tellWhenDue(hold);
}

void LostRecordingReport::tellWhenDue(std::unique_lock<std::mutex>& hold)
{
    if (!_ended || !_outcomeKnown || _written || _told) {
        return;
    }
    _told = true;
    hold.unlock();
    // The host holds an event it was told ended, whose audio is not there
    // and never will be: as far as it can know, the store lost it, which is
    // what a grooming report says.
    LOGE(kTag, "event '%s' was reported ended without its file: reported gone from the store", _eventId.c_str());
    const std::string text = nlohmann::json{{"events", std::vector<std::string>{_eventId}}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    _notifier->onGroupTimelineGroomed(_groupId.c_str(), text.c_str(), nullptr);
}

bool writeInEventFolder(const std::string& path, const std::function<bool()>& write)
{
    makeEventFolder(path);
    if (write()) {
        return true;
    }
    const size_t slash = path.rfind('/');
    struct stat folder{};
    if (slash == std::string::npos || slash == 0 || ::stat(path.substr(0, slash).c_str(), &folder) == 0) {
        return false;
    }
    makeEventFolder(path);
    return write();
}

bool TimelineEvent::save()
{
    if (_saved) {
        return true;
    }
    try {
        std::string metadata = toJsonText(true);
        if (uri.compare(0, kFileSchemeLength, kFileScheme) != 0) {
            LOGF(kTag, "unsupported event uri '%s'", uri.c_str());
            return false;
        }
        const std::string path = uri.substr(kFileSchemeLength);
        const bool signable = _timeline != nullptr && _timeline->signable();
        bool fileWritten = true;
        std::shared_ptr<QueuedAudioWrite> queued;
        // Told of a finished recording's file once its write is over.
        std::shared_ptr<LostRecordingReport> lost;

        if (_audioBuffer == nullptr) {
            nlohmann::json root = nlohmann::json::object();
            nlohmann::json object = toJson();
            if (signable) {
                EventSigner signer;
                if (!signer.start(_timeline->certificatePem().c_str(), _timeline->privateKeyPem().c_str())) {
                    LOGE(kTag, "cannot initialize signer for event '%s'", id.c_str());
                } else {
                    // What is signed is the bare event text: a reader
                    // reproduces it by serialising "corvelEvent" again.
                    const std::string bare = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    signer.update(bare.data(), bare.size());
                    signer.finish();
                    if (!signer.hasError()) {
                        root["signature"] = {{"cert", signer.getCertificatePem()}, {"sig", signer.getSignatureHex()}};
                    }
                    signer.reset();
                }
            }
            root[kWrapperKey] = std::move(object);
            std::string text = root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // A file that cannot be written is left out; the row still goes in
            // with the event's own text.
            int error = 0;
            if (writeInEventFolder(path, [&] {
                    errno = 0;
                    const bool ok = Utils::replaceFileAtomically(path, text, kEventFileMode);
                    error = errno;
                    return ok;
                })) {
                metadata = std::move(text);
            } else {
                logNotWritten(path, error);
                fileWritten = false;
            }
        } else {
            AudioRecordingBuffer& buffer = *_audioBuffer;
            const bool finalized = buffer.isFinalized();
            const uint64_t samples = buffer.sampleCount();
            LOGD(kTag, "audio event (%s) %s contains %zu samples, occupies %zu bytes in memory",
                 finalized ? "finalized" : "in progress", id.c_str(), static_cast<size_t>(samples),
                 static_cast<size_t>(samples * 2));
            if (finalized) {
                IGroupTimelineEventNotifier* notifier = _timeline != nullptr ? _timeline->notifier() : nullptr;
                if (notifier != nullptr) {
                    lost = std::make_shared<LostRecordingReport>(notifier, _timeline->groupId(), id);
                    _lostReport = lost;
                }
                std::unique_ptr<EventSigner> signer;
                if (signable) {
                    signer = std::make_unique<EventSigner>();
                    if (!signer->start(_timeline->certificatePem().c_str(), _timeline->privateKeyPem().c_str())) {
                        LOGE(kTag, "cannot initialize signer for event '%s'", id.c_str());
                        signer.reset();
                    }
                }
                // Signed or not, a recording of a few MB and its fsync are
                // no work for the caller's thread: that is engineMainQ,
                // which keeps the 10 ms audio clock.  The write goes to
                // slowIo, and the row waits there for its outcome.
                addRef();
                buffer.setKeep(true);
                EventSigner* raw = signer.release();
                queued = std::make_shared<QueuedAudioWrite>();
                auto work = [this, raw, metadata, path, queued] {
                    std::unique_ptr<EventSigner> owned(raw);
                    AudioRecordingBuffer* audio = _audioBuffer;
                    uint64_t count = audio != nullptr ? audio->sampleCount() : 0;
                    const bool ok = audio != nullptr && writeAudioInline(*audio, path, metadata, owned.get());
                    queued->finish(ok);
                    if (owned != nullptr) {
                        owned->reset();
                    }
                    LOGD(kTag, "audio event %s saved to disk offload (%zu samples, %zu bytes)", id.c_str(),
                         static_cast<size_t>(count), static_cast<size_t>(count * 2));
                    release();
                };
                if (!submitMustRun(_timeline != nullptr ? _timeline->slowIo() : nullptr, work)) {
                    queued.reset();
                    buffer.setKeep(false);
                    std::unique_ptr<EventSigner> owned(raw);
                    if (owned != nullptr) {
                        Utils::Stopwatch watch;
                        watch.start();
                        fileWritten = writeAudioInline(buffer, path, metadata, owned.get());
                        owned->reset();
                        watch.stop();
                        const double ns = static_cast<double>(watch.elapsedNs());
                        LOGD(kTag, "inline i/o, signed, event %s to '%s' completed in %f nanoseconds (%f milliseconds)",
                             id.c_str(), uri.c_str(), ns, ns / 1e6);
                    } else {
                        LOGD(kTag, "audio event %s saved to disk inline (%zu samples, %zu bytes)", id.c_str(),
                             static_cast<size_t>(samples), static_cast<size_t>(samples * 2));
                        fileWritten = writeAudioInline(buffer, path, metadata, nullptr);
                    }
                    release();
                }
            }
        }

        sqlite3* database = _timeline != nullptr ? _timeline->database() : nullptr;
        if (database != nullptr) {
            sqlite3_stmt* statement = prepareRow(database, *this, metadata);
            if (statement != nullptr) {
                // The timeline may be gone by the time the row is written:
                // the task keeps what it needs of it.
                std::function<void(bool)> write = [statement, database,
                                                   changed = _timeline->databaseChangedHandler(), eventId = id,
                                                   startNs = Utils::steadyNowNs(), lost](bool fileThere) {
                    if (fileThere) {
                        const int rc = stepWhileBusy(statement, "INSERT OR REPLACE", eventId);
                        if (rc != SQLITE_DONE) {
                            LOGE(kTag, "database error %d on INSERT OR REPLACE in offloaded event i/o", rc);
                        }
                        sqlite3_finalize(statement);
                    } else {
                        sqlite3_finalize(statement);
                        dropRow(database, eventId);
                    }
                    if (changed) {
                        changed();
                    }
                    LOGD(kTag, "database i/o operation for %s completed in %f milliseconds", eventId.c_str(),
                         static_cast<double>(Utils::steadyNowNs() - startNs) / 1e6);
                    // After the row's drop: a host that asks again finds
                    // the event gone as it was told.
                    if (lost != nullptr) {
                        lost->fileOutcome(fileThere);
                    }
                };
                // A JSON event's row holds the whole event, so it goes in
                // even without its file (the next save writes the file); a
                // recording's row is only worth its file.
                const bool fileThere = _audioBuffer == nullptr || fileWritten;
                auto row = [write, queued, fileThere] {
                    if (queued != nullptr) {
                        queued->then(write);
                    } else {
                        write(fileThere);
                    }
                };
                if (submitMustRun(_timeline->slowIo(), row)) {
                    lost.reset();  // the row task tells it
                } else {
                    // No executor to take the row: it is not written.
                    sqlite3_finalize(statement);
                }
            }
        }
        if (lost != nullptr) {
            // No row task to tell it: the queued write does, or the inline
            // one has.
            if (queued != nullptr) {
                queued->then([lost](bool written) { lost->fileOutcome(written); });
            } else {
                lost->fileOutcome(fileWritten);
            }
        }
        return fileWritten;
    } catch (const std::exception& error) {
        LOGE(kTag, "cannot save event '%s': %s", id.c_str(), error.what());
        return false;
    }
}
