// The transaction registry as scripts run in their own time: each row starts
// a manager at a given last id and runs its steps, checking the ids handed
// out, the callbacks made (in order) and what stays pending.

#include "engine/net/TransactionManager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

// Runs a table of scripts against TransactionManager on a hand-moved clock, so expiry can be
// checked to the exact millisecond. The test loop gives each Case a new manager and replays its
// Steps in order, since ids and deadlines depend on the steps before. The manager reads time
// through fakeClock, and record appends the called-back ids to the vector passed as context. All
// rows share the clock value, so the loop resets it before each one.
int64_t fakeNowMs = 0;
int64_t fakeClock() { return fakeNowMs; }

struct Step
{
    enum Kind
    {
        add,      // value: timeout ms; expect: the id
        remove,   // value: id
        advance,  // value: ms
        check,    // expect: the callback ids, in order
        clear,
        setLast,  // value: the id handed out last
    } kind;
    uint32_t value = 0;
    // An add step needs an id here, because the loop reads it with at(0), which throws on an empty
    // vector. On a check step an empty list is a real expectation: no callback may be made.
    std::vector<uint32_t> expect = {};
};

struct Case
{
    std::string name;
    uint32_t lastId;
    std::vector<Step> steps;
    std::vector<uint32_t> pendingAfter;
};

void record(uint32_t id, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(id); }

// In the id order row, 3 is due after 10 ms and 9 after 5 ms, yet 3 must be called first. In the
// last row the ids go from 0xFFFFFFFF past 0 and the pending 1 to the free 2, then past the
// pending 3 to 4.
const std::vector<Case> kCases = {
    {"fresh manager counts from 1", 0, {{Step::add, 100, {1}}, {Step::add, 100, {2}}}, {1, 2}},
    {"pending ids are skipped", 3,
     {{Step::add, 100, {4}}, {Step::add, 100, {5}}, {Step::add, 100, {6}}, {Step::remove, 4}, {Step::clear},
      // 5 and 6 again pending with last id 4: the next is 7.
      {Step::add, 100, {7}}},
     {7}},
    {"timeout 0 expires at the next check", 0, {{Step::add, 0, {1}}, {Step::check, 0, {1}}}, {}},
    {"a deadline equal to now has expired", 0,
     {{Step::add, 50, {1}}, {Step::advance, 49}, {Step::check, 0, {}}, {Step::advance, 1}, {Step::check, 0, {1}}},
     {}},
    {"expired entries called in id order, live ones stay", 2,
     {{Step::add, 10, {3}}, {Step::add, 1000, {4}}, {Step::remove, 999}, {Step::add, 10, {5}}, {Step::remove, 5},
      {Step::add, 20, {6}}, {Step::remove, 6}, {Step::add, 10, {7}}, {Step::remove, 7}, {Step::add, 10, {8}},
      {Step::remove, 8}, {Step::add, 5, {9}}, {Step::advance, 30}, {Step::check, 0, {3, 9}}, {Step::check, 0, {}}},
     {4}},
    {"remove of an unknown id or of 0 changes nothing", 0,
     {{Step::add, 100, {1}}, {Step::remove, 0}, {Step::remove, 2}, {Step::advance, 100}, {Step::check, 0, {1}}},
     {}},
    {"removed transactions never call back", 0,
     {{Step::add, 0, {1}}, {Step::remove, 1}, {Step::check, 0, {}}}, {}},
    {"clear forgets without callbacks and keeps the sequence", 0,
     {{Step::add, 0, {1}}, {Step::add, 0, {2}}, {Step::clear}, {Step::check, 0, {}}, {Step::add, 100, {3}}},
     {3}},
    {"wrap skips 0", 0xFFFFFFFE,
     {{Step::add, 100, {0xFFFFFFFF}}, {Step::add, 100, {1}}}, {0xFFFFFFFF, 1}},
    {"wrap skips 0 and the ids still pending from the last cycle", 0,
     {{Step::add, 100, {1}}, {Step::add, 100, {2}}, {Step::add, 100, {3}}, {Step::remove, 2},
      {Step::setLast, 0xFFFFFFFE}, {Step::add, 100, {0xFFFFFFFF}}, {Step::add, 100, {2}}, {Step::add, 100, {4}}},
     {1, 2, 3, 4, 0xFFFFFFFF}},
};

TEST(TransactionManagerTest, ScriptedCases)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fakeNowMs = 1000000;
        std::vector<uint32_t> called;
        TransactionManager manager(&fakeClock, c.lastId);
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::add:
                EXPECT_EQ(manager.add(&record, &called, step.value), step.expect.at(0));
                break;
            case Step::remove:
                manager.remove(step.value);
                break;
            case Step::advance:
                fakeNowMs += step.value;
                break;
            case Step::check:
                // Emptied so that the comparison sees this check's callbacks alone, not those of
                // an earlier check.
                called.clear();
                manager.checkForExpired();
                EXPECT_EQ(called, step.expect);
                break;
            case Step::clear:
                manager.clear();
                break;
            case Step::setLast:
                manager.setLastId(step.value);
                break;
            }
        }
        for (uint32_t id : c.pendingAfter) {
            EXPECT_TRUE(manager.isPending(id)) << id;
        }
        // The ids listed in a row are distinct, so an equal count also rules out a pending id the
        // row does not list.
        EXPECT_EQ(manager.pendingCount(), c.pendingAfter.size());
    }
}

} // namespace
