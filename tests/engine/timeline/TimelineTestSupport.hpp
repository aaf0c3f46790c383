#pragma once

// Pieces of the timeline tests: a database file with the engine's schema, a
// slow-I/O executor, a notifier that records what it is told, an identity
// made by openssl, and the sqlite3 command-line tool as the reader of what
// was stored.

#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/IGroupTimelineEventNotifier.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TimelineTest
{

// The engine's timeline_events table, as the engine creates it.
inline constexpr const char* kTimelineEventsSchema =
    "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT "
    "NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, "
    "ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) "
    "NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);";

class RecordingNotifier : public IGroupTimelineEventNotifier
{
public:
    void onGroupTimelineEventStarted(const char* g, const char* j, const char* x) override { add("started", g, j, x); }
    void onGroupTimelineEventUpdated(const char* g, const char* j, const char* x) override { add("updated", g, j, x); }
    void onGroupTimelineEventEnded(const char* g, const char* j, const char* x) override { add("ended", g, j, x); }
    void onGroupTimelineGroomed(const char* g, const char* j, const char* x) override { add("groomed", g, j, x); }

    struct Entry
    {
        std::string kind, groupId, json;
        bool extraNull;
    };
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _entries;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(_lock);
        _entries.clear();
    }

private:
    void add(const char* kind, const char* g, const char* j, const char* x)
    {
        std::lock_guard<std::mutex> hold(_lock);
        _entries.push_back({kind, g != nullptr ? g : "", j != nullptr ? j : "", x == nullptr});
    }
    std::mutex _lock;
    std::vector<Entry> _entries;
};

// Polls until done() or about 30 s; never a fixed sleep before an assert.
template <typename Done>
bool waitFor(Done done)
{
    for (int i = 0; i < 6000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// What the sqlite3 tool prints for the query on the database file (one
// line per row, columns separated by '|').
inline std::string sqliteTool(const std::string& databasePath, const std::string& query)
{
    std::string output;
    TestSupport::runCommand("sqlite3 -cmd '.timeout 20000' '" + databasePath + "' \"" + query + "\" 2>&1", &output);
    return TestSupport::trim(output);
}

// A database file at path with the engine's timeline_events table, opened
// as the engine opens its own (serialised).
inline void openDatabase(const std::string& path, sqlite3*& db)
{
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr));
    ASSERT_TRUE(DbUtils::exec(db, nullptr, nullptr, kTimelineEventsSchema));
}

// An operator's sqlite3 shell holding a transaction open on the database
// file: started with the given first statement, held until release().
class OutsideTransaction
{
public:
    OutsideTransaction(const std::string& databasePath, const std::string& marker, const std::string& begin)
        : _marker(marker)
    {
        _shell = ::popen(("sqlite3 '" + databasePath + "' > '" + marker + "' 2>&1").c_str(), "w");
        if (_shell != nullptr) {
            std::fputs((begin + "\n.print held\n").c_str(), _shell);
            std::fflush(_shell);
        }
    }
    ~OutsideTransaction() { release(); }

    bool held()
    {
        return _shell != nullptr &&
               TimelineTest::waitFor([this] { return TestSupport::readFile(_marker).find("held") != std::string::npos; });
    }

    void release()
    {
        if (_shell != nullptr) {
            std::fputs("COMMIT;\n.quit\n", _shell);
            ::pclose(_shell);
            _shell = nullptr;
        }
    }

private:
    std::string _marker;
    FILE* _shell = nullptr;
};

// The locks an operator's shell may hold on the database: a reader's (its
// shared lock stops a commit) and a writer's (its reserved lock stops any
// write), each as the statement that takes it.
struct LockHolder
{
    const char* name;
    const char* begin;
};
inline constexpr LockHolder kLockHolders[] = {
    {"reader", "BEGIN; SELECT count(*) FROM timeline_events;"},
    {"writer", "BEGIN IMMEDIATE;"},
};

// Runs the current test again in a child process with a mount namespace of
// its own (unshare -m, private propagation), where it may mount a small
// tmpfs or a read-only bind without touching the machine's mounts.
enum class MountNamespace
{
    inside,       // this is the child: go on with the test's body
    childPassed,  // this is the parent and the child passed
    childFailed,  // this is the parent and the child failed (output given)
    unavailable,  // no namespace could be made (not root, no unshare)
};

inline constexpr const char* kMountNamespaceVariable = "CORVEL_TEST_OWN_MOUNT_NAMESPACE";

