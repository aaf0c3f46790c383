// The host's timeline query over one group's stored events, and the report
// it gets back.  Every value of the query is bound to the statement, never
// written into it.  A statement of the host's own ("sql") may only read: it is
// prepared under an authorizer that admits reading and nothing else, must be
// one statement, and must be read-only by SQLite's own account; so it can
// change neither the database nor the connection, and needs no transaction
// that would also undo the rows slowIo writes meanwhile.

#include "engine/timeline/Timeline.hpp"

#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/TimelineQueryParameters.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// The authorizer is set on the shared connection for the time of one
// prepare; statements other threads prepare meanwhile are not the host's and
// pass.
struct ReadOnlyGate
{
    std::thread::id owner;
};

int readOnlyAuthorizer(void* argument, int action, const char*, const char* detail, const char*, const char*)
{
    const auto* gate = static_cast<const ReadOnlyGate*>(argument);
    if (std::this_thread::get_id() != gate->owner) {
        return SQLITE_OK;
    }
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        return detail != nullptr && std::strcmp(detail, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

// A host statement is the host's own text: one that never ends (a
// recursive query without a bound) or that yields more than a report can
// carry would hold the engine thread for good or grow the report until
// memory runs out.  It is stopped past these and reported as failed.
// Like the authorizer, the progress handler sits on the shared connection
// for the time of the one statement and counts only its own thread (slowIo
// writes rows meanwhile).
constexpr int kHostStepsPerCheck = 1 << 16;
struct HostBudget
{
    std::thread::id owner;
    uint64_t checksLeft = Timeline::kHostStatementMaxSteps / kHostStepsPerCheck;
    bool exhausted = false;
};

int hostProgress(void* argument)
{
    auto* budget = static_cast<HostBudget*>(argument);
    if (std::this_thread::get_id() != budget->owner) {
        return 0;
    }
    if (budget->checksLeft == 0) {
        budget->exhausted = true;
        return 1;
    }
    --budget->checksLeft;
    return 0;
}

// The authorizer and the progress handler are one slot each on the
// connection.  Two host statements at once would take each other's: the
// second one's gate and budget replace the first's, which then counts for
// nobody, and whichever ends first clears the slot while the other still
// runs, unchecked and without a limit.  So host statements take turns; the
// engine's own statements and the built query need neither hook.
std::mutex& hostStatementTurn()
{
    static std::mutex turn;
    return turn;
}

bool onlySeparatorsLeft(const char* tail)
{
    for (; tail != nullptr && *tail != 0; ++tail) {
        if (*tail != ';' && std::isspace(static_cast<unsigned char>(*tail)) == 0) {
            return false;
        }
    }
    return true;
}

// Steps the prepared statement, handing each row to row, which returns
// false to stop (having filled error).  SQLITE_OK, or the failing result
// code with error filled.
int runStatement(sqlite3* database, sqlite3_stmt* statement, const std::function<bool(sqlite3_stmt*)>& row,
                 std::string& error)
{
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!row(statement)) {
            return SQLITE_TOOBIG;
        }
    }
    if (rc != SQLITE_DONE) {
        error = DbUtils::errorText(database, rc);
        return rc;
    }
    return SQLITE_OK;
}

const char* columnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

