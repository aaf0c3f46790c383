// The transmit session of a microphone side: every row of its transition
// table, driven from a named starting point, and whole conversations with a
// group that refuses, cuts and leaves, checked sample by sample.

#include "service/TransmitSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using S = TransmitSession::State;
using E = TransmitSession::Event;
using G = TransmitSession::Guard;
using Ctx = TransmitSession::Context;

// The session is given a source as an untyped pointer, so it cannot look at what is behind it. Two
// different literals have different addresses, which is enough to tell the speakers apart.
const void* const kSourceA = "A";
const void* const kSourceB = "B";

// Consecutive values make each sample recognisable: ramp(3, 5) is 5, 6, 7. A lost, repeated or
// swapped sample then shows up as a wrong value and not just as a wrong count. Long runs wrap
// around the 16-bit range, so a test that looks values up has to stay below 32768.
std::vector<int16_t> ramp(size_t count, int16_t first)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    }
    return samples;
}

// Only the time and the writable flag are set here. A case that needs a status or a remaining hang
// time fills those into the returned copy.
Ctx at(int64_t nowMs, bool writable = true)
{
    Ctx context;
    context.nowMs = nowMs;
    context.writable = writable;
    return context;
}

// Starting points, each reached through events only.
void speech(TransmitSession& s, int64_t now = 0)
{
    // 200 samples are more than two blocks of 80, so a single tick cannot empty the queue and
    // change which guard applies.
    const auto samples = ramp(200, 1);
    s.queue(kSourceA, samples.data(), samples.size(), at(now));
}
void requestedQueued(TransmitSession& s) { speech(s); }
// Clearing drops the speech but leaves the state alone, which is the only way these helpers get a
// requested session with an empty queue. The table test asserts the state before it sends its
// event.
void requestedEmpty(TransmitSession& s)
{
    speech(s);
    s.clear();
}
void transmittingQueued(TransmitSession& s)
{
    speech(s);
    // No tick follows the start, so all 200 samples are still queued and the lead-in has not
    // begun.
    s.handle(E::started, at(0));
}
void transmittingEmpty(TransmitSession& s)
{
    transmittingQueued(s);
    s.clear();
}
void drainingEmpty(TransmitSession& s)
{
    transmittingEmpty(s);
    // A tick that finds the queue empty moves the session to draining. Its time fixes the end of
    // the gap, so the cases at 290 and 300 ms sit on either side of that limit.
    s.handle(E::tick, at(0));  // the gap runs to 300 ms
}
void drainingQueued(TransmitSession& s)
{
    drainingEmpty(s);
    // Speech that arrives in the gap is only queued. The state stays draining until the next tick
    // or end event looks at the queue.
    speech(s);
}
// The state stays idle, but the session remembers that it has left the group: speech queued
// afterwards moves it to requested without asking for a begin.
void idleLeft(TransmitSession& s) { s.handle(E::left, at(0)); }
// Every block of the speech written, then the group ended the transmission.
void idleAfterAllWasWritten(TransmitSession& s)
{
    transmittingQueued(s);
    // The loop ends when the last speech sample is written, before any tick can see an empty queue
    // and open the gap. The end event then finds nothing queued and leads to idle, while the
    // written blocks are still remembered for a reclaim.
    while (s.queuedSamples() > 0) {
        s.handle(E::tick, at(0));
    }
    s.handle(E::ended, at(0));
}

// One expected step of the state machine: how to reach the starting state, what to send, which row
// must apply and which of the three output flags it must raise.
struct RowCase
{
    const char* name;
    std::function<void(TransmitSession&)> setup;
    E event;
    Ctx context;
    // The row expected to apply, by its from/event/guard.
    S from;
    // Several rows can share a state and an event and differ only here. A tick while transmitting,
    // for instance, has a held, a queued and an unguarded row.
    G guard;
    S to;
    bool begin;
    bool end;
    bool write;
};