inline MountNamespace runInOwnMountNamespace(std::string& output)
{
    if (std::getenv(kMountNamespaceVariable) != nullptr) {
        return MountNamespace::inside;
    }
    if (TestSupport::runCommand("unshare -m --propagation private true 2>/dev/null") != 0) {
        return MountNamespace::unavailable;
    }
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return MountNamespace::unavailable;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    const int status = TestSupport::runCommand(std::string(kMountNamespaceVariable) +
                                                   "=1 unshare -m --propagation private '" + self +
                                                   "' --gtest_filter='" + filter + "' 2>&1",
                                               &output);
    // A skipped child is no pass.
    const bool passed = status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos &&
                        output.find("[  SKIPPED ]") == std::string::npos;
    return passed ? MountNamespace::childPassed : MountNamespace::childFailed;
}

// At the top of a test that mounts: the body runs in the child only.
#define CORVEL_IN_OWN_MOUNT_NAMESPACE()                                                                     \
    do {                                                                                                  \
        std::string childOutput_;                                                                         \
        switch (TimelineTest::runInOwnMountNamespace(childOutput_)) {                                     \
        case TimelineTest::MountNamespace::inside:                                                        \
            break;                                                                                        \
        case TimelineTest::MountNamespace::childPassed:                                                   \
            return;                                                                                       \
        case TimelineTest::MountNamespace::childFailed:                                                   \
            FAIL() << childOutput_;                                                                       \
        case TimelineTest::MountNamespace::unavailable:                                                   \
            GTEST_SKIP() << "no mount namespace can be made here (needs root and unshare)";               \
        }                                                                                                 \
    } while (0)

// Every statement the connection runs, as SQLite expands it (bound values
// in place), in order.
class StatementTrace
{
public:
    explicit StatementTrace(sqlite3* db) : _db(db)
    {
        sqlite3_trace_v2(_db, SQLITE_TRACE_STMT, &StatementTrace::onStatement, this);
    }
    ~StatementTrace() { sqlite3_trace_v2(_db, 0, nullptr, nullptr); }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    std::vector<std::string> statements()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _statements;
    }
    // Called with each statement's text as it starts (any thread).
    std::function<void(const std::string&)> onEach;

private:
    static int onStatement(unsigned, void* context, void* statement, void*)
    {
        auto* self = static_cast<StatementTrace*>(context);
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        const std::string text = expanded != nullptr ? expanded : "";
        sqlite3_free(expanded);
        {
            std::lock_guard<std::mutex> hold(self->_lock);
            self->_statements.push_back(text);
        }
        if (self->onEach) {
            self->onEach(text);
        }
        return 0;
    }

    sqlite3* _db;
    std::mutex _lock;
    std::vector<std::string> _statements;
};

// An identity for signing, made once per process by openssl.
struct Identity
{
    std::string certificate;
    std::string key;
};

// The files openssl writes are read and removed at once: every test case
// runs in a process of its own, and a folder kept for the process would be
// left behind by each.
inline const Identity& identity()
{
    static Identity made = [] {
        Identity out;
        TestSupport::TempDir dir;
        TestSupport::runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                "-subj /CN=timeline -keyout " +
                                dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null");
        out.certificate = TestSupport::readFile(dir.file("cert.pem"));
        out.key = TestSupport::readFile(dir.file("key.pem"));
        return out;
    }();
    return made;
}

// A database file with the schema, a started slowIo, and a timeline of one
// group whose files go under the folder.
class TimelineFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("sqlite3");
        _databasePath = _dir.file("engine.sqlite");
        openDatabase(_databasePath, _db);
        _slowIo.start(0);
        _timeline = makeTimeline("{0b7e3c7e-0000-4000-8000-000000000001}", "alpha");
    }

    void TearDown() override
    {
        if (_timeline != nullptr) {
            _timeline->release();
        }
        drain();
        _slowIo.stop();
        sqlite3_close(_db);
    }

    Timeline* makeTimeline(const std::string& groupId, const std::string& name)
    {
        auto* timeline = new Timeline(groupId, name);
        timeline->addRef();
        timeline->setThisNodeId("{node}");
        timeline->setNotifier(&_notifier);
        timeline->setGroupDirectory(_dir.file("timelines/" + groupId));
        timeline->setDatabase(_db);
        timeline->setSlowIo(&_slowIo);
        timeline->setSigningDisabled(true);
        timeline->setDatabaseChangedHandler([this] { ++_databaseChanges; });
        return timeline;
    }

    void drain()
    {
        ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    }

    std::string tool(const std::string& query)
    {
        drain();
        return sqliteTool(_databasePath, query);
    }

    TestSupport::TempDir _dir;
    std::string _databasePath;
    sqlite3* _db = nullptr;
    TaskExecutor _slowIo{"slowIo"};
    RecordingNotifier _notifier;
    Timeline* _timeline = nullptr;
    std::atomic<int> _databaseChanges{0};
};

} // namespace TimelineTest