std::string Timeline::queryEvents(const char* queryJson)
{
    ConfigurationObjects::TimelineQueryParameters query;
    if (queryJson != nullptr && queryJson[0] != 0) {
        ConfigurationObjects::TimelineQueryParameters read;
        if (read.deserialize(queryJson)) {
            query = read;
        } else {
            LOGE(kTag, "cannot deserialize query parameters");
        }
    }
    const bool hostStatement = !query.sql.empty();
    nlohmann::json report = nlohmann::json::object();
    nlohmann::json rows = nlohmann::json::array();
    uint64_t count = 0;
    uint64_t smallestStarted = std::numeric_limits<uint64_t>::max();
    uint64_t largestEnded = 0;
    std::string error;
    int rc = SQLITE_OK;
    const int64_t startNs = Utils::steadyNowNs();

    sqlite3_stmt* statement = nullptr;
    // Held from the authorizer's setting until the progress handler is
    // cleared.
    std::unique_lock<std::mutex> hostTurn;
    if (_db == nullptr) {
        rc = SQLITE_MISUSE;
        error = std::string("no database [dberror=") + std::to_string(rc) + "]";
    } else if (hostStatement) {
        hostTurn = std::unique_lock<std::mutex>(hostStatementTurn());
        ReadOnlyGate gate{std::this_thread::get_id()};
        const char* tail = nullptr;
        sqlite3_set_authorizer(_db, readOnlyAuthorizer, &gate);
        rc = sqlite3_prepare_v2(_db, query.sql.c_str(), -1, &statement, &tail);
        sqlite3_set_authorizer(_db, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            error = DbUtils::errorText(_db, rc);
        } else if (!onlySeparatorsLeft(tail) || (statement != nullptr && sqlite3_stmt_readonly(statement) == 0)) {
            rc = SQLITE_READONLY;
            error = std::string("only a single read-only statement may be run [dberror=") + std::to_string(rc) +
                    "]";
        }
    } else {
        std::string sql = "SELECT metadata FROM timeline_events WHERE group_id = ?";
        std::vector<std::function<void(sqlite3_stmt*, int)>> binds;
        binds.push_back([this](sqlite3_stmt* s, int i) {
            sqlite3_bind_text(s, i, _groupId.c_str(), -1, SQLITE_TRANSIENT);
        });
        auto bindText = [&](const std::string& text) {
            binds.push_back([&text](sqlite3_stmt* s, int i) { sqlite3_bind_text(s, i, text.c_str(), -1, SQLITE_TRANSIENT); });
        };
        auto bindNumber = [&](int64_t value) {
            binds.push_back([value](sqlite3_stmt* s, int i) { sqlite3_bind_int64(s, i, value); });
        };
        // A time is unsigned (a negative one from the host has wrapped): past
        // the signed range it is bound as the real number SQLite reads such
        // a decimal as, which lies beyond every stored time; cast to signed
        // it would lie before them all and turn the filter around.
        auto bindTime = [&](uint64_t value) {
            if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                bindNumber(static_cast<int64_t>(value));
            } else {
                binds.push_back([value](sqlite3_stmt* s, int i) {
                    sqlite3_bind_double(s, i, static_cast<double>(value));
                });
            }
        };
        if (query.onlyCommitted) {
            sql += " AND NOT in_progress";
        }
        if (!query.onlyAlias.empty()) {
            sql += " AND alias = ?";
            bindText(query.onlyAlias);
        }
        if (!query.onlyNodeId.empty()) {
            sql += " AND node_id = ?";
            bindText(query.onlyNodeId);
        }
        if (query.onlyDirection > 0) {
            sql += " AND direction = ?";
            bindNumber(query.onlyDirection);
        }
        if (query.onlyType > 0) {
            sql += " AND type = ?";
            bindNumber(query.onlyType);
        }
        if (query.onlyTxId > 0) {
            sql += " AND tx_id = ?";
            bindNumber(query.onlyTxId);
        }
        if (query.startedOnOrAfter != 0) {
            sql += " AND ts_started >= ?";
            bindTime(query.startedOnOrAfter);
        }
        if (query.endedOnOrBefore != 0) {
            sql += " AND ts_ended <= ?";
            bindTime(query.endedOnOrBefore);
        }
        sql += " ORDER BY ts_started";
        if (query.mostRecentFirst) {
            sql += " DESC";
        }
        if (query.maxCount > 0) {
            sql += " LIMIT ?";
            bindNumber(query.maxCount);
        }
        sql += ";";
        rc = sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr);
        if (rc != SQLITE_OK) {
            error = DbUtils::errorText(_db, rc);
        } else {
            for (size_t i = 0; i < binds.size(); ++i) {
                binds[i](statement, static_cast<int>(i + 1));
            }
        }
    }

    if (rc == SQLITE_OK && statement != nullptr) {
        HostBudget budget;
        budget.owner = std::this_thread::get_id();
        size_t recordBytes = 0;
        if (hostStatement) {
            sqlite3_progress_handler(_db, kHostStepsPerCheck, hostProgress, &budget);
        }
        rc = runStatement(_db, statement, [&](sqlite3_stmt* row) {
            const int columns = sqlite3_column_count(row);
            if (columns == 0) {
                LOGE(kTag, "no columns passed to callback");
                return true;
            }
            if (hostStatement) {
                nlohmann::json record = nlohmann::json::object();
                for (int c = 0; c < columns; ++c) {
                    const char* name = sqlite3_column_name(row, c);
                    const char* text = columnText(row, c);
                    recordBytes += (name != nullptr ? std::strlen(name) : 0) + std::strlen(text);
                    record[name != nullptr ? name : ""] = text;
                }
                if (recordBytes > kHostReportMaxBytes) {
                    error = "the records exceed " + std::to_string(kHostReportMaxBytes) + " bytes [dberror=" +
                            std::to_string(SQLITE_TOOBIG) + "]";
                    return false;
                }
                rows.push_back(std::move(record));
                ++count;
                return true;
            }
            const char* metadata = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
            if (metadata == nullptr || metadata[0] == 0) {
                LOGE(kTag, "null or empty metadata");
                return true;
            }
            auto* event = new TimelineEvent();
            event->addRef();
            if (event->fromJsonText(metadata)) {
                smallestStarted = std::min(smallestStarted, event->started);
                largestEnded = std::max(largestEnded, event->ended);
                rows.push_back(event->document());
                ++count;
            } else {
                LOGE(kTag, "cannot deserialize metadata [%s]", metadata);
            }
            event->release();
            return true;
        }, error);
        if (hostStatement) {
            sqlite3_progress_handler(_db, 0, nullptr, nullptr);
            if (budget.exhausted) {
                error = "the statement ran past " + std::to_string(kHostStatementMaxSteps) + " steps [dberror=" +
                        std::to_string(rc) + "]";
            }
        }
    }
    sqlite3_finalize(statement);
    if (hostTurn.owns_lock()) {
        hostTurn.unlock();
    }

    if (rc == SQLITE_OK) {
        report["success"] = true;
        report["count"] = count;
        if (hostStatement) {
            report["records"] = std::move(rows);
        } else {
            if (count != 0) {
                report["started"] = smallestStarted;
                report["ended"] = largestEnded;
            }
            report["events"] = std::move(rows);
        }
    } else {
        report = nlohmann::json::object();
        report["success"] = false;
        report["errorMessage"] = error;
    }
    report["execMs"] = static_cast<double>(Utils::steadyNowNs() - startNs) / 1000000.0;
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