TEST(TransmitSessionTable, EveryRowIsTakenFromItsStartingPointWithItsOutcome)
{
    // This refusal carries both a status and a remaining hang time. The table test checks only the
    // state and the flags that follow from it; the waiting time is checked in the timing test.
    Ctx failedBusy = at(1000);
    failedBusy.status = TransmitSession::kRxActiveOnNonFdx;
    failedBusy.hangRemainingMs = 400;
    // Each row of the table needs a case here, because the test compares the number of distinct
    // rows taken with the size of the table. Time selects the row in some pairs: with the gap
    // running to 300 ms, a tick at 290 still writes silence and a tick at 300 ends the
    // transmission.
    const std::vector<RowCase> cases = {
        {"speech on an idle side asks for a transmission", [](auto&) {}, E::speech, at(0), S::idle, G::due,
         S::requested, true, false, false},
        {"speech while the group is left waits", idleLeft, E::speech, at(0), S::idle, G::any, S::requested, false,
         false, false},
        {"a stray start is let go", [](auto&) {}, E::started, at(0), S::idle, G::any, S::idle, false, true, false},
        {"the start opens the transmission", requestedQueued, E::started, at(0), S::requested, G::queued,
         S::transmitting, false, false, false},
        {"a start with nothing left to say is let go", requestedEmpty, E::started, at(0), S::requested, G::any,
         S::idle, false, true, false},
        {"a refusal keeps the speech", requestedQueued, E::failed, failedBusy, S::requested, G::any, S::requested,
         false, false, false},
        {"a cut transmission resumes", transmittingQueued, E::ended, at(0), S::transmitting, G::queued,
         S::requested, false, false, false},
        {"an end with nothing queued", transmittingEmpty, E::ended, at(0), S::transmitting, G::any, S::idle, false,
         false, false},
        {"an end during the gap with new speech", drainingQueued, E::ended, at(0), S::draining, G::queued,
         S::requested, false, false, false},
        {"an end during the gap", drainingEmpty, E::ended, at(0), S::draining, G::any, S::idle, false, false, false},
        {"usurped while idle", [](auto&) {}, E::usurped, at(0), S::idle, G::any, S::idle, false, false, false},
        {"usurped while requested", requestedQueued, E::usurped, at(0), S::requested, G::any, S::requested, false,
         false, false},
        {"usurped while transmitting", transmittingQueued, E::usurped, at(0), S::transmitting, G::any,
         S::transmitting, false, false, false},
        {"usurped during the gap", drainingEmpty, E::usurped, at(0), S::draining, G::any, S::draining, false, false,
         false},
        {"max transmit time while transmitting", transmittingQueued, E::maxTxTime, at(0), S::transmitting, G::any,
         S::transmitting, false, false, false},
        {"max transmit time during the gap", drainingEmpty, E::maxTxTime, at(0), S::draining, G::any, S::draining,
         false, false, false},
        {"the receiver went quiet", requestedQueued, E::rxEnded, at(0), S::requested, G::any, S::requested, false,
         false, false},
        {"left while idle", [](auto&) {}, E::left, at(0), S::idle, G::any, S::idle, false, false, false},
        {"left while requested", requestedQueued, E::left, at(0), S::requested, G::any, S::requested, false, false,
         false},
        {"left while transmitting", transmittingQueued, E::left, at(0), S::transmitting, G::any, S::transmitting,
         false, false, false},
        {"left during the gap", drainingEmpty, E::left, at(0), S::draining, G::any, S::draining, false, false,
         false},
        {"joined while idle", idleLeft, E::joined, at(0), S::idle, G::any, S::idle, false, false, false},
        {"joined while requested", requestedQueued, E::joined, at(0), S::requested, G::any, S::requested, false,
         false, false},
        {"joined while transmitting", transmittingQueued, E::joined, at(0), S::transmitting, G::any,
         S::transmitting, false, false, false},
        {"joined during the gap", drainingEmpty, E::joined, at(0), S::draining, G::any, S::draining, false, false,
         false},
        {"a request with nothing left is dropped", requestedEmpty, E::tick, at(0), S::requested, G::empty, S::idle,
         false, false, false},
        {"an unanswered begin is sent again", requestedQueued, E::tick, at(5000), S::requested, G::due,
         S::requested, true, false, false},
        {"a muted side holds its speech", transmittingQueued, E::tick, at(0, false), S::transmitting, G::held,
         S::transmitting, false, false, false},
        {"a tick writes a block", transmittingQueued, E::tick, at(0), S::transmitting, G::queued, S::transmitting,
         false, false, true},
        {"speech ran out: the gap begins", transmittingEmpty, E::tick, at(0), S::transmitting, G::any, S::draining,
         false, false, true},
        {"a muted side in the gap", drainingEmpty, E::tick, at(10, false), S::draining, G::held, S::draining, false,
         false, false},
        {"speech in the gap continues the transmission", drainingQueued, E::tick, at(10), S::draining,
         G::queued, S::transmitting, false, false, true},
        {"the gap is over", drainingEmpty, E::tick, at(300), S::draining, G::due, S::idle, false, true, false},
        {"silence in the gap", drainingEmpty, E::tick, at(290), S::draining, G::any, S::draining, false, false,
         true},
        {"speech the ended transmission did not send comes back", idleAfterAllWasWritten, E::reclaimed, at(0),
         S::idle, G::queued, S::requested, false, false, false},
    };

    const auto table = TransmitSession::transitions();
    // Holds row indices, so two cases that hit the same row count once and cannot hide a row that
    // no case reaches.
    std::set<int> taken;
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        TransmitSession session;
        c.setup(session);
        // Checks the setup before the event is sent. A helper that ended in another state would
        // otherwise make the wrong row look like a fault of the event.
        ASSERT_EQ(c.from, session.state()) << TransmitSession::name(session.state());
        TransmitSession::Output out;
        // Speech and reclaimed events come with data, so they are raised through queue() and
        // reclaim(). Everything else goes through handle().
        if (c.event == E::speech) {
            const auto samples = ramp(10, 1);
            out = session.queue(kSourceA, samples.data(), samples.size(), c.context);
        } else if (c.event == E::reclaimed) {
            // The newest block written by the setup holds the last 40 of the 200 samples and
            // padding. Asking for one whole block therefore still finds speech to queue again,
            // which the queued guard needs.
            out = session.reclaim(TransmitSession::kBlockSamples, c.context);
        } else {
            out = session.handle(c.event, c.context);
        }
        // The index is -1 when no row applied. Stopping here keeps that value from being converted
        // to a huge unsigned index into the table.
        ASSERT_GE(session.lastTransition(), 0);
        const auto& row = table[static_cast<size_t>(session.lastTransition())];
        EXPECT_EQ(c.from, row.from);
        EXPECT_EQ(c.event, row.event);
        EXPECT_EQ(c.guard, row.guard);
        EXPECT_EQ(c.to, session.state()) << TransmitSession::name(session.state());
        EXPECT_EQ(c.begin, out.begin);
        EXPECT_EQ(c.end, out.end);
        EXPECT_EQ(c.write, out.write);
        taken.insert(session.lastTransition());
    }
    // Since each index comes from the table itself, equal sizes mean that each row was taken at
    // least once. A row added to the table without a case fails here.
    EXPECT_EQ(table.size(), taken.size()) << "a row of the table has no case";
}

