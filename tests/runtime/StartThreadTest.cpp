/*
 * Exercises thread starts that are refused on demand by thread name. Each test arms refusals
 * through StartThreadTesting, starts threads through the fixture's startHolding, then checks the
 * result, the runs and the log. The armed refusals live outside the fixture, so TearDown clears
 * them before the next test.
 */
#include "runtime/StartThread.hpp"

#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace
{

using Level = ILogger::Level;

class StartThreadTest : public ::testing::Test
{
protected:
    void TearDown() override { StartThreadTesting::clear(); }

    // Starts a thread named `name` whose body holds `token`; whether it
    // started, and the thread joined.
    bool startHolding(const char* name, const std::shared_ptr<int>& token, std::atomic<int>& ran)
    {
        std::thread thread;
        // The body copies `token` but only refers to `ran`, which is sound because the join below
        // comes before the return.
        const bool started = startThread(thread, name, [token, &ran] { ran += *token; });
        EXPECT_EQ(started, thread.joinable());
        if (thread.joinable()) {
            // Joining makes the count in `ran` final for the caller; destroying a joinable
            // std::thread would terminate the process.
            thread.join();
        }
        return started;
    }

    CapturingLogger _log;
};

// Refusals reach only the named thread, as often as asked; a refused body
// never runs and what it captured is released with it.
TEST_F(StartThreadTest, RefusesTheNamedThreadAsOftenAsAskedAndNothingElse)
{
    auto token = std::make_shared<int>(1);
    std::atomic<int> ran{0};
    StartThreadTesting::refuse("worker", 2);

    // Two refusals are armed: rows two and four use them up, so the last "worker" starts and
    // expectedRuns ends at 3.
    const struct
    {
        const char* name;
        bool started;
    } rows[] = {{"other", true}, {"worker", false}, {"other", true}, {"worker", false}, {"worker", true}};
    int expectedRuns = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.started, startHolding(row.name, token, ran));
        expectedRuns += row.started ? 1 : 0;
        EXPECT_EQ(expectedRuns, ran.load());
        EXPECT_EQ(1, token.use_count()) << "the body's capture outlived its start";
    }
    EXPECT_EQ(2, StartThreadTesting::refusedCount());
    // The reason text comes from the library, so the expected line follows the platform's wording
    // for EAGAIN.
    const std::string line = "cannot start thread \"worker\": " + std::generic_category().message(EAGAIN);
    EXPECT_EQ(2u, _log.count(Level::error, "StartThread", line));
    EXPECT_EQ(2u, _log.lines().size()) << "a started thread logs nothing";
}

TEST_F(StartThreadTest, ClearedRefusalsRefuseNothing)
{
    auto token = std::make_shared<int>(1);
    std::atomic<int> ran{0};
    StartThreadTesting::refuse("worker", 3);
    StartThreadTesting::clear();
    EXPECT_TRUE(startHolding("worker", token, ran));
    EXPECT_EQ(1, ran.load());
    EXPECT_EQ(0, StartThreadTesting::refusedCount());
    EXPECT_TRUE(_log.lines().empty());
}

} // namespace