TEST(TransmitSessionTable, CombinationsNoRowNamesChangeNothing)
{
    struct Case
    {
        const char* name;
        std::function<void(TransmitSession&)> setup;
        E event;
        Ctx context;
    };
    // Each of these pairs a state with an event that must fall through the table. The first one
    // depends on time: the begin sent at 0 is still waiting for its answer at 100 ms, while the
    // table test sees it sent again at 5000 ms.
    const std::vector<Case> cases = {
        {"a begin not yet due", requestedQueued, E::tick, at(100)},
        {"a second refusal of the same begin is still one retry", [](auto&) {}, E::failed, at(0)},
        {"a receive start", transmittingQueued, E::rxStarted, at(0)},
        {"the end of the transmission before a new begin", requestedQueued, E::ended, at(0)},
        {"a second start (already transmitting)", transmittingQueued, E::started, at(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransmitSession session;
        c.setup(session);
        const S before = session.state();
        const auto out = session.handle(c.event, c.context);
        // The state alone would not prove that nothing happened, because many rows lead back to
        // their own state. The index tells the two apart: such a row reports itself, a missing one
        // reports -1.
        EXPECT_EQ(-1, session.lastTransition());
        EXPECT_EQ(before, session.state());
        EXPECT_FALSE(out.begin || out.end || out.write);
    }
}

TEST(TransmitSessionTiming, RefusalsBackOffAndTheGroupsHangTimeIsHonoured)
{
    TransmitSession session;
    speech(session, 0);
    Ctx refused = at(10);
    refused.status = TransmitSession::kNotConnected;
    session.handle(E::failed, refused);
    // The first refusal waits 250 ms from the time of the refusal, not from the time of the begin.
    EXPECT_EQ(10 + 250, session.dueAtMs());
    // The limit is inclusive: at 259 ms the begin is still held back, at 260 ms it goes out.
    EXPECT_FALSE(session.handle(E::tick, at(259)).begin);
    EXPECT_TRUE(session.handle(E::tick, at(260)).begin);
    refused.nowMs = 300;
    session.handle(E::failed, refused);
    // The second refusal in a row doubles the wait to 500 ms.
    EXPECT_EQ(300 + 500, session.dueAtMs());
    // A half-duplex refusal says when the group frees up.
    Ctx busy = at(1000);
    busy.status = TransmitSession::kRxActiveOnNonFdx;
    busy.hangRemainingMs = 600;
    EXPECT_TRUE(session.handle(E::tick, at(800)).begin);
    session.handle(E::failed, busy);
    // The 600 ms the group still hangs plus a margin of 50 ms set this wait. It does not follow
    // the back-off, although this is the third refusal in a row.
    EXPECT_EQ(1000 + 650, session.dueAtMs());
    // The back-off grows to its ceiling, and a quiet receiver shortens it.
    for (int i = 0; i < 10; ++i) {
        Ctx again = at(2000 + i);
        again.status = TransmitSession::kPriorityConflict;
        // Each pass first lets the waiting begin go out at the moment it is due, then refuses it.
        // The refusals carry earlier times than these ticks, which does not matter here because
        // the next wait is counted from the refusal's own time.
        session.handle(E::tick, at(session.dueAtMs()));
        session.handle(E::failed, again);
    }
    // The last pass refuses at 2000 + 9 ms, and the wait has stopped growing at 4000 ms.
    EXPECT_EQ(2009 + 4000, session.dueAtMs());
    session.handle(E::rxEnded, at(2100));
    // The pending begin moves forward from 6009 to 2900 ms: once the receiver is quiet there is no
    // point in sitting out the full back-off.
    EXPECT_EQ(2100 + 800, session.dueAtMs());
}

// A group played by the test: it answers a begin one tick later with a
// refusal from its script or a start, cuts transmissions as the script says,
// and records every block sent while the transmission is on the air.
//
// Like the engine, it may carry the side's writes, begins and ends through a
// queue that takes pipeMs (0: at once), send whole frames of frameBlocks
// blocks only, and tell the side of a cut endNoticeMs after it.  What a cut
// transmission did not send (its part-frame and the blocks still on their
// way) it keeps, and the conversation gives it back to the session.
struct ScriptedGroup
{
    enum Cut
    {
        none,
        maxTxTime,
        usurped,
        leftAndRejoined,
    };
    // Each begin that is answered while off the air uses up one code from the front. Once the list
    // is empty, begins are granted.
    std::vector<int32_t> refusals;  // codes for the first begins, in order
    Cut cut = none;
    // Counted from the moment the group granted the begin, so the lead-in is part of it.
    int64_t cutAfterMs = 0;  // into each of the first transmissions
    // A limit is needed for the conversation to finish: with each transmission cut, long speech
    // would go on being resumed.
    int cutsLeft = 2;
    int64_t pipeMs = 0;
    size_t frameBlocks = 1;
    int64_t endNoticeMs = 0;

    // One thing on its way from the session to the group. Begins and ends travel in the same queue
    // as blocks, so they cannot overtake the speech written before them.
    struct Item
    {
        enum Kind
        {
            block,
            begin,
            end,
        };
        Kind kind = block;
        int64_t arriveMs = 0;
        uint32_t leadInSamples = 0;
        uint32_t speechSamples = 0;
        // A copy, because the item may wait in the pipe long after the session's output is gone.
        std::vector<int16_t> samples;
    };
    static Item itemOf(Item::Kind kind)
    {
        Item item;
        item.kind = kind;
        return item;
    }

    int64_t nowMs = 0;
    bool onAir = false;
    int64_t onAirSinceMs = 0;
    // Begins that have arrived but are not answered yet. They are counted here and answered in
    // events(), since arrive() has no session to talk to.
    int pendingReplies = 0;
    int transmissions = 0;
    int ends = 0;
    // Negative means that no rejoin is planned. While it is set, the group counts as left and
    // grants no begin.
    int64_t rejoinAtMs = -1;
    // Time at which the side is told of a cut that has already happened, or negative when no
    // notice is outstanding.
    int64_t endNoticeAtMs = -1;
    // Set when the session's own end takes the transmission off the air. The matching ended event
    // is fed by events(), as a real engine confirms an end instead of answering inside the call.
    bool endPending = false;
    std::deque<Item> pipe;
    std::vector<Item> framing;
    // Samples that were written but never sent, lead-in and padding included, because an engine
    // counts samples and does not know which of them are speech.
    std::vector<int16_t> untaken;
    std::vector<int16_t> speech;     // speech samples heard on the air
    uint64_t leadIn = 0;
    uint64_t offAirWrites = 0;

    void take(const TransmitSession::Output& out)
    {
        // The order matters if one output raises more than one flag: an end has to reach the group
        // before a new begin, and a begin before the block.
        if (out.end) {
            send(itemOf(Item::end));
        }
        if (out.begin) {
            send(itemOf(Item::begin));
        }
        if (out.write) {
            Item item = itemOf(Item::block);
            item.leadInSamples = out.leadInSamples;
            item.speechSamples = out.speechSamples;
            item.samples.assign(out.block, out.block + TransmitSession::kBlockSamples);
            send(std::move(item));
        }
    }

    void send(Item item)
    {
        if (pipeMs == 0) {
            arrive(item);
            return;
        }
        // The delay is the same for each item, so arrival times in the pipe never decrease and
        // looking at the front is enough to find what is due.
        item.arriveMs = nowMs + pipeMs;
        pipe.push_back(std::move(item));
    }

    void arrive(const Item& item)
    {
        switch (item.kind) {
        case Item::begin:
            pendingReplies += 1;
            return;
        case Item::end:
            // An end that arrives off the air, for instance after a cut, is neither counted nor
            // confirmed, so the ended event is not fed twice for one transmission.
            if (onAir) {
                ends += 1;
                endPending = true;
            }
            goOffAir();
            return;
        case Item::block:
            break;
        }
        if (!onAir) {
            // Only a direct connection makes a write off the air an error of the session. Through
            // a pipe the cut can overtake blocks that were written in good faith, and those are
            // simply kept to be given back.
            if (pipeMs == 0) {
                offAirWrites += 1;
            }
            untaken.insert(untaken.end(), item.samples.begin(), item.samples.end());
            return;
        }
        // A block heard on the air belongs to a new transmission, so leftovers of an earlier cut
        // can no longer be claimed.
        untaken.clear();
        framing.push_back(item);
        // Nothing counts as heard until the frame is full. With two blocks to a frame, a cut after
        // the first one leaves 80 samples in framing, which goOffAir() moves to the unsent ones.
        if (framing.size() < frameBlocks) {
            return;
        }
        for (const Item& sent : framing) {
            leadIn += sent.leadInSamples;
            // Only the speech part of the block is recorded; lead-in before it and padding after
            // it are left out, so the result can be compared with what was queued.
            speech.insert(speech.end(), sent.samples.begin() + sent.leadInSamples,
                          sent.samples.begin() + sent.leadInSamples + sent.speechSamples);
        }
        framing.clear();
    }

    // The part-frame the encoder held is kept in front of what comes later.
    void goOffAir()
    {
        onAir = false;
        std::vector<int16_t> partFrame;
        for (const Item& held : framing) {
            partFrame.insert(partFrame.end(), held.samples.begin(), held.samples.end());
        }
        untaken.insert(untaken.begin(), partFrame.begin(), partFrame.end());
        framing.clear();
    }

    // The group's own events of this tick, fed to the session.
    void events(TransmitSession& session, int64_t now)
    {
        nowMs = now;
        // The session's reaction goes straight back to the group, so an end it raises on a start
        // with nothing left to say is carried out as well.
        auto feed = [&](E event, Ctx context) { take(session.handle(event, context)); };
        while (!pipe.empty() && pipe.front().arriveMs <= nowMs) {
            const Item item = std::move(pipe.front());
            pipe.pop_front();
            arrive(item);
        }
        if (endPending) {
            endPending = false;
            feed(E::ended, at(nowMs));
        }
        if (endNoticeAtMs >= 0 && nowMs >= endNoticeAtMs) {
            endNoticeAtMs = -1;
            feed(E::ended, at(nowMs));
        }
        if (rejoinAtMs >= 0 && nowMs >= rejoinAtMs) {
            rejoinAtMs = -1;
            feed(E::joined, at(nowMs));
        }
        while (pendingReplies > 0) {
            pendingReplies -= 1;
            // The refusal script is consulted only off the air. A repeated begin during a
            // transmission is answered with a start and does not use up a code.
            if (onAir) {
                feed(E::started, at(nowMs));  // already transmitting
            } else if (!refusals.empty()) {
                Ctx refused = at(nowMs);
                refused.status = refusals.front();
                // Only the half-duplex refusal names a remaining hang time; for the other codes
                // the session has to fall back on its own waiting time.
                refused.hangRemainingMs = refused.status == TransmitSession::kRxActiveOnNonFdx ? 300 : 0;
                refusals.erase(refusals.begin());
                feed(E::failed, refused);
            } else if (rejoinAtMs >= 0) {
                Ctx refused = at(nowMs);
                refused.status = -2;
                feed(E::failed, refused);
            } else {
                onAir = true;
                onAirSinceMs = nowMs;
                transmissions += 1;
                feed(E::started, at(nowMs));
            }
        }
        if (onAir && cut != none && cutsLeft > 0 && nowMs - onAirSinceMs >= cutAfterMs) {
            cutsLeft -= 1;
            // Off the air first, then the events. Whatever the session writes in reply, or before
            // a late notice reaches it, must find the transmission already gone.
            goOffAir();
            if (cut == maxTxTime) {
                feed(E::maxTxTime, at(nowMs));
            } else if (cut == usurped) {
                feed(E::usurped, at(nowMs));
            } else {
                feed(E::left, at(nowMs));
                // The group is joined again 700 ms later. Until then the session has to keep the
                // rest of its speech.
                rejoinAtMs = nowMs + 700;
            }
            if (endNoticeMs == 0) {
                feed(E::ended, at(nowMs));
            } else {
                // Until this time the session still believes it is transmitting and goes on
                // writing. Those blocks arrive off the air and join the unsent ones.
                endNoticeAtMs = nowMs + endNoticeMs;
            }
        }
    }

    // What the server does each tick while the session reclaims: takes back
    // what the cut transmission did not send, a piece at a time.
    void giveBack(TransmitSession& session)
    {
        // Outside the reclaim window the samples stay where they are; the next block heard on the
        // air discards them.
        if (!session.reclaiming(nowMs) || untaken.empty()) {
            return;
        }
        // 100 is not a multiple of the 80-sample block, so a piece can end inside a block. 150
        // unsent samples come back as 100 on one tick and 50 on the next.
        const size_t piece = std::min<size_t>(untaken.size(), 100);
        untaken.erase(untaken.begin(), untaken.begin() + static_cast<std::ptrdiff_t>(piece));
        // Only the count is passed on. The session must find the samples in its own record of
        // written blocks, which works because the unsent ones are the newest it wrote.
        take(session.reclaim(piece, at(nowMs)));
    }
};

// The delays default to a direct engine with frames of one block, so the first cases name only
// their refusals and the kind of cut.
struct ConversationCase
{
    const char* name;
    std::vector<int32_t> refusals;
    ScriptedGroup::Cut cut;
    // How the engine carries the writes (see ScriptedGroup).
    int64_t pipeMs = 0;
    size_t frameBlocks = 1;
    int64_t endNoticeMs = 0;
};

class Conversation : public ::testing::TestWithParam<ConversationCase>
{
};

TEST_P(Conversation, EveryTranslatedSampleIsSentInOrderExactlyOnce)
{
    const ConversationCase& c = GetParam();
    ScriptedGroup group;
    group.refusals = c.refusals;
    group.cut = c.cut;
    // The lead-in takes 26 ticks, or 260 ms, so a cut at 500 ms falls in the middle of the speech
    // and leaves part of the first utterance still to be sent.
    group.cutAfterMs = 500;
    group.pipeMs = c.pipeMs;
    group.frameBlocks = c.frameBlocks;
    group.endNoticeMs = c.endNoticeMs;
    TransmitSession session;

    // Three utterances of two sources, one arriving during a transmission,
    // one in odd-sized chunks.
    std::vector<int16_t> expected;
    std::map<int64_t, std::pair<const void*, std::vector<int16_t>>> arrivals;
    int16_t next = 1;
    // The values run on through all arrivals: 1 to 3000, 3001 to 4001, 4002 to 7000 and 7001 to
    // 7077. Each sample is therefore unique, and its value tells its source.
    auto plan = [&](int64_t atMs, const void* source, size_t count) {
        auto samples = ramp(count, next);
        next = static_cast<int16_t>(next + static_cast<int16_t>(count));
        arrivals[atMs] = {source, samples};
    };
    plan(0, kSourceA, 3000);
    plan(200, kSourceA, 1001);
    plan(1500, kSourceB, 2999);
    plan(1510, kSourceA, 77);
    // Arrivals are looked up by the exact time, so they have to be planned on multiples of 10 ms
    // or they are never queued. The long run leaves room for all the waiting times and for the
    // final end.
    for (int64_t nowMs = 0; nowMs < 60000; nowMs += 10) {
        auto found = arrivals.find(nowMs);
        if (found != arrivals.end()) {
            const auto& [source, samples] = found->second;
            group.take(session.queue(source, samples.data(), samples.size(), at(nowMs)));
        }
        group.events(session, nowMs);
        // Runs after the group's events and before the tick, so that unsent speech is back in
        // front of the queue before the session chooses its next block.
        group.giveBack(session);
        // The side's device stays writable until it hears of the end.
        const bool writable = group.pipeMs > 0 || group.onAir;
        group.take(session.handle(E::tick, at(nowMs, writable)));
    }
    // What was heard is every queued sample, each once; utterances of one
    // source stay whole and in order.
    std::multiset<int16_t> heard(group.speech.begin(), group.speech.end());
    // The total rules out extra samples, and the loop after it rules out a missing one that a
    // duplicate makes up for.
    ASSERT_EQ(3000u + 1001 + 2999 + 77, group.speech.size());
    for (int16_t v = 1; v < next; ++v) {
        ASSERT_EQ(1u, heard.count(v)) << v;
    }
    std::vector<int16_t> ofA;
    std::vector<int16_t> ofB;
    // Only the order within a source is checked. The two sources overlap in time, and the test
    // does not fix which of them goes first. Values 4002 to 7000 are the only ones queued for B.
    for (int16_t v : group.speech) {
        (v > 4001 && v <= 7000 ? ofB : ofA).push_back(v);
    }
    EXPECT_TRUE(std::is_sorted(ofA.begin(), ofA.end()));
    EXPECT_TRUE(std::is_sorted(ofB.begin(), ofB.end()));
    EXPECT_EQ(0u, group.offAirWrites);
    EXPECT_EQ(S::idle, session.state());
    EXPECT_FALSE(group.onAir) << "the last transmission was never ended";
    // Each transmission carries one full lead-in of 26 blocks of 80 samples. Lead-in that was
    // given back and sent again as speech, or a resumed transmission without its own, would upset
    // this sum or the speech count.
    EXPECT_EQ(static_cast<uint64_t>(group.transmissions) * 2080, group.leadIn);
    const auto& counters = session.counters();
    // Also holds after a reclaim, although such speech is written twice: the counters are kept so
    // that it balances only once.
    EXPECT_EQ(counters.queuedSamples, counters.writtenSamples);
    EXPECT_EQ(0u, counters.droppedSamples);
    EXPECT_EQ(c.refusals.size(), counters.refusals);
    // With a delay there are blocks on their way at the moment of the cut, so something must come
    // back. A direct engine with frames of one block has nothing left to return, hence the
    // condition.
    if (c.cut != ScriptedGroup::none && c.pipeMs > 0) {
        EXPECT_GT(counters.reclaimedSamples, 0u) << "a cut through a busy engine sent everything?";
    }
}

// The names become part of the test names, for which GoogleTest accepts only letters and digits,
// so they are written without spaces.
INSTANTIATE_TEST_SUITE_P(
    Groups, Conversation,
    ::testing::Values(ConversationCase{"free", {}, ScriptedGroup::none},
                      ConversationCase{"notConnected", {-3, -3, -3}, ScriptedGroup::none},
                      ConversationCase{"higherPriorityTalker", {-6, -6}, ScriptedGroup::none},
                      ConversationCase{"halfDuplexBusy", {-7, -7, -7, -7}, ScriptedGroup::none},
                      ConversationCase{"maxTransmitTime", {}, ScriptedGroup::maxTxTime},
                      ConversationCase{"usurped", {-6}, ScriptedGroup::usurped},
                      ConversationCase{"leftAndRejoined", {}, ScriptedGroup::leftAndRejoined},
                      // Through an engine whose queue is behind: writes, begins
                      // and ends take their time, frames are whole, and the
                      // side hears of a cut late.
                      ConversationCase{"busyEngine", {}, ScriptedGroup::none, 40, 2, 0},
                      ConversationCase{"usurpedThroughABusyEngine", {-6}, ScriptedGroup::usurped, 40, 2, 30},
                      ConversationCase{"maxTransmitTimeThroughABusyEngine", {}, ScriptedGroup::maxTxTime, 20, 2, 10},
                      ConversationCase{"leftThroughABusyEngine", {}, ScriptedGroup::leftAndRejoined, 30, 3, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransmitSessionBacklog, TheOldestWholeUtteranceGoesBeyondTheBound)
{
    TransmitSession::Settings settings;
    settings.maxBacklogSamples = 1000;
    TransmitSession session(settings);
    // Having left, the session sends no begin, so nothing drains the queue and the numbers below
    // depend on the bound alone.
    session.handle(E::left, at(0));  // nothing plays: the backlog only grows
    const auto first = ramp(400, 1);
    const auto second = ramp(400, 1000);
    const auto third = ramp(400, 2000);
    session.queue(kSourceA, first.data(), first.size(), at(0));
    session.queue(kSourceB, second.data(), second.size(), at(0));
    EXPECT_EQ(0u, session.counters().droppedSamples);
    session.queue(nullptr, third.data(), third.size(), at(0));
    // 400 + 400 + 400 is 200 over the bound, yet all 400 samples of the first utterance go: a
    // waiting utterance is dropped whole instead of being cut short.
    EXPECT_EQ(400u, session.counters().droppedSamples);
    EXPECT_EQ(1u, session.counters().droppedUtterances);
    EXPECT_EQ(800u, session.queuedSamples());
    EXPECT_EQ(2u, session.queuedUtterances());
    // One utterance longer than the bound keeps its newest samples.
    session.clear();
    const auto longOne = ramp(1500, 1);
    // With no other utterance to give up, this one loses its oldest 500 samples and keeps 501 to
    // 1500.
    session.queue(kSourceA, longOne.data(), longOne.size(), at(0));
    EXPECT_EQ(1000u, session.queuedSamples());
    session.handle(E::joined, at(0));
    session.handle(E::tick, at(0));
    session.handle(E::started, at(10));
    // These 26 ticks write the lead-in. The next one is the first to carry speech and shows which
    // sample the utterance now starts with.
    for (int i = 0; i < 26; ++i) {
        session.handle(E::tick, at(20 + i));
    }
    const auto out = session.handle(E::tick, at(100));
    EXPECT_EQ(80u, out.speechSamples);
    EXPECT_EQ(501, out.block[0]);
}

// Listeners already hear the utterance on air: the bound takes whole waiting
// utterances first, and only when the one on air alone is over it loses
// what of it has not played yet.  Each utterance that lost speech counts once.
TEST(TransmitSessionBacklog, TheUtteranceOnAirIsSparedWhileWaitingOnesGoOldestFirst)
{
    const void* const sourceC = "C";
    const void* const sourceD = "D";
    struct Arrival
    {
        const void* source;
        size_t count;
        int16_t first;
    };
    struct Row
    {
        const char* name;
        // The transmission of A's first 160 samples was cut and the engine
        // gave those back, so A waits to resume instead of playing on.
        bool cutAndReclaimed;
        std::vector<Arrival> arrivals;
        // Speech expected once the arrivals are in, one entry per utterance in playing order. A
        // comes first, with what it has left to play.
        std::vector<std::vector<int16_t>> sentAfter;
        uint64_t droppedSamples;
        uint64_t droppedUtterances;
    };
    // A has 440 samples left when the arrivals start. In the first row B makes 740 and the third
    // speaker 1140, so B goes and 840 remain. In the second row the third speaker makes 1040, so B
    // goes; the fourth then makes 440 + 300 + 400 = 1140, so the third goes as well.
    const std::vector<Row> rows = {
        {"a waiting utterance goes, the one on air plays on",
         false,
         {{kSourceB, 300, 2001}, {sourceC, 400, 3001}},
         {ramp(440, 161), ramp(400, 3001)},
         300,
         1},
        {"waiting ones go oldest first until within the bound",
         false,
         {{kSourceB, 300, 2001}, {sourceC, 300, 3001}, {sourceD, 400, 4001}},
         {ramp(440, 161), ramp(400, 4001)},
         600,
         2},
        {"the one on air alone over the bound loses its oldest unplayed samples, counted once",
         false,
         {{kSourceA, 800, 601}, {kSourceA, 100, 1401}},
         {ramp(1000, 501)},
         340,
         1},
        {"a cut utterance waiting to resume is still the one on air",
         true,
         {{kSourceB, 300, 2001}, {sourceC, 200, 3001}},
         {ramp(600, 1), ramp(200, 3001)},
         300,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransmitSession::Settings settings;
        settings.maxBacklogSamples = 1000;
        TransmitSession session(settings);
        int64_t now = 0;
        std::vector<int16_t> sent;
        // Answers a begin at once, as a free group would, so that a resumed transmission also gets
        // going without a scripted group.
        auto tick = [&] {
            now += 10;
            const auto out = session.handle(E::tick, at(now));
            sent.insert(sent.end(), out.block + out.leadInSamples, out.block + out.leadInSamples + out.speechSamples);
            if (out.begin) {
                session.handle(E::started, at(now));
            }
        };
        const auto first = ramp(600, 1);
        ASSERT_TRUE(session.queue(kSourceA, first.data(), first.size(), at(now)).begin);
        session.handle(E::started, at(now));
        // 26 ticks of lead-in and two blocks of speech: exactly 160 samples have been heard when
        // the arrivals start.
        for (int i = 0; i < 26 + 2; ++i) {
            tick();
        }
        ASSERT_EQ(ramp(160, 1), sent);
        if (row.cutAndReclaimed) {
            // The end finds A still queued and moves the session to requested. The reclaim then
            // puts the 160 heard samples back in front, so A is 600 samples long again.
            session.handle(E::usurped, at(now));
            session.handle(E::ended, at(now));
            session.reclaim(160, at(now));
            ASSERT_EQ(600u, session.queuedSamples());
        }
        sent.clear();
        for (const Arrival& arrival : row.arrivals) {
            const auto samples = ramp(arrival.count, arrival.first);
            session.queue(arrival.source, samples.data(), samples.size(), at(now));
            // Checked after each arrival, since the bound is applied as speech is queued. In the
            // third row, 440 + 800 drops 240 samples and the next 100 drop 100 more: 340 in total,
            // and 501 to 1500 are left.
            ASSERT_LE(session.queuedSamples(), settings.maxBacklogSamples);
        }
        const auto& counters = session.counters();
        EXPECT_EQ(row.droppedSamples, counters.droppedSamples);
        EXPECT_EQ(row.droppedUtterances, counters.droppedUtterances);
        // The limit keeps a stalled session from hanging the test. 1000 ticks are 10 s, which also
        // covers the wait before a cut utterance may begin again.
        for (int i = 0; i < 1000 && session.queuedSamples() > 0; ++i) {
            tick();
        }
        std::vector<int16_t> expected;
        for (const auto& part : row.sentAfter) {
            expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_EQ(expected, sent);
        // With the queue empty, each queued sample has either been written or dropped, and none is
        // counted in both.
        EXPECT_EQ(counters.queuedSamples, counters.writtenSamples + counters.droppedSamples);
    }
}

TEST(TransmitSessionBacklog, ASourceThatNeverStopsFeedingHoldsBoundedMemory)
{
    // One source's speech joins its own utterance while that one is queued:
    // fed without a pause, the utterance never runs out, so what was played
    // or dropped from its front must not stay held behind it.
    const size_t chunk = 400;
    struct Case
    {
        const char* name;
        bool playing;
        uint64_t bound;
    };
    // The playing case feeds 200000 samples in all, below its bound of 480000, so nothing may be
    // dropped there and only the ticks take speech from the front.
    for (const Case c : {Case{"muted: the bound drops the front", false, 1000},
                         Case{"playing: ticks take the front", true, 60 * 8000}}) {
        SCOPED_TRACE(c.name);
        TransmitSession::Settings settings;
        settings.maxBacklogSamples = c.bound;
        TransmitSession session(settings);
        if (!c.playing) {
            session.handle(E::left, at(0));
        }
        int64_t now = 0;
        int16_t next = 1;
        for (int round = 0; round < 500; ++round) {
            const auto samples = ramp(chunk, next);
            // Wraps around several times over 500 rounds. That does no harm, as this test compares
            // amounts and not values.
            next = static_cast<int16_t>(next + static_cast<int16_t>(chunk));
            if (session.queue(kSourceA, samples.data(), samples.size(), at(now)).begin) {
                session.handle(E::started, at(now));
            }
            // Five ticks write 400 samples, exactly what a round feeds. The 26 lead-in ticks carry
            // no speech, so a remainder stays queued and the utterance never runs out.
            for (int tick = 0; c.playing && tick < 5; ++tick) {
                now += 10;
                const auto out = session.handle(E::tick, at(now));
                if (out.begin) {
                    session.handle(E::started, at(now));
                }
            }
            ASSERT_EQ(1u, session.queuedUtterances());
            // The memory held may be at most twice what is queued plus two chunks. In the muted
            // case, with 1000 samples queued, that is 2800, while an utterance that kept its
            // dropped front would grow towards 200000.
            ASSERT_LE(session.heldSamples(), 2 * session.queuedSamples() + 2 * chunk) << "round " << round;
        }
        // Muted, 200000 samples are fed and 1000 kept, so 199000 are dropped.
        EXPECT_EQ(c.playing ? 0u : 500 * chunk - c.bound, session.counters().droppedSamples);
        if (c.playing) {
            EXPECT_EQ(500 * chunk, session.counters().writtenSamples + session.queuedSamples());
        }
    }
}

TEST(TransmitSessionGap, ASecondReplyWithinTheGapContinuesWithoutANewLeadIn)
{
    TransmitSession session;
    ScriptedGroup group;
    int64_t now = 0;
    // The time is kept outside, so a later run carries on where the previous one stopped and
    // speech can be queued between the two.
    auto run = [&](int64_t untilMs) {
        for (; now < untilMs; now += 10) {
            group.events(session, now);
            group.take(session.handle(E::tick, at(now)));
        }
    };
    const auto first = ramp(800, 1);
    const auto second = ramp(800, 801);
    group.take(session.queue(kSourceA, first.data(), first.size(), at(now)));
    // The lead-in is written from 0 to 250 ms and the ten speech blocks from 260 to 350 ms. The
    // gap opens at 360 ms and lasts 300 ms, so it is still open when this run stops.
    run(600);  // lead-in and speech written, 200 ms into the gap
    EXPECT_EQ(S::draining, session.state());
    group.take(session.queue(kSourceA, second.data(), second.size(), at(now)));
    run(3000);
    // One start, one end and a single lead-in show that the second reply continued the same
    // transmission. A new one would have added another 2080 samples of lead-in.
    EXPECT_EQ(1, group.transmissions);
    EXPECT_EQ(1, group.ends);
    EXPECT_EQ(2080u, group.leadIn);
    EXPECT_EQ(ramp(1600, 1), group.speech);
}

} // namespace

// What the engine gives back after a cut is the newest of what it was
// written: the session finds those samples among its last blocks, queues
// their speech again in front (never lead-in or silence) and the next
// transmission sends it first, in order, once.
TEST(TransmitSessionReclaim, TheSpeechOfTheNewestWrittenSamplesGoesOutFirstInTheNextTransmission)
{
    struct Utterance
    {
        const void* source;
        size_t count;
        int16_t first;
    };
    struct Row
    {
        const char* name;
        std::vector<Utterance> utterances;
        int ticksBeforeCut;               // after the start, lead-in included
        // In the row with two sources, the last 200 samples written are the 80 of B's first block,
        // the block with A's last 20 samples and 60 of padding, and 40 from A's first block.
        // Without the padding that leaves A's 41 to 100 and B's 1001 to 1080, and B's 20 unwritten
        // samples follow.
        std::vector<size_t> givenBack;    // the engine's pieces, in order
        // Limits how far back a reclaim can reach. In the last row four speech blocks were written
        // and 1000 samples are given back, but only the newest two blocks are kept. Speech
        // therefore resumes at 161, not at 1.
        uint64_t historySamples;
        std::vector<int16_t> sentNext;    // speech of the next transmission
    };
    auto join = [](std::initializer_list<std::vector<int16_t>> parts) {
        std::vector<int16_t> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    // In the first row the ten written blocks are all lead-in, so the 160 samples given back add
    // nothing and the untouched utterance goes out whole. In the second row three speech blocks
    // were written and the last two come back, so the next transmission starts at 81.
    const std::vector<Row> rows = {
        {"cut in the lead-in: nothing to send again", {{kSourceA, 200, 1}}, 10, {160}, 16000, ramp(200, 1)},
        {"the last two blocks, given back in pieces", {{kSourceA, 400, 1}}, 26 + 3, {100, 60}, 16000,
         ramp(320, 81)},
        {"across two sources, the padding left out",
         {{kSourceA, 100, 1}, {kSourceB, 100, 1001}},
         26 + 3,
         {200},
         16000,
         join({ramp(60, 41), ramp(100, 1001)})},
        {"no further back than the blocks kept", {{kSourceA, 400, 1}}, 26 + 4, {1000}, 160, ramp(240, 161)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransmitSession::Settings settings;
        settings.historySamples = row.historySamples;
        TransmitSession session(settings);
        for (const Utterance& u : row.utterances) {
            const auto samples = ramp(u.count, u.first);
            session.queue(u.source, samples.data(), samples.size(), at(0));
        }
        session.handle(E::started, at(0));
        for (int tick = 0; tick < row.ticksBeforeCut; ++tick) {
            // The time stands still on purpose: each tick writes one block, so the number of ticks
            // alone decides how much was written before the cut.
            session.handle(E::tick, at(0));
        }
        session.handle(E::usurped, at(0));
        // Each row still has speech queued at this point, so the end leads to requested and not to
        // idle.
        session.handle(E::ended, at(0));
        int64_t now = 10;
        for (size_t piece : row.givenBack) {
            // Each piece has to fall within the reclaim window, also a later one that follows an
            // earlier piece.
            ASSERT_TRUE(session.reclaiming(now));
            session.reclaim(piece, at(now));
            now += 10;
        }
        EXPECT_FALSE(session.reclaiming(now + session.settings().reclaimWindowMs));
        // The next transmission, after the group's hang time.
        ASSERT_EQ(S::requested, session.state());
        bool begun = false;
        // Ticks until the waiting begin is sent, without assuming the length of the wait. The
        // upper limit turns a begin that never comes into a failed assertion.
        for (; now < 5000 && !begun; now += 10) {
            begun = session.handle(E::tick, at(now)).begin;
        }
        ASSERT_TRUE(begun);
        session.handle(E::started, at(now));
        std::vector<int16_t> sent;
        // The session is ticked directly, so the first 26 blocks carry lead-in and add nothing to
        // the collected speech.
        while (session.queuedSamples() > 0) {
            const auto out = session.handle(E::tick, at(now));
            sent.insert(sent.end(), out.block + out.leadInSamples, out.block + out.leadInSamples + out.speechSamples);
        }
        EXPECT_EQ(row.sentNext, sent);
        const auto& counters = session.counters();
        EXPECT_EQ(counters.queuedSamples, counters.writtenSamples);
    }
}
